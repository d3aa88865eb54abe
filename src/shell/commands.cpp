#include "shell/commands.h"

#include <array>

namespace tovisk::shell {
namespace {

using enum ArgType;
using enum Presence;

constexpr std::array<ArgShape, 5> kNotifyArgs = {{{"title", String},
                                                  {"body", String},
                                                  {"kind", String, OptionalNullable},
                                                  {"path", String, OptionalNullable},
                                                  {"force", Boolean, OptionalNullable}}};
constexpr std::array<ArgShape, 1> kTrayArgs = {{{"apps", TrayApps}}};
constexpr std::array<ArgShape, 1> kTokenArgs = {{{"token", String}}};
constexpr std::array<ArgShape, 1> kPathArgs = {{{"path", String}}};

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
      for (const auto& app : v) {
        if (!app.is_object() || !app.contains("id") || !app["id"].is_string() ||
            !app.contains("name") || !app["name"].is_string()) {
          return false;
        }
      }
      return true;
    case Json:
      return true;
  }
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
  }
  return "a value";
}

}  // namespace

std::span<const CommandShape> command_shapes() { return kCommands; }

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
  if (it == handlers_.end() || shape == nullptr) {
    settle(std::unexpected("command " + call.name + " not found"));
    return;
  }
  if (auto ok = check_arguments(*shape, call.args); !ok) {
    settle(std::unexpected(ok.error()));
    return;
  }
  it->second(call, std::move(settle));
}

}  // namespace tovisk::shell
