// The one window `main` with the web app's webview `app` and the splash over it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop.h"

namespace tovisk::shell {

struct MainWindowParams {
  std::string first_page;    // the first page address
  // The shell's own origin server's address when it serves the shipped web app, else the web URL.
  std::string base_address;
  std::string web_url;
  std::uint16_t signin_port = 0;
  std::optional<std::string> gate_script;
  // Decides every top-level navigation of `app`.
  platform::NavigationHandler navigation_handler;
  // Hands an address to the default browser, as navigations do (a sign-in address starts a
  // sign-in); new windows and the context menu's "Open Link in Browser" go through it too.
  // Empty: the desktop's open_external.
  platform::UrlHandler open_in_browser;
  // Run when a document of `app` has finished loading.
  std::function<void()> on_app_loaded;
  // Where the window's size, place and the page's zoom are kept; empty: nothing is kept.
  std::optional<std::filesystem::path> placement_file;
};

// The new-window rule: an http(s) sign-in address goes to the default browser, as when the page
// navigates to it; otherwise same origin as the base address does nothing; other http(s)
// addresses go to the default browser; any other scheme is dropped. `open` hands an address to
// the browser.
void handle_new_window(const platform::UrlHandler& open, const std::string& base_address,
                       const std::string& url);
// Whether the new-window rule hands `url` to the default browser.
bool new_window_opens_browser(const std::string& base_address, const std::string& url);

// Whether `app` may save a download from `url`: only from an address its navigation rules load
// as they are (the base address's origin), never one they hand to the browser or cancel.
bool may_download_from(const std::string& base_address, const std::string& url);

// Opens an in-app route in `app`: nothing when the route rule rejects the candidate or `app`
// already shows it; otherwise the base address followed by the route.
void navigate_to_route(platform::Desktop& desktop, const std::string& base_address,
                       std::string_view candidate);

// Creates the window (hidden), `app`, then `splash` with keyboard focus, and fits them.
std::expected<void, std::string> create_main_window(platform::Desktop& desktop,
                                                    const MainWindowParams& params);

}  // namespace tovisk::shell
