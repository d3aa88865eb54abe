#include "shell/main_window.h"

#include "util/config.h"
#include "net/url.h"
#include "shell/bridge.h"
#include "shell/navigation.h"
#include "shell/routes.h"
#include "shell/signin_paths.h"

namespace tovisk::shell {

bool new_window_opens_browser(const std::string& base_address, const std::string& url) {
  const auto parsed = net::parse_url(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) {
    return false;
  }
  return is_signin_path(parsed->path) || !net::same_origin(url, base_address);
}

void handle_new_window(const platform::UrlHandler& open, const std::string& base_address,
                       const std::string& url) {
  if (open && new_window_opens_browser(base_address, url)) {
    open(url);
  }
}

bool may_download_from(const std::string& base_address, const std::string& url) {
  const NavDecision decision = decide_app_navigation(url, base_address);
  return decision.proceed && decision.action == NavAction::None;
}

void navigate_to_route(platform::Desktop& desktop, const std::string& base_address,
                       std::string_view candidate) {
  if (!desktop.has_webview(config::kAppView)) {
    return;
  }
  const std::string current = desktop.webview_url(config::kAppView).value_or("");
  if (const auto target = route_target_url(base_address, current, candidate)) {
    desktop.load_url(config::kAppView, *target);
  }
}

std::expected<void, std::string> create_main_window(platform::Desktop& desktop,
                                                    const MainWindowParams& params) {
  platform::WindowSpec window;
  window.label = config::kMainWindow;
  window.title = config::kProductName;
  window.size = {config::kWindowWidth, config::kWindowHeight};
  window.min_size = {config::kWindowMinWidth, config::kWindowMinHeight};
  window.background_rgb[0] = 7;
  window.background_rgb[1] = 7;
  window.background_rgb[2] = 8;
  window.placement_file = params.placement_file;
  if (auto r = desktop.create_window(window); !r) {
    return r;
  }

  platform::WebviewSpec app;
  app.label = config::kAppView;
  app.url = params.first_page;
  app.user_agent = app_user_agent(params.signin_port);
  app.init_script = compose_init_script(params.gate_script, params.web_url);
  app.on_navigate = params.navigation_handler;
  platform::UrlHandler open = params.open_in_browser;
  if (!open) {
    open = [&desktop](const std::string& url) { desktop.open_external(url); };
  }
  app.on_new_window = [open = std::move(open), base = params.base_address](const std::string& url) {
    handle_new_window(open, base, url);
  };
  app.opens_in_browser = [base = params.base_address](const std::string& url) {
    return new_window_opens_browser(base, url);
  };
  app.may_download = [base = params.base_address](const std::string& url) {
    return may_download_from(base, url);
  };
  // A file missing from the shipped web app would show the origin server's bare "Not Found"
  // in place of the app; the app stays instead. Client-side routes never get there (the server
  // answers them with the app's index). The base address is another origin than the web URL
  // exactly when it is the shell's own origin server; errors of the hosted service are its own.
  if (!net::same_origin(params.base_address, params.web_url)) {
    app.refuses_error_from = [base = params.base_address](const std::string& url) {
      return net::same_origin(url, base);
    };
  }
  app.zoomable = true;
  app.on_load_finished = [hook = params.on_app_loaded](const std::string&) {
    if (hook) {
      hook();
    }
  };
  if (auto r = desktop.add_webview(app); !r) {
    return r;
  }

  platform::WebviewSpec splash;
  splash.label = config::kSplashView;
  splash.url = "splash.html";
  splash.embedded = true;
  // The splash is a small local page: it rides in the app's web process instead of starting a
  // second one next to it while the app loads.
  splash.share_process_with = config::kAppView;
  if (auto r = desktop.add_webview(splash); !r) {
    return r;
  }
  desktop.focus_webview(config::kSplashView);
  desktop.fit_webviews();
  return {};
}

}  // namespace tovisk::shell
