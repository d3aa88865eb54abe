/*
 * Holds the fixed table of the shell's page commands with their argument shapes, and validates
 * JSON arguments against those shapes. dispatch looks a call's name up both among the registered
 * handlers and in the shape table, checks the arguments, then hands the call and its settle
 * callback to the handler. Handlers can be added only for names the table already lists. Every
 * CommandTable member runs on the thread its checker is bound to.
 */
#include "shell/commands.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace tovisk::shell {
namespace {

using enum ArgType;
using enum Presence;

// These keys match the object the bridge's notifyOs builds, which sends null for a missing kind or
// path, hence OptionalNullable.
constexpr std::array<ArgShape, 5> kNotifyArgs = {{{"title", String},
                                                  {"body", String},
                                                  {"kind", String, OptionalNullable},
                                                  {"path", String, OptionalNullable},
                                                  {"force", Boolean, OptionalNullable}}};
constexpr std::array<ArgShape, 1> kTrayArgs = {{{"apps", TrayApps}}};
constexpr std::array<ArgShape, 1> kTokenArgs = {{{"token", String}}};
constexpr std::array<ArgShape, 1> kPathArgs = {{{"path", String}}};

// A command with an empty shape still requires an object as its arguments. Keys that no shape
// lists are never looked at, so extra keys pass.
constexpr std::array<CommandShape, 11> kCommands = {{
    {"startup_ready", {}},
    {"notify_os", kNotifyArgs},
    {"relaunch_to_update", {}},
    {"open_app_menu", {}},
    {"set_tray_apps", kTrayArgs},
    {"runner_enroll", kTokenArgs},
    {"runner_stop", {}},
    {"runner_status", {}},
    {"computer_name", {}},
    {"pick_build_folder", {}},
    {"reveal_build_folder", kPathArgs},
}};

bool has_type(const nlohmann::json& v, ArgType type) {
  switch (type) {
    case String:
      return v.is_string();
    case Boolean:
      return v.is_boolean();
    case TrayApps:
      if (!v.is_array()) {
        return false;
      }
      // An empty array passes, and objects may carry fields beyond id and name.
      for (const auto& app : v) {
        if (!app.is_object() || !app.contains("id") || !app["id"].is_string() ||
            !app.contains("name") || !app["name"].is_string()) {
          return false;
        }
      }
      return true;
    case Json:
      return true;
    case Integer:
      return whole_number(v).has_value();
    case Number:
      return v.is_number() && std::isfinite(v.get<double>());
    case Object:
      return v.is_object();
    case Array:
      return v.is_array();
    case StringArray:
      return v.is_array() && std::ranges::all_of(v, [](const auto& e) { return e.is_string(); });
  }
  // Reached only for a value outside the enumerators, which the switch does not cover.
  return false;
}

std::string_view type_name(ArgType type) {
  switch (type) {
    case String:
      return "a string";
    case Boolean:
      return "a boolean";
    case TrayApps:
      return "an array of {id, name} string pairs";
    case Json:
      return "a JSON value";
    case Integer:
      return "a whole number";
    case Number:
      return "a number";
    case Object:
      return "an object";
    case Array:
      return "an array";
    case StringArray:
      return "an array of strings";
  }
  return "a value";
}

}  // namespace

std::span<const CommandShape> command_shapes() { return kCommands; }

std::optional<std::uint64_t> whole_number(const nlohmann::json& v) {
  constexpr double kLargest = 9007199254740992.0;  // 2^53: every whole number up to it is exact
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    return n <= static_cast<std::uint64_t>(kLargest) ? std::optional(n) : std::nullopt;
  }
  // Signed values are checked for sign here, so -1 gives nothing.
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    return n >= 0 && n <= static_cast<std::int64_t>(kLargest)
               ? std::optional(static_cast<std::uint64_t>(n))
               : std::nullopt;
  }
  // A float counts only when it is whole: 3.0 gives 3, while 3.5 or NaN gives nothing, since NaN
  // fails every comparison.
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (d >= 0 && d <= kLargest && d == std::floor(d)) return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

const CommandShape* find_command_shape(std::string_view name) {
  for (const auto& shape : kCommands) {
    if (shape.name == name) {
      return &shape;
    }
  }
  return nullptr;
}

std::expected<void, std::string> check_arguments(const CommandShape& shape,
                                                 const nlohmann::json& args) {
  if (!args.is_object()) {
    return std::unexpected("invalid args for command " + std::string(shape.name) +
                           ": expected an object");
  }
  // Arguments are checked in shape order, so the first failing key decides the text. For example,
  // notify_os without a title rejects with "invalid args for command notify_os: missing key
  // title".
  for (const auto& arg : shape.args) {
    const auto it = args.find(std::string(arg.key));
    const bool absent = it == args.end();
    if (arg.presence == OptionalNullable && (absent || it->is_null())) {
      continue;
    }
    if (absent) {
      return std::unexpected("invalid args for command " + std::string(shape.name) +
                             ": missing key " + std::string(arg.key));
    }
    if (!has_type(*it, arg.type)) {
      return std::unexpected("invalid args for command " + std::string(shape.name) + ": " +
                             std::string(arg.key) + " must be " + std::string(type_name(arg.type)));
    }
  }
  return {};
}

bool CommandTable::add(std::string_view name, CommandHandler handler) {
  TOVISK_CHECK_ON_THREAD(thread_);
  if (find_command_shape(name) == nullptr) {
    return false;
  }
  // Adding a name twice replaces the earlier handler.
  handlers_.insert_or_assign(std::string(name), std::move(handler));
  return true;
}

bool CommandTable::contains(std::string_view name) const {
  TOVISK_CHECK_ON_THREAD(thread_);
  return handlers_.contains(name);
}

void CommandTable::dispatch(const platform::Invocation& call, platform::Settle settle) const {
  TOVISK_CHECK_ON_THREAD(thread_);
  const auto it = handlers_.find(call.name);
  const CommandShape* shape = find_command_shape(call.name);
  // Both lookups must succeed, so a listed command with no handler added is reported as not found.
  if (it == handlers_.end() || shape == nullptr) {
    settle(std::unexpected("command " + call.name + " not found"));
    return;
  }
  if (auto ok = check_arguments(*shape, call.args); !ok) {
    settle(std::unexpected(ok.error()));
    return;
  }
  // settle is moved into the handler, which from here on is responsible for settling the call.
  it->second(call, std::move(settle));
}

}  // namespace tovisk::shell
