#include "shell/permissions.h"

#include <array>
#include <algorithm>

#include "util/config.h"
#include "net/url.h"

namespace tovisk::shell {
namespace {

// The shell's eleven commands, then the framework functions pages may call, by facility.
constexpr std::array<std::string_view, 41> kAllowed = {
    "startup_ready",       "notify_os",          "relaunch_to_update",    "open_app_menu",
    "set_tray_apps",       "runner_enroll",      "runner_stop",           "runner_status",
    "computer_name",       "pick_build_folder",  "reveal_build_folder",
    // Window: the actions pages are given, and every read-only query.
    "window:minimize",     "window:toggle_maximize", "window:start_dragging", "window:close",
    "window:set_title",    "window:title",       "window:scale_factor",   "window:inner_size",
    "window:outer_size",   "window:inner_position", "window:outer_position", "window:is_maximized",
    "window:is_minimized", "window:is_fullscreen", "window:is_focused",   "window:is_visible",
    // Application.
    "app:name",            "app:version",        "app:identifier",        "app:framework_version",
    // Open at login.
    "autostart:enable",    "autostart:disable",  "autostart:is_enabled",
    // Notifications.
    "notification:is_permission_granted", "notification:request_permission", "notification:notify",
    // Events between the shell's own webviews.
    "event:listen",        "event:unlisten",     "event:emit",            "event:emit_to",
};

// Matches a pattern whose only wildcard is '*', standing for any run of characters.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p, ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') {
    ++p;
  }
  return p == pattern.size();
}

}  // namespace

bool is_allowed_name(std::string_view name) {
  return std::ranges::find(kAllowed, name) != kAllowed.end();
}

bool is_permitted_address(std::string_view page_url) {
  if (page_url.starts_with(kEmbeddedOrigin)) {
    return true;
  }
  if (!glob_match("http://localhost:3000/*", page_url) &&
      !glob_match("http://127.0.0.1:*/*", page_url)) {
    return false;
  }
  // The patterns are about the host. An address such as "http://127.0.0.1:@evil.example/" fits the
  // text pattern while its host is elsewhere, so the parsed host must agree.
  const auto url = net::parse_url(page_url);
  if (!url || url->has_userinfo || url->scheme != "http") {
    return false;
  }
  return url->host == "127.0.0.1" || (url->host == "localhost" && url->port == 3000);
}

bool is_call_allowed(std::string_view name, std::string_view window_label,
                     std::string_view webview_label, std::string_view page_url) {
  const bool labels = window_label == config::kMainWindow || webview_label == config::kAppView ||
                      webview_label == config::kSplashView;
  return labels && is_allowed_name(name) && is_permitted_address(page_url);
}

}  // namespace tovisk::shell
