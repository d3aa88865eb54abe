#include "app/startup.h"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/fatal.h"
#include "auth/signin_listener.h"
#include "origin/selection.h"
#include "platform/application.h"
#include "shell/commands.h"
#include "shell/framework.h"
#include "shell/main_window.h"
#include "shell/scheme.h"
#include "shell/splash.h"
#include "util/clock.h"
#include "util/files.h"
#include "util/log.h"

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
  std::optional<auth::SigninListener> signin;
  std::string web_url;
  std::string base_address;
};

void register_commands(Shell& shell) {
  shell.commands.add("startup_ready", [&shell](const platform::Invocation&, platform::Settle settle) {
    shell.splash.page_ready();
    settle(nlohmann::json(nullptr));
  });
}

// Until the shell scheme's full set of addresses is handled, tovisk addresses never leave the page
// and every other navigation proceeds.
bool navigate_app(Shell&, const std::string& url) { return !shell::is_shell_address(url); }

std::expected<void, std::string> startup_sequence(Shell& shell) {
  auto& desktop = shell.desktop;

  // Web URL.
  shell.web_url = origin::resolve_web_url();

  // Sign-in listener: its port goes into the user agent.
  auto listener = auth::SigninListener::bind();
  if (!listener) {
    return std::unexpected(listener.error());
  }
  shell.signin.emplace(std::move(*listener));

  // Origin selection: the shipped web app is served locally when present.
  const auto resource_dir = files::executable_dir();
  const bool shipped = resource_dir && origin::has_shipped_web_app(*resource_dir / "ui");
  if (shipped) {
    log_line("ui dir", (*resource_dir / "ui").string());
  } else {
    log_line("ui", origin::kNoSpaLine);
  }
  std::optional<std::string> gate_script;
  shell.base_address = shell.web_url;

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
  params.signin_port = shell.signin->port();
  params.gate_script = gate_script;
  params.navigation_handler = [&shell](const std::string& url) { return navigate_app(shell, url); };
  if (auto r = shell::create_main_window(desktop, params); !r) {
    return r;
  }

  // Closing the window ends the shell until background mode keeps it in the tray.
  desktop.set_close_handler([&desktop] { desktop.quit(0); });

  if (auto r = desktop.show_window(); !r) {
    return r;
  }
  desktop.fit_webviews();
  shell.splash.start_splash_timer();
  shell.splash.start_watcher(origin::resolve_api_base());
  return {};
}

}  // namespace

int run(int argc, char** argv) {
  fatal::install_hook();
  auto application = platform::create_application();
  auto* shell = new Shell(application->desktop());  // lives as long as the process
  register_commands(*shell);
  platform::LaunchHandlers handlers;
  handlers.on_start = [shell](const std::vector<std::string>&) {
    if (auto r = startup_sequence(*shell); !r) {
      fatal::fail("error while running Tovisk: " + r.error());
    }
  };
  handlers.on_second_instance = [shell](const std::vector<std::string>&, const std::string&) {
    shell->desktop.present_window();
  };
  return application->run(argc, argv, std::move(handlers));
}

}  // namespace tovisk::app
