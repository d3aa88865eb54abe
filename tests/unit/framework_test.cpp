#include <gtest/gtest.h>

#include "shell/framework.h"
#include "support/fake_desktop.h"

using namespace tovisk;
using tovisk::testing::FakeDesktop;

namespace {

std::expected<nlohmann::json, std::string> call(const shell::FrameworkRouter& router,
                                                std::string name, std::string url,
                                                std::string webview = "app") {
  std::expected<nlohmann::json, std::string> out = std::unexpected("unsettled");
  int settled = 0;
  router.handle({.name = std::move(name), .args = nlohmann::json::object(), .window_label = "main",
                 .webview_label = std::move(webview), .page_url = std::move(url)},
                [&](std::expected<nlohmann::json, std::string> r) {
                  out = std::move(r);
                  ++settled;
                });
  EXPECT_EQ(settled, 1);
  return out;
}

}  // namespace

TEST(FrameworkRouter, RefusedCallsNeverReachTheWindowOrACommand) {
  FakeDesktop desktop;
  shell::CommandTable commands;
  int ran = 0;
  commands.add("startup_ready", [&](const platform::Invocation&, platform::Settle s) {
    ++ran;
    s(nlohmann::json(nullptr));
  });
  const shell::FrameworkRouter router(desktop, commands);

  EXPECT_EQ(call(router, "startup_ready", "https://tovisk.app/dashboard"),
            std::unexpected(std::string(shell::kRefusal)));
  EXPECT_FALSE(call(router, "window:minimize", "https://tovisk.app/"));
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(desktop.calls.empty());

  EXPECT_EQ(call(router, "startup_ready", "http://127.0.0.1:8/dashboard"), nlohmann::json(nullptr));
  EXPECT_EQ(ran, 1);
  // An allowed name without a registered command is rejected by the command table.
  EXPECT_FALSE(call(router, "computer_name", "http://127.0.0.1:8/dashboard"));
}

TEST(FrameworkRouter, WindowFunctionsFromTheShellsOwnPages) {
  FakeDesktop desktop;
  shell::CommandTable commands;
  const shell::FrameworkRouter router(desktop, commands);
  const std::string page = "tovisk-shell://chrome/offline.html";
  EXPECT_EQ(call(router, "window:is_maximized", page, "offline"), nlohmann::json(false));
  EXPECT_TRUE(call(router, "window:toggle_maximize", page, "offline"));
  EXPECT_EQ(call(router, "window:is_maximized", page, "offline"), nlohmann::json(true));
  EXPECT_TRUE(call(router, "window:minimize", page, "offline"));
  EXPECT_TRUE(call(router, "window:start_dragging", page, "offline"));
  EXPECT_TRUE(call(router, "window:close", page, "offline"));
  EXPECT_EQ(call(router, "app:version", page, "splash"), nlohmann::json("0.0.15"));
  EXPECT_EQ(desktop.calls, (std::vector<std::string>{"toggle_maximize", "minimize",
                                                     "start_dragging", "request_close"}));
}
