#include "app/startup.h"

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/config.h"
#include "app/fatal.h"
#include "app/runner_operations.h"
#include "app/update_settings.h"
#include "auth/signin_listener.h"
#include "origin/cookie_jar.h"
#include "origin/gate.h"
#include "origin/gateway.h"
#include "origin/origin_server.h"
#include "origin/origin_state.h"
#include "origin/selection.h"
#include "origin/service.h"
#include "platform/desktop_integration.h"
#include "platform/os.h"
#include "runner/client/runner_link.h"
#include "runner/client/picked_folders.h"
#include "runner/client/token_file.h"
#include "platform/application.h"
#include "app/computer_name.h"
#include "auth/claim.h"
#include "auth/claim_token.h"
#include "auth/signin_gate.h"
#include "net/url.h"
#include "shell/actions.h"
#include "shell/app_menu.h"
#include "shell/background.h"
#include "shell/commands.h"
#include "shell/folder_commands.h"
#include "shell/framework.h"
#include "shell/main_window.h"
#include "shell/navigation.h"
#include "shell/notifications.h"
#include "shell/notify_request.h"
#include "shell/reply_indicator.h"
#include "shell/scheme.h"
#include "shell/signin_paths.h"
#include "shell/snap_overlay.h"
#include "shell/splash.h"
#include "shell/tray.h"
#include "update/http_updater.h"
#include "update/portable_install.h"
#include "update/update_platform.h"
#include "update/update_state.h"
#include "util/clock.h"
#include "util/files.h"
#include "util/log.h"
#include "util/private_file.h"

namespace tovisk::app {
namespace {

// Process-wide state created once by the start-up sequence and kept until the process ends.
// Threads started along the way hold plain references into it, so it is never destroyed.
struct Shell {
  explicit Shell(platform::Desktop& d)
      : desktop(d),
        router(d, commands),
        splash({.desktop = d, .clock = clock, .api_base = origin::resolve_api_base}) {}

  platform::Desktop& desktop;
  SystemClock clock;
  shell::CommandTable commands;
  shell::FrameworkRouter router;
  shell::SplashController splash;
  shell::ShellActions actions;
  std::shared_ptr<const origin::OriginState> origin;  // only while the local origin runs
  std::unique_ptr<auth::Claimer> claimer;
  auth::SigninGate signin_gate{clock};
  std::set<std::string> tokens_asked_about;  // main thread only
  std::unique_ptr<runner::RunnerLink> runner;
  std::shared_ptr<runner::PickedFolders> picked_folders;  // where the runner may work
  std::string web_url;
  std::string base_address;

  // The tray and what hangs off it, created at start-up before the window.
  std::unique_ptr<platform::Tray> tray;
  std::unique_ptr<platform::Notifier> notifier;
  std::unique_ptr<platform::LoginItem> login_item;
  std::unique_ptr<shell::LoginItems> login_items;
  std::unique_ptr<shell::ReplyIndicator> indicator;
  std::unique_ptr<shell::TrayController> tray_controller;
  std::unique_ptr<shell::Notifications> notifications;
  std::unique_ptr<shell::BackgroundMode> background;

  // The application menu, built at start-up before the tray; the snap region, after the window.
  std::unique_ptr<shell::AppMenuController> app_menu;
  std::unique_ptr<shell::SnapHover> snap_hover;
  std::unique_ptr<platform::SnapOverlay> snap_overlay;

  // Updates: the facility, the update state, and the install to restart into once one is done.
  std::unique_ptr<update::Updater> updater;
  std::unique_ptr<update::UpdateController> updates;
  std::filesystem::path install_folder;
  std::atomic<bool> restart_requested{false};
};

void show_main_window(Shell& shell) { shell::show_main_window(shell.desktop, *shell.indicator); }

void open_route(Shell& shell, std::string_view candidate) {
  shell::navigate_to_route(shell.desktop, shell.base_address, candidate);
}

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

// The update state: start-up step 4, before any window. Checks and installs run on detached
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

// Quit from the tray or the menu: the event loop ends and run() returns 0.
void quit(Shell& shell) { shell.desktop.quit(0); }

// The application menu: start-up step 1. Its "Open at Login" follows the tray's.
void create_app_menu(Shell& shell) {
  shell.login_item = platform::create_login_item();
  shell.login_items = std::make_unique<shell::LoginItems>(*shell.login_item);
  shell.app_menu = std::make_unique<shell::AppMenuController>(
      shell.desktop, *shell.login_items, shell.base_address,
      shell::AppMenuActions{.show_main_window = [&shell] { show_main_window(shell); },
                            .quit = [&shell] { quit(shell); }});
  shell.app_menu->build([&shell](const std::vector<platform::MenuEntry>& entries,
                                 platform::MenuItemHandler on_item) {
    return platform::create_app_menu(shell.desktop, entries, std::move(on_item));
  });
  shell.actions.open_app_menu = [&shell] { shell.app_menu->open(); };
}

// The region over the page's maximize button: start-up step 8. A failure is logged and survived.
void install_snap_overlay(Shell& shell) {
  shell.snap_hover = std::make_unique<shell::SnapHover>(shell.desktop);
  platform::SnapOverlayHooks hooks;
  hooks.geometry = shell::snap_overlay_rect;
  hooks.on_hover = [&shell](bool inside) { shell.snap_hover->set(inside); };
  auto overlay = platform::install_snap_overlay(shell.desktop, std::move(hooks));
  if (!overlay) {
    log_line("snap overlay", overlay.error());
    return;
  }
  shell.snap_overlay = std::move(*overlay);
}

// The tray icon, its menu and the notification parts that use it: start-up step 2.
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
        shell.notifications->show_toast(title, body, std::nullopt);
      },
      .update_check = [&shell] { update_check_trigger(shell); },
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
  // Pages reach the same "Open at Login" registration and the same toasts.
  shell.router.attach({
      .login_items = shell.login_items.get(),
      .show_toast = [&shell](std::string_view title, std::string_view body) {
        shell.notifications->show_toast(title, body, std::nullopt);
      },
  });
}

void register_commands(Shell& shell) {
  shell.commands.add("startup_ready", [&shell](const platform::Invocation&, platform::Settle settle) {
    shell.splash.page_ready();
    settle(nlohmann::json(nullptr));
  });
  shell.commands.add("computer_name", [](const platform::Invocation&, platform::Settle settle) {
    settle(nlohmann::json(computer_name()));
  });
  shell.commands.add("runner_enroll", [&shell](const platform::Invocation& call, platform::Settle settle) {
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
    for (const auto& app : call.args.at("apps")) {
      apps.push_back({app.at("id").get<std::string>(), app.at("name").get<std::string>()});
    }
    shell.tray_controller->set_tray_apps(apps);
    settle(nlohmann::json(nullptr));
  });
  shell.commands.add("notify_os", [&shell](const platform::Invocation& call, platform::Settle settle) {
    const auto text = [&call](const char* name) -> std::optional<std::string_view> {
      const auto it = call.args.find(name);
      if (it == call.args.end() || it->is_null()) return std::nullopt;
      return it->get_ref<const std::string&>();
    };
    const auto force_it = call.args.find("force");
    const std::optional<bool> force = force_it == call.args.end() || force_it->is_null()
                                          ? std::nullopt
                                          : std::optional<bool>(force_it->get<bool>());
    shell.notifications->notify(shell::normalize_notify_command(
        *text("title"), *text("body"), text("kind"), text("path"), force));
    settle(nlohmann::json(nullptr));
  });
  shell.commands.add("open_app_menu", [&shell](const platform::Invocation&, platform::Settle settle) {
    shell.app_menu->open();
    settle(nlohmann::json(nullptr));
  });
  shell.commands.add("relaunch_to_update", [&shell](const platform::Invocation&, platform::Settle settle) {
    if (shell.actions.relaunch_to_update) shell.actions.relaunch_to_update();
    settle(nlohmann::json(nullptr));
  });
  shell.commands.add("runner_stop", [&shell](const platform::Invocation&, platform::Settle settle) {
    runner::runner_stop(*shell.runner);
    settle(nlohmann::json(nullptr));
  });
}

void claim(Shell& shell, const std::string& web_url, const std::string& token) {
  if (shell.claimer) {
    shell.claimer->claim(web_url, token);
  }
}

// Main thread: a claim token arrived (the loopback callback, a link, an argument). The answer to
// a sign-in this shell started is claimed; any other token could be anybody's, and is claimed
// only once the user has said it is theirs.
void deliver_token(Shell& shell, const std::string& web_url, const std::string& token) {
  if (!shell.claimer || shell.claimer->delivered(token) || shell.tokens_asked_about.contains(token)) {
    return;  // the same token again (a second launch hands it over twice): nothing new to do
  }
  if (shell.signin_gate.take_pending()) {
    claim(shell, web_url, token);
    return;
  }
  shell.tokens_asked_about.insert(token);
  shell.desktop.present_window();
  const platform::Question question{
      .title = std::string(config::kProductName) + " sign-in",
      .text = "Sign in to " + std::string(config::kProductName) + " with this account?",
      .detail = "A sign-in arrived that " + std::string(config::kProductName) +
                " did not start. Continue only if you have just signed in from your browser.",
      .accept = "_Sign In",
  };
  shell.desktop.ask(question, [&shell, web_url, token](bool yes) {
    shell.tokens_asked_about.erase(token);
    if (yes) claim(shell, web_url, token);
  });
}

// Whether an address the page has the browser open starts a sign-in.
bool starts_signin(const std::string& url) {
  const auto parsed = net::parse_url(url);
  return parsed && shell::is_signin_path(parsed->path);
}

// The session cookie file: in the application data folder, else beside the working folder.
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

// The navigation handler of `app`: decides, runs the action, and says whether the page follows.
bool navigate_app(Shell& shell, const std::string& url) {
  const shell::NavDecision decision = shell::decide_app_navigation(url, shell.base_address);
  auto& actions = shell.actions;
  switch (decision.action) {
    case shell::NavAction::Relaunch:
      if (actions.relaunch_to_update) actions.relaunch_to_update();
      break;
    case shell::NavAction::Menu:
      if (actions.open_app_menu) actions.open_app_menu();
      break;
    case shell::NavAction::Notify:
      if (actions.notify && decision.notify) actions.notify(*decision.notify);
      break;
    case shell::NavAction::OfflineDown:
      shell.splash.start_single_probe();
      break;
    case shell::NavAction::OfflineRetry:
      shell.splash.start_retry_probe();
      break;
    case shell::NavAction::SplashReady:
      shell.splash.page_ready();
      break;
    case shell::NavAction::OpenInBrowser:
      if (starts_signin(decision.browser_url)) shell.signin_gate.started();
      shell.desktop.open_external(decision.browser_url);
      break;
    case shell::NavAction::None:
      break;
  }
  return decision.proceed;
}

// The deep-link handler: addresses the desktop opened while the shell runs.
void handle_deep_links(Shell& shell, const std::vector<std::string>& urls) {
  for (const auto& url : urls) {
    const shell::LinkDecision link = shell::decide_deep_link(url);
    switch (link.action) {
      case shell::LinkAction::Relaunch:
        if (shell.actions.relaunch_to_update) shell.actions.relaunch_to_update();
        break;
      case shell::LinkAction::Notify:
        if (shell.actions.notify && link.notify) shell.actions.notify(*link.notify);
        break;
      case shell::LinkAction::SplashReady:
        shell.splash.page_ready();
        break;
      case shell::LinkAction::Claim:
        deliver_token(shell, origin::resolve_web_url(), link.token);
        break;
      case shell::LinkAction::Ignore:
        break;
    }
  }
}

// A second launch: its only `tovisk` argument is a new link; the window comes forward; every
// argument carrying a claim token is claimed.
void handle_second_instance(Shell& shell, const std::vector<std::string>& argv) {
  if (const auto link = shell::single_scheme_argument(argv)) {
    handle_deep_links(shell, {*link});
  }
  shell.desktop.present_window();
  const std::string web_url = origin::resolve_web_url();
  const std::vector<std::string> args(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  for (const auto& token : shell::claim_tokens_of(args)) {
    deliver_token(shell, web_url, token);
  }
}

// The links this process was started with: only their claim tokens count.
void handle_start_links(Shell& shell, const std::vector<std::string>& argv) {
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (!shell::is_shell_address(argv[i])) {
      continue;
    }
    if (const auto token = auth::extract_claim_token(argv[i])) {
      deliver_token(shell, origin::resolve_web_url(), *token);
    }
  }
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
  // Its callbacks are handed to the main thread, which runs them once start-up is done and the
  // claim knows whether the local origin runs.
  auth::start_signin_loop(std::move(*listener), [&shell](const std::string& token) {
    shell.desktop.post_to_main([&shell, token] { deliver_token(shell, shell.web_url, token); });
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
  params.on_app_loaded = [&shell] {
    if (shell.snap_overlay) shell.snap_overlay->place();
    shell.updates->push_status();
  };
  if (auto r = shell::create_main_window(desktop, params); !r) {
    return r;
  }
  install_snap_overlay(shell);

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
  platform::register_app_identity();
  auto application = platform::create_application();
  auto* shell = new Shell(application->desktop());  // lives as long as the process
  runner::RunnerFacilities facilities;
  facilities.app_data_dir = platform::app_data_dir;
  facilities.api_base = origin::resolve_api_base;
  facilities.channel_url = origin::runner_channel_url;
  const auto data_dir = platform::app_data_dir();
  shell->picked_folders = std::make_shared<runner::PickedFolders>(
      data_dir ? *data_dir / runner::kPickedFoldersFile : std::filesystem::path());
  facilities.picked_folders = shell->picked_folders;
  // The runner starts after the tray exists (start-up step 2 comes before step 3).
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
  // Quit: agents and build commands run in process groups of their own and would outlive the
  // shell. Engines are killed at once; a build command's waiting thread kills its group when it
  // sees the stop request, so give it a moment to do so.
  shell->runner->stop_builds();
  for (int i = 0; i < 40 && shell->runner->build_busy(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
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
