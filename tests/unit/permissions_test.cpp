/*
 * Exercises is_call_allowed, the gate that takes a call name, a window label, a webview label and
 * the page address, and says whether that page may make the call. The first test holds a table of
 * single calls whose outcome hinges on one detail each: scheme, host, port, the case of a name, a
 * trailing space, or the labels. The second walks the framework functions pages may call. It
 * expects each to pass from the local web app and from the offline page, yet fail from the public
 * https site.
 */
#include <gtest/gtest.h>

#include "shell/permissions.h"

using tovisk::shell::is_call_allowed;

TEST(Permissions, AddressesLabelsAndNames) {
  const struct {
    const char *name, *window, *webview, *url;
    bool allowed;
  } cases[] = {
      {"startup_ready", "main", "app", "http://127.0.0.1:4312/dashboard", true},
      {"computer_name", "main", "app", "http://localhost:3000/chat", true},
      {"window:minimize", "main", "splash", "tovisk-shell://chrome/splash.html", true},
      {"window:close", "main", "offline", "tovisk-shell://chrome/offline.html", true},
      {"startup_ready", "main", "app", "https://tovisk.app/dashboard", false},
      {"startup_ready", "main", "app", "http://localhost:3001/dashboard", false},
      {"startup_ready", "main", "app", "http://localhost/dashboard", false},
      {"startup_ready", "main", "app", "https://127.0.0.1:4312/dashboard", false},
      {"startup_ready", "main", "app", "http://127.0.0.1.evil.example:80/", false},
      {"startup_ready", "main", "app", "http://127.0.0.1:@evil.example/", false},
      {"startup_ready", "main", "app", "about:blank", false},
      {"startup_ready", "main", "app", "", false},
      {"window:maximize", "main", "app", "http://127.0.0.1:4312/", false},
      {"window:hide", "main", "app", "http://127.0.0.1:4312/", false},
      {"fs:read", "main", "app", "http://127.0.0.1:4312/", false},
      {"window:set_size", "main", "app", "http://127.0.0.1:4312/", false},
      {"window:set_focus", "main", "app", "http://127.0.0.1:4312/", false},
      {"window:show", "main", "app", "http://127.0.0.1:4312/", false},
      {"window:set_fullscreen", "main", "app", "http://127.0.0.1:4312/", false},
      {"window:set_title", "main", "app", "https://tovisk.app/", false},
      {"autostart:toggle", "main", "app", "http://127.0.0.1:4312/", false},
      {"autostart:enable", "main", "app", "https://tovisk.app/", false},
      {"notification:cancel", "main", "app", "http://127.0.0.1:4312/", true},
      {"notification:cancel", "main", "app", "https://tovisk.app/", false},
      {"window:set_size", "main", "app", "http://localhost:3000/", false},
      {"window:set_position", "main", "app", "http://127.0.0.1:4312/", false},
      {"window:create", "main", "app", "http://127.0.0.1:4312/", false},
      {"webview:create_webview", "main", "app", "http://127.0.0.1:4312/", false},
      {"menu:new", "main", "app", "http://127.0.0.1:4312/", false},
      {"tray:new", "main", "app", "http://127.0.0.1:4312/", false},
      {"fs:read_file", "main", "app", "http://127.0.0.1:4312/", false},
      {"app:hide", "main", "app", "http://127.0.0.1:4312/", false},
      {"app:set_theme", "main", "app", "http://127.0.0.1:4312/", false},
      {"webview:set_webview_size", "main", "app", "http://127.0.0.1:4312/", false},
      {"notification:notify", "main", "app", "http://localhost:3001/", false},
      {"event:emit_all", "main", "app", "http://127.0.0.1:4312/", false},
      {"event:emit", "main", "offline", "https://tovisk.app/", false},
      {"Window:title", "main", "app", "http://127.0.0.1:4312/", false},
      {"window:title ", "main", "app", "http://127.0.0.1:4312/", false},
      {"startup_ready", "other", "other", "http://127.0.0.1:4312/", false},
      {"startup_ready", "other", "app", "http://127.0.0.1:4312/", true},
  };
  // Each failure prints the call, both labels and the address, so the failing row can be told
  // apart in a table where names repeat.
  for (const auto& c : cases) {
    EXPECT_EQ(is_call_allowed(c.name, c.window, c.webview, c.url), c.allowed)
        << c.name << " " << c.window << "/" << c.webview << " " << c.url;
  }
}

// Every framework function pages may call, each from the web app and from an embedded page.
TEST(Permissions, TheFrameworkFunctionsPagesMayCall) {
  // Names are matched exactly. The first test's Window:title, and window:title with a trailing
  // space, are refused although window:title is listed here.
  const char* names[] = {
      "window:minimize", "window:toggle_maximize", "window:start_dragging", "window:close",
      "window:set_title", "window:title", "window:scale_factor", "window:inner_size",
      "window:outer_size", "window:inner_position", "window:outer_position", "window:is_maximized",
      "window:is_minimized", "window:is_fullscreen", "window:is_focused", "window:is_visible",
      "app:name", "app:version", "app:identifier", "app:framework_version",
      "autostart:enable", "autostart:disable", "autostart:is_enabled",
      "notification:is_permission_granted", "notification:request_permission",
      "notification:notify",
      "event:listen", "event:unlisten", "event:emit", "event:emit_to",
  };
  // The three checks per name pin down that no listed function is allowed by name alone: the same
  // call from the public https site must fail.
  for (const char* name : names) {
    EXPECT_TRUE(is_call_allowed(name, "main", "app", "http://127.0.0.1:4312/chat")) << name;
    EXPECT_TRUE(is_call_allowed(name, "main", "offline", "tovisk-shell://chrome/offline.html")) << name;
    EXPECT_FALSE(is_call_allowed(name, "main", "app", "https://tovisk.app/chat")) << name;
  }
}
