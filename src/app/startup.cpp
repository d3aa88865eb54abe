#include "app/startup.h"

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/links.h"
#include "app/runner_operations.h"
#include "app/shell_commands.h"
#include "app/shell_state.h"
#include "app/update_settings.h"
#include "auth/signin_listener.h"
#include "origin/cookie_jar.h"
#include "origin/gate.h"
#include "origin/gateway.h"
#include "origin/origin_server.h"
#include "origin/selection.h"
#include "origin/service.h"
#include "platform/base_dirs.h"
#include "platform/os.h"
#include "platform/process.h"
#include "platform/screens.h"
#include "runner/client/token_file.h"
#include "shell/main_window.h"
#include "shell/scheme.h"
#include "update/http_updater.h"
#include "update/portable_install.h"
#include "update/update_platform.h"
#include "util/config.h"
#include "util/fatal.h"
#include "util/files.h"
#include "util/log.h"
#include "util/private_file.h"
#include "util/system_install.h"

namespace tovisk::app {

void show_main_window(Shell& shell) { shell::show_main_window(shell.desktop, *shell.indicator); }

void open_route(Shell& shell, std::string_view candidate) {
  shell::navigate_to_route(shell.desktop, shell.base_address, candidate);
}

void quit(Shell& shell) { shell.desktop.quit(0); }

namespace {

// The window gained the focus: an update check when one is due.
void update_check_trigger(Shell& shell) {
  if (shell.updates) shell.updates->on_focus();
}

// Why this process does not check for updates, if it does not.
std::optional<std::string> update_skip_reason(
    const std::expected<std::filesystem::path, std::string>& executable_dir,
    const UpdateSettings& settings) {
  if (!executable_dir) return "executable folder unknown: no update check runs";
  if (auto system = update::system_install_reason(*executable_dir)) return system;
  if (!settings.public_key) return "no update public key is built in: no update check runs";
  if (settings.origin.empty()) return "no update origin is set: no update check runs";
  return std::nullopt;
}

// The update state, made before any window exists. Checks and installs run on detached
// worker threads; status scripts and the restart are handed to the main thread.
void create_update_state(Shell& shell) {
  const UpdateSettings settings = update_settings();
  const auto executable_dir = files::executable_dir();
  shell.install_folder = executable_dir.value_or(std::filesystem::path());
  shell.updater = std::make_unique<update::HttpUpdater>(update::HttpUpdaterSettings{
      .manifest_url = origin::update_manifest_url(settings.origin),
      .public_key = settings.public_key,
      .running_version = std::string(config::version()),
      .platform_keys = update::kUpdateKeys,
      .install_folder = shell.install_folder,
  });
  shell.updates = std::make_unique<update::UpdateController>(update::UpdateDeps{
      .clock = shell.clock,
      .updater = *shell.updater,
      .run_task = [](std::function<void()> task) { std::thread(std::move(task)).detach(); },
      .run_in_app =
          [&shell](std::string script) {
            shell.desktop.post_to_main([&shell, script = std::move(script)] {
              if (shell.desktop.has_webview(config::kAppView)) {
                shell.desktop.eval(config::kAppView, script);
              }
            });
          },
      .restart =
          [&shell] {
            shell.desktop.post_to_main([&shell] {
              shell.restart_requested = true;
              shell.desktop.quit(0);
            });
          },
      .skip_reason = update_skip_reason(executable_dir, settings),
  });
  shell.actions.relaunch_to_update = [&shell] { shell.updates->relaunch_to_update(); };
}

// The application menu, the first thing start-up makes. Its "Open at Login" follows the tray's.
void create_app_menu(Shell& shell) {
  shell.login_item = platform::create_login_item();
  shell.login_items = std::make_unique<shell::LoginItems>(*shell.login_item);
  shell.app_menu = std::make_unique<shell::AppMenuController>(
      shell.desktop, *shell.login_items, shell.base_address,
      shell::AppMenuActions{.show_main_window = [&shell] { show_main_window(shell); },
                            .quit = [&shell] { quit(shell); }});
  shell.app_menu->build([&shell](const std::vector<platform::MenuEntry>& entries,
                                 platform::MenuItemHandler on_item) {
    return shell.application.create_app_menu(entries, std::move(on_item));
  });
  shell.actions.open_app_menu = [&shell] { shell.app_menu->open(); };
}

// The region over the page's maximize button, once the window exists. A failure is logged and
// survived.
void install_snap_overlay(Shell& shell) {
  shell.snap_hover = std::make_unique<shell::SnapHover>(shell.desktop);
  platform::SnapOverlayHooks hooks;
  hooks.geometry = shell::snap_overlay_rect;
  hooks.on_hover = [&shell](bool inside) { shell.snap_hover->set(inside); };
  auto overlay = shell.application.install_snap_overlay(std::move(hooks));
  if (!overlay) {
    log_line("snap overlay", overlay.error());
    return;
  }
  shell.snap_overlay = std::move(*overlay);
}

// How the running shell was installed, in the framework's words: "deb" for the Debian package;
// nothing for the portable archive or a build tree, which are none of the framework's kinds.
std::optional<std::string> bundle_type() {
  const auto dir = files::executable_dir();
  if (dir && files::system_install_folder(*dir) == "/usr/lib/tovisk") return "deb";
  return std::nullopt;
}

// The tray icon, its menu and the notification parts that use it, right after the application
// menu and before the runner can set the tooltip.
void create_tray(Shell& shell) {
  const std::optional<platform::RgbaImage> icon = platform::app_icon();
  platform::TrayHandlers handlers;
  handlers.on_menu_item = [&shell](const std::string& id) { shell.tray_controller->on_menu_item(id); };
  handlers.on_activate = [&shell] { shell.tray_controller->on_activate(); };
  shell.tray = platform::create_tray(config::kIdentifier, icon.value_or(platform::RgbaImage{}),
                                     shell::kTooltipIdle, std::move(handlers));
  shell.indicator = std::make_unique<shell::ReplyIndicator>(shell.desktop, *shell.tray, icon);

  shell::TrayActions actions;
  actions.show_main_window = [&shell] { show_main_window(shell); };
  actions.new_chat = [&shell] { shell.desktop.eval(config::kAppView, shell::kNewChatScript); };
  actions.open_route = [&shell](std::string_view candidate) { open_route(shell, candidate); };
  actions.stop_builds = [&shell] { shell.runner->stop_builds(); };
  actions.quit = [&shell] { quit(shell); };
  shell.tray_controller =
      std::make_unique<shell::TrayController>(*shell.tray, *shell.login_items, std::move(actions));
  shell.tray_controller->build_menu();

  shell.notifier = platform::create_notifier();
  shell.background = std::make_unique<shell::BackgroundMode>(shell::BackgroundDeps{
      .desktop = shell.desktop,
      .indicator = *shell.indicator,
      .app_data_dir = platform::app_data_dir,
      .show_hint = [&shell](std::string_view title, std::string_view body) {
        return shell.notifications->show_toast(title, body, std::nullopt);
      },
      .update_check = [&shell] { update_check_trigger(shell); },
      .tray_shown = [&shell] { return shell.tray->has_host(); },
      .request_background = [](std::string_view reason) { platform::request_background(reason); },
  });
  shell.notifications = std::make_unique<shell::Notifications>(shell::NotificationDeps{
      .desktop = shell.desktop,
      .notifier = *shell.notifier,
      .clock = shell.clock,
      .indicator = *shell.indicator,
      .window_focused = shell.background->window_focused(),
      .open_route = [&shell](std::string_view route) { open_route(shell, route); },
  });
  shell.actions.notify = [&shell](const shell::NotifyRequest& request) {
    shell.notifications->notify(request);
  };
  // Pages reach the same "Open at Login" registration, the same notifications and the same
  // tray icon, and build their menus on the same facility as the application menu.
  shell.router.attach({
      .login_items = shell.login_items.get(),
      .show_notification =
          [&shell](std::uint64_t key, std::string_view title, std::string_view body) {
            return shell.notifier->show_keyed(key, title, body, [&shell] { show_main_window(shell); });
          },
      .withdraw_notification = [&shell](std::uint64_t key) { shell.notifier->withdraw(key); },
      .tray = shell.tray.get(),
      .tray_controller = shell.tray_controller.get(),
      .tray_default_icon = icon,
      .make_menu =
          [&shell](const std::vector<platform::MenuEntry>& entries, platform::MenuItemHandler on_item) {
            return shell.application.create_app_menu(entries, std::move(on_item));
          },
      .quit = [&shell] { quit(shell); },
      .monitors = platform::monitors,
      .cursor_position = platform::cursor_position,
      .prefers_dark = platform::prefers_dark,
      .base_dir = platform::base_dir,
      .decode_image = platform::decode_image,
      .bundle_type = bundle_type(),
  });
}

// The session cookie file: in the application data folder, else beside the working folder.
// A finished download is announced, and choosing the notification opens its folder; a failed one
// says so. A refused one was never the user's doing (the page asked for it) and is only logged.
void tell_download(Shell& shell, const platform::DownloadEvent& event) {
  if (event.kind == platform::DownloadEvent::Kind::Refused) return;
  const bool done = event.kind == platform::DownloadEvent::Kind::Finished;
  const std::string title = done ? "Downloaded " + event.name : "Download failed";
  const std::string body = done ? event.folder.string() : event.name;
  auto open = [&shell, folder = event.folder] {
    if (!shell.desktop.open_folder(folder.string())) log_line("download", "folder not opened");
  };
  if (auto shown = shell.notifier->show(title, body, std::move(open)); !shown) {
    log_line("notify", shown.error());
  }
}

std::filesystem::path cookie_file_path() {
  if (const auto dir = platform::app_data_dir()) {
    return *dir / "session-cookies.json";
  }
  return "session-cookies.json";
}

// Binds the origin server and builds the origin state; nothing when the server cannot listen.
std::shared_ptr<const origin::OriginState> start_local_origin(const std::string& web_url,
                                                              const std::filesystem::path& ui_dir) {
  auto server = origin::OriginServer::bind();
  if (!server) {
    log_line("origin", server.error());
    return nullptr;
  }
  auto state = std::make_shared<origin::OriginState>();
  state->origin_url = "http://127.0.0.1:" + std::to_string(server->port());
  state->api_base = origin::resolve_api_base();
  state->cookie_file = cookie_file_path();
  state->gate_secret = origin::make_gate_secret();
  state->web_url = web_url;
  state->cookie_jar = origin::CookieJar::load(state->cookie_file);
  state->ui_dir = ui_dir;
  std::move(*server).start(ui_dir, origin::make_gateway(state));
  return state;
}

std::expected<void, std::string> startup_sequence(Shell& shell, const std::vector<std::string>& argv) {
  auto& desktop = shell.desktop;

  // A write of a credential cut short by a crash leaves a temporary copy; none survives a start.
  // The data folder is the user's alone, also when an older version made it open to others.
  if (const auto dir = platform::app_data_dir()) {
    files::make_private_folder(*dir);
    files::remove_stale_copies(*dir / origin::kCookieFileName);
    files::remove_stale_copies(*dir / runner::kRunnerTokenFile);
  }

  // The application menu, then the tray icon and its menu, before anything can set its tooltip.
  create_app_menu(shell);
  create_tray(shell);

  // The runner, when this computer was enrolled before.
  shell.runner->start_if_enrolled();

  // Web URL and update state.
  shell.web_url = origin::resolve_web_url();
  create_update_state(shell);

  // Sign-in listener: its port goes into the user agent.
  auto listener = auth::SigninListener::bind();
  if (!listener) {
    return std::unexpected(listener.error());
  }
  const std::uint16_t port = listener->port();
  // The gate remembers between runs whether this service echoes the sign-in's `state`.
  if (const auto dir = platform::app_data_dir()) {
    shell.signin_gate.remember_echoes(*dir / auth::kSigninEchoFile, shell.web_url);
  }
  // Its callbacks are judged by the sign-in gate, then handed to the main thread, which runs them
  // once start-up is done and the claim knows whether the local origin runs.
  auth::start_signin_loop(std::move(*listener), shell.signin_gate,
                          [&shell](const std::string& token, auth::SigninGate::Verdict verdict) {
                            shell.desktop.post_to_main([&shell, token, verdict] {
                              deliver_token(shell, shell.web_url, token, verdict);
                            });
                          });

  // Origin selection: the shipped web app is served locally when present.
  const auto resource_dir = files::executable_dir();
  const bool shipped = resource_dir && origin::has_shipped_web_app(*resource_dir / "ui");
  std::optional<std::string> gate_script;
  if (shipped) {
    const auto ui_dir = *resource_dir / "ui";
    log_line("ui dir", ui_dir.string());
    shell.origin = start_local_origin(shell.web_url, ui_dir);
  } else {
    log_line("ui", origin::kNoSpaLine);
  }
  if (shell.origin) {
    shell.base_address = shell.origin->origin_url;
    gate_script = origin::gate_script(shell.origin->gate_secret, shell.origin->origin_url);
  } else {
    shell.base_address = shell.web_url;
  }
  shell.claimer = std::make_unique<auth::Claimer>(desktop, shell.origin);
  shell.app_menu->set_base_address(shell.base_address);

  // First page, window, webviews.
  const std::string first_page = origin::first_page_address(shell.base_address);
  if (auto ok = origin::check_first_page_address(first_page); !ok) {
    fatal::fail("web url: " + ok.error());
  }
  desktop.set_invoke_handler([&shell](const platform::Invocation& call, platform::Settle settle) {
    shell.router.handle(call, std::move(settle));
  });
  shell::MainWindowParams params;
  params.first_page = first_page;
  params.base_address = shell.base_address;
  params.web_url = shell.web_url;
  params.signin_port = port;
  params.gate_script = gate_script;
  params.navigation_handler = [&shell](const std::string& url) { return navigate_app(shell, url); };
  params.open_in_browser = [&shell](const std::string& url) { open_in_browser(shell, url); };
  params.on_app_loaded = [&shell] {
    if (shell.snap_overlay) shell.snap_overlay->place();
    shell.updates->push_status();
  };
  if (const auto data = platform::app_data_dir()) {
    params.placement_file = *data / "window.json";
  }
  if (auto r = shell::create_main_window(desktop, params); !r) {
    return r;
  }
  install_snap_overlay(shell);

  desktop.set_download_handler([&shell](const platform::DownloadEvent& event) {
    tell_download(shell, event);
  });

  // Closing the window keeps the shell running in the tray.
  desktop.set_window_event_handler([&shell](platform::WindowEvent event) {
    shell.background->on_window_event(event);
  });

  // The tovisk scheme for the current user, then the links this process was started with.
  if (auto r = platform::register_url_scheme(shell::kShellScheme); !r) {
    return r;
  }
  handle_start_links(shell, argv);

  if (auto r = desktop.show_window(); !r) {
    return r;
  }
  desktop.fit_webviews();
  shell.splash.start_splash_timer();
  shell.splash.start_watcher(origin::resolve_api_base());
  shell.updates->on_startup();
  return {};
}

}  // namespace

int run(int argc, char** argv) {
  fatal::install_hook();
  platform::register_app_identity(platform::app_icon_png());
  auto application = platform::create_application();
  auto* shell = new Shell(*application);  // lives as long as the process
  runner::RunnerFacilities facilities;
  facilities.app_data_dir = platform::app_data_dir;
  facilities.api_base = origin::resolve_api_base;
  facilities.channel_url = origin::runner_channel_url;
  const auto data_dir = platform::app_data_dir();
  shell->picked_folders = std::make_shared<runner::PickedFolders>(
      data_dir ? *data_dir / runner::kPickedFoldersFile : std::filesystem::path());
  facilities.picked_folders = shell->picked_folders;
  // The runner starts after the tray exists, so the tray is there for its first tooltip.
  facilities.set_tooltip = [shell](std::string_view text) {
    if (shell->tray) shell->tray->set_tooltip(text);
  };
  shell->runner = std::make_unique<runner::RunnerLink>(runner::with_defaults(std::move(facilities)));
  fill_runner_operations(*shell->runner);
  register_commands(*shell);
  platform::LaunchHandlers handlers;
  handlers.on_start = [shell](const std::vector<std::string>& argv) {
    if (auto r = startup_sequence(*shell, argv); !r) {
      fatal::fail("error while running Tovisk: " + r.error());
    }
  };
  handlers.on_second_instance = [shell](const std::vector<std::string>& argv, const std::string&) {
    handle_second_instance(*shell, argv);
  };
  const int code = application->run(argc, argv, std::move(handlers));
  // Quit ends every process the shell started: agents, build commands, previews and git steps,
  // each with everything it started.
  shell->runner->stop_builds();
  platform::end_every_child();
  // An update was installed: the new executable takes this process's place with the same
  // arguments, once the event loop has let go of everything it held.
  if (shell->restart_requested) {
    const auto program = shell->install_folder / update::kExecutableName;
    const std::vector<std::string> args(argv, argv + argc);
    log_line("updater", "install failed: restart failed: " + application->replace_process(program, args));
    return 1;
  }
  return code;
}

}  // namespace tovisk::app
