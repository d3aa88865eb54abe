/*
 * Registers each command the page can invoke by name; every handler receives the invocation and a
 * settle callback that carries back a JSON value or an error. Most handlers act on Shell members
 * captured by reference and settle with null. Arguments come from call.args, where nlohmann's at()
 * and get<>() throw on a missing key or a wrong type.
 */
#include "app/shell_commands.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/computer_name.h"
#include "app/runner_operations.h"
#include "shell/folder_commands.h"
#include "shell/notify_request.h"

namespace tovisk::app {

void register_commands(Shell& shell) {
  // Same effect as the SplashReady navigation action.
  shell.commands.add("startup_ready", [&shell](const platform::Invocation&, platform::Settle settle) {
    shell.splash.page_ready();
    settle(nlohmann::json(nullptr));
  });
  // Reads the environment and the host name afresh on every call.
  shell.commands.add("computer_name", [](const platform::Invocation&, platform::Settle settle) {
    settle(nlohmann::json(computer_name()));
  });
  shell.commands.add("runner_enroll", [&shell](const platform::Invocation& call, platform::Settle settle) {
    // An enrollment error goes back to the page as the settled error instead of null.
    if (auto ok = runner::runner_enroll(*shell.runner, call.args.at("token").get<std::string>()); !ok) {
      settle(std::unexpected(ok.error()));
      return;
    }
    settle(nlohmann::json(nullptr));
  });
  shell.commands.add("runner_status", [&shell](const platform::Invocation&, platform::Settle settle) {
    settle(nlohmann::json(runner::runner_status(*shell.runner)));
  });
  shell.commands.add("pick_build_folder", [&shell](const platform::Invocation&, platform::Settle settle) {
    // Settle is handed to the picker, so the answer arrives once the user has chosen; each chosen
    // path is remembered as a folder the runner may work in.
    shell::pick_build_folder(shell.desktop, std::move(settle),
                             [&shell](const std::string& path) { shell.picked_folders->remember(path); });
  });
  shell.commands.add("reveal_build_folder", [&shell](const platform::Invocation& call, platform::Settle settle) {
    if (auto ok = shell::reveal_build_folder(shell.desktop, call.args.at("path").get<std::string>()); !ok) {
      settle(std::unexpected(ok.error()));
      return;
    }
    settle(nlohmann::json(nullptr));
  });
  shell.commands.add("set_tray_apps", [&shell](const platform::Invocation& call, platform::Settle settle) {
    std::vector<shell::TrayApp> apps;
    // Every entry needs a string id and name; a bad entry throws before set_tray_apps runs, so the
    // tray keeps its previous list.
    for (const auto& app : call.args.at("apps")) {
      apps.push_back({app.at("id").get<std::string>(), app.at("name").get<std::string>()});
    }
    shell.tray_controller->set_tray_apps(apps);
    settle(nlohmann::json(nullptr));
  });
  shell.commands.add("notify_os", [&shell](const platform::Invocation& call, platform::Settle settle) {
    // Gives nothing for an absent or null key; get_ref throws on a non-string, and the view points
    // into call.args, which outlives this call.
    const auto text = [&call](const char* name) -> std::optional<std::string_view> {
      const auto it = call.args.find(name);
      if (it == call.args.end() || it->is_null()) return std::nullopt;
      return it->get_ref<const std::string&>();
    };
    const auto force_it = call.args.find("force");
    // Three-valued: absent or null gives nothing, otherwise the given bool.
    const std::optional<bool> force = force_it == call.args.end() || force_it->is_null()
                                          ? std::nullopt
                                          : std::optional<bool>(force_it->get<bool>());
    // Title and body are dereferenced unchecked, so both must be present and non-null; kind and
    // path may be left out.
    shell.notifications->notify(shell::normalize_notify_command(
        *text("title"), *text("body"), text("kind"), text("path"), force));
    settle(nlohmann::json(nullptr));
  });
  shell.commands.add("open_app_menu", [&shell](const platform::Invocation&, platform::Settle settle) {
    shell.app_menu->open();
    settle(nlohmann::json(nullptr));
  });
  shell.commands.add("relaunch_to_update", [&shell](const platform::Invocation&, platform::Settle settle) {
    // Before the update state installs this action, the command does nothing but still settles
    // null.
    if (shell.actions.relaunch_to_update) shell.actions.relaunch_to_update();
    settle(nlohmann::json(nullptr));
  });
  shell.commands.add("runner_stop", [&shell](const platform::Invocation&, platform::Settle settle) {
    runner::runner_stop(*shell.runner);
    settle(nlohmann::json(nullptr));
  });
}

}  // namespace tovisk::app
