/*
 * Checks how the `app` webview's init script is assembled: the bridge script first, then the
 * optional gate text unchanged, then one statement that sets `webOrigin` only if the bridge object
 * exists. The origin is written as a JSON string, and as an empty string when it cannot be one.
 * The bridge's own text is checked for member order and for its guard against running twice, and
 * the user agent for the sign-in port it carries.
 */
#include <gtest/gtest.h>

#include "shell/bridge.h"

using namespace tovisk::shell;

TEST(InitScript, BridgeThenGateThenWebOrigin) {
  const std::string bridge(desktop_bridge_script());
  const std::string with_gate = compose_init_script(std::string("/*gate*/"), "https://a.example/");
  // The origin keeps its trailing "/" exactly as passed; compare the second call, which has none.
  EXPECT_EQ(with_gate, bridge + "/*gate*/" +
                           "window.__TOVISK_DESKTOP__&&(window.__TOVISK_DESKTOP__.webOrigin="
                           "\"https://a.example/\");");
  const std::string without = compose_init_script(std::nullopt, "https://a.example");
  EXPECT_EQ(without, bridge + "window.__TOVISK_DESKTOP__&&(window.__TOVISK_DESKTOP__.webOrigin="
                              "\"https://a.example\");");
}

TEST(InitScript, WebOriginIsAJsonStringOrEmptyWhenItCannotBeOne) {
  // The quote inside the origin comes out escaped as \", so the origin cannot end the string
  // literal early.
  EXPECT_NE(compose_init_script(std::nullopt, "http://x/\"</script>").find(
                "webOrigin=\"http://x/\\\"</script>\");"),
            std::string::npos);
  // A lone 0xFF byte is not valid UTF-8, so the whole origin becomes "" rather than part of it.
  EXPECT_NE(compose_init_script(std::nullopt, "http://x/\xff").find("webOrigin=\"\");"),
            std::string::npos);
}

TEST(InitScript, BridgeDefinesItsMembersInOrder) {
  const std::string bridge(desktop_bridge_script());
  const char* members[] = {"update:",        "webOrigin:",     "relaunchToUpdate:", "notifyReplyReady:",
                           "notifyOs:",      "startupReady:",  "openAppMenu:",      "setTrayApps:",
                           "enrollRunner:",  "computerName:",  "stopBuild:",        "pickBuildFolder:"};
  std::size_t at = 0;
  for (const char* m : members) {
    const auto found = bridge.find(m, at);
    ASSERT_NE(found, std::string::npos) << m;
    // Each search starts where the previous member was found, so a member that appears only before
    // the one listed ahead of it is reported as missing.
    at = found;
  }
  // The early return when `window.__TOVISK_DESKTOP__` already exists keeps a second run of the
  // script from defining the bridge again.
  EXPECT_TRUE(bridge.starts_with("(function(){\nif(window.__TOVISK_DESKTOP__){return;}"));
}

TEST(UserAgent, CarriesVersionAndSigninPort) {
  EXPECT_EQ(app_user_agent(53117),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/131.0.0.0 Safari/537.36 ToviskDesktop/0.0.15 (loopback 53117; linux)");
}
