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
      {"startup_ready", "other", "other", "http://127.0.0.1:4312/", false},
      {"startup_ready", "other", "app", "http://127.0.0.1:4312/", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_call_allowed(c.name, c.window, c.webview, c.url), c.allowed)
        << c.name << " " << c.window << "/" << c.webview << " " << c.url;
  }
}
