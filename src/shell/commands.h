// The page commands by exact name. A name that is not registered is rejected.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "platform/desktop.h"

namespace tovisk::shell {

using CommandHandler = std::function<void(const platform::Invocation&, platform::Settle)>;

class CommandTable {
 public:
  void add(std::string name, CommandHandler handler);
  bool contains(std::string_view name) const;
  // Runs the command, or rejects when the name is unknown.
  void dispatch(const platform::Invocation& call, platform::Settle settle) const;

 private:
  std::map<std::string, CommandHandler, std::less<>> handlers_;
};

}  // namespace tovisk::shell
