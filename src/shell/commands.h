// The page commands: one table of names with their argument shapes, and their handlers. Arguments
// are checked against the shape before a command runs; a name that is not registered is rejected.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "platform/desktop.h"
#include "util/thread_check.h"

namespace tovisk::shell {

enum class ArgType {
  String,
  Boolean,
  TrayApps,  // an array of objects, each with the string fields `id` and `name`
  Json,      // any JSON value
  Integer,   // a whole number from 0 to 2^53 (a resource handle, an id, a pixel count)
  Number,    // any finite number
  Object,    // a JSON object
  Array,     // a JSON array
  StringArray,  // an array of strings
};

enum class Presence {
  Required,          // present, of the type
  OptionalNullable,  // absent, null, or of the type
};

struct ArgShape {
  std::string_view key;
  ArgType type;
  Presence presence = Presence::Required;
};

struct CommandShape {
  std::string_view name;
  std::span<const ArgShape> args;
};

// The shell's eleven commands.
std::span<const CommandShape> command_shapes();
const CommandShape* find_command_shape(std::string_view name);

// The value as a whole number from 0 to 2^53, the range JavaScript numbers hold exactly.
std::optional<std::uint64_t> whole_number(const nlohmann::json& v);

// Checks arguments against a shape; the error is the rejection text.
std::expected<void, std::string> check_arguments(const CommandShape& shape,
                                                 const nlohmann::json& args);

using CommandHandler = std::function<void(const platform::Invocation&, platform::Settle)>;

// Main thread: filled at start-up and dispatched from the invoke handler, both there.
class CommandTable {
 public:
  // Registers the handler of a command of the table. Names outside the table are refused.
  bool add(std::string_view name, CommandHandler handler);
  bool contains(std::string_view name) const;
  // Runs the command after checking its arguments, or rejects.
  void dispatch(const platform::Invocation& call, platform::Settle settle) const;

 private:
  std::map<std::string, CommandHandler, std::less<>> handlers_;
  TOVISK_THREAD_CHECKER(thread_);
};

}  // namespace tovisk::shell
