// The shell's process-wide state, and the small acts the start-up sequence, the page's commands
// and the address handlers share. Everything here belongs to the main thread unless a member says
// otherwise.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "auth/claim.h"
#include "auth/signin_gate.h"
#include "origin/origin_state.h"
#include "origin/selection.h"
#include "platform/application.h"
#include "platform/desktop.h"
#include "platform/desktop_integration.h"
#include "runner/client/picked_folders.h"
#include "runner/client/runner_link.h"
#include "shell/actions.h"
#include "shell/app_menu.h"
#include "shell/background.h"
#include "shell/commands.h"
#include "shell/framework.h"
#include "shell/notifications.h"
#include "shell/reply_indicator.h"
#include "shell/snap_overlay.h"
#include "shell/splash.h"
#include "shell/tray.h"
#include "update/update_state.h"
#include "update/updater.h"
#include "util/clock.h"

namespace tovisk::app {

// Process-wide state created once by the start-up sequence and kept until the process ends.
// Threads started along the way hold plain references into it, so it is never destroyed.
struct Shell {
  explicit Shell(platform::Application& a)
      : application(a),
        desktop(a.desktop()),
        router(desktop, commands),
        splash({.desktop = desktop, .clock = clock, .api_base = origin::resolve_api_base}) {}

  platform::Application& application;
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


// Shows the window and clears the reply indicator.
void show_main_window(Shell& shell);
// Opens a page route in the app view (the route rule applies).
void open_route(Shell& shell, std::string_view candidate);
// Quit from the tray or the menu: the event loop ends and run() returns 0.
void quit(Shell& shell);

}  // namespace tovisk::app
