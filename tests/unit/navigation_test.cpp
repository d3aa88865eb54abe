#include "shell/navigation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/signin_paths.h"

using tovisk::shell::claim_tokens_of;
using tovisk::shell::decide_app_navigation;
using tovisk::shell::decide_deep_link;
using tovisk::shell::is_loopback_host;
using tovisk::shell::is_signin_path;
using tovisk::shell::NavAction;
using tovisk::shell::single_scheme_argument;

namespace {

constexpr const char* kLocalBase = "http://127.0.0.1:4000";
constexpr const char* kWebBase = "https://tovisk.app";
const std::string kToken = "0123456789abcdef0123456789ABCDEF";

struct NavCase {
  std::string target;
  NavAction action;
  bool proceed;
  std::string browser_url = {};
};

void expect_decisions(const char* base, const std::vector<NavCase>& cases) {
  for (const auto& c : cases) {
    const auto got = decide_app_navigation(c.target, base);
    EXPECT_EQ(got.action, c.action) << c.target;
    EXPECT_EQ(got.proceed, c.proceed) << c.target;
    EXPECT_EQ(got.browser_url, c.browser_url) << c.target;
    EXPECT_EQ(got.notify.has_value(), c.action == NavAction::Notify) << c.target;
  }
}

}  // namespace

TEST(AppNavigation, ShellAddressesRunTheirActionAndAreCancelled) {
  const std::vector<NavCase> local = {
      {"tovisk://update/relaunch", NavAction::Relaunch, false},
      {"tovisk://menu", NavAction::Menu, false},
      {"tovisk://notify?title=Hi", NavAction::Notify, false},
      {"tovisk://offline/down", NavAction::OfflineDown, false},
      {"tovisk://offline/retry", NavAction::OfflineRetry, false},
      {"tovisk://splash/ready", NavAction::SplashReady, false},
      // Scheme and path compare without case, the host exactly.
      {"TOVISK://update/relaunch", NavAction::Relaunch, false},
      {"tovisk://update/RELAUNCH", NavAction::Relaunch, false},
      {"tovisk://UPDATE/relaunch", NavAction::None, false},
      {"tovisk://Menu", NavAction::None, false},
      {"tovisk://splash/Ready", NavAction::SplashReady, false},
      // Query and fragment never matter; for menu and notify neither does the path.
      {"tovisk://update/relaunch?now=1#x", NavAction::Relaunch, false},
      {"tovisk://menu/anything?x=1", NavAction::Menu, false},
      {"tovisk://notify/any/path", NavAction::Notify, false},
      {"tovisk://offline/down/", NavAction::None, false},
      {"tovisk://offline", NavAction::None, false},
      {"tovisk://update/relaunch/", NavAction::None, false},
      {"tovisk://update", NavAction::None, false},
      {"tovisk://splash", NavAction::None, false},
      // Unknown shell addresses, including token-bearing ones, do nothing here.
      {"tovisk://auth?token=" + kToken, NavAction::None, false},
      {"tovisk://open", NavAction::None, false},
      {"tovisk:", NavAction::None, false},
  };
  expect_decisions(kLocalBase, local);
}

TEST(AppNavigation, NotifyCarriesTheNotificationFromTheQuery) {
  const auto got = decide_app_navigation(
      "tovisk://notify?title=%20%20&body=&kind=oauth&path=/jobs/j1&force=1", kLocalBase);
  ASSERT_TRUE(got.notify);
  EXPECT_EQ(got.notify->title, "Tovisk");
  EXPECT_EQ(got.notify->body, "Your answer is ready.");
  EXPECT_FALSE(got.notify->reply);
  EXPECT_EQ(got.notify->route, "/jobs/j1");
  EXPECT_TRUE(got.notify->force);
  // A notify address the URL parser refuses is no notify address; it is simply cancelled.
  const auto stray = decide_app_navigation("tovisk://notify?title=100%", kLocalBase);
  EXPECT_EQ(stray.action, NavAction::None);
  EXPECT_FALSE(stray.proceed);
}

TEST(AppNavigation, OpenAddressHandsOnlySigninAddressesToTheBrowser) {
  const std::string google = "https://tovisk.app/auth/desktop-google?port=5";
  const std::vector<NavCase> local = {
      {"tovisk://open?url=https%3A%2F%2Ftovisk.app%2Fauth%2Fdesktop-google%3Fport%3D5",
       NavAction::OpenInBrowser, false, google},
      {"tovisk://open/any/path?url=http://127.0.0.1:9/auth/desktop-oauth/",
       NavAction::OpenInBrowser, false, "http://127.0.0.1:9/auth/desktop-oauth/"},
      {"tovisk://open?url=" + google + "&url=https://evil.example/auth/desktop-oauth",
       NavAction::OpenInBrowser, false, "https://tovisk.app/auth/desktop-google?port=5"},
      // Not a sign-in path: nothing happens at all.
      {"tovisk://open?url=https://tovisk.app/settings", NavAction::None, false},
      // Only the first `url` counts.
      {"tovisk://open?url=https://tovisk.app/settings&url=" + google, NavAction::None, false},
      // Only http and https addresses are opened.
      {"tovisk://open?url=file:///etc/auth/desktop-google", NavAction::None, false},
      {"tovisk://open?url=javascript:alert(1)//auth/desktop-google", NavAction::None, false},
      {"tovisk://open?url=tovisk://x/auth/desktop-google", NavAction::None, false},
      {"tovisk://open?url=%2Fauth%2Fdesktop-google", NavAction::None, false},
      {"tovisk://open?url=https:///auth/desktop-google", NavAction::None, false},
      {"tovisk://open", NavAction::None, false},
      {"tovisk://OPEN?url=" + google, NavAction::None, false},
      // An `open` address that rule 7 does not take is not a web address, so a sign-in path of
      // its own does not send it to the browser either.
      {"tovisk://open/auth/desktop-google?url=https://tovisk.app/settings", NavAction::None,
       false},
      {"file:///auth/desktop-google", NavAction::None, false},
  };
  expect_decisions(kLocalBase, local);
}

TEST(AppNavigation, SigninPathsOpenTheBrowserAndProceedOnlyOnTheBaseOrigin) {
  const std::vector<NavCase> local = {
      {"http://127.0.0.1:4000/auth/desktop-google", NavAction::OpenInBrowser, true,
       "http://127.0.0.1:4000/auth/desktop-google"},
      {"http://127.0.0.1:4000/auth/desktop-oauth/?p=1", NavAction::OpenInBrowser, true,
       "http://127.0.0.1:4000/auth/desktop-oauth/?p=1"},
      {"https://tovisk.app/auth/desktop-google/", NavAction::OpenInBrowser, false,
       "https://tovisk.app/auth/desktop-google/"},
      {"https://tovisk.app/v2/auth/desktop-oauth", NavAction::OpenInBrowser, false,
       "https://tovisk.app/v2/auth/desktop-oauth"},
      // A sign-in path on another loopback origin still opens the browser: rule 8 comes first.
      {"http://localhost:4000/auth/desktop-google", NavAction::OpenInBrowser, false,
       "http://localhost:4000/auth/desktop-google"},
      // Near misses are ordinary navigations.
      {"http://127.0.0.1:4000/auth/desktop-google/extra", NavAction::None, true},
      {"http://127.0.0.1:4000/auth/Desktop-Google", NavAction::None, true},
      {"http://127.0.0.1:4000/xauth/desktop-google", NavAction::None, true},
      {"https://tovisk.app/auth/desktop-github", NavAction::OpenInBrowser, false,
       "https://tovisk.app/auth/desktop-github"},
  };
  expect_decisions(kLocalBase, local);
  const std::vector<NavCase> web = {
      {"https://tovisk.app/auth/desktop-google", NavAction::OpenInBrowser, true,
       "https://tovisk.app/auth/desktop-google"},
      {"https://TOVISK.app:443/auth/desktop-google", NavAction::OpenInBrowser, true,
       "https://TOVISK.app:443/auth/desktop-google"},
      {"http://tovisk.app/auth/desktop-google", NavAction::OpenInBrowser, false,
       "http://tovisk.app/auth/desktop-google"},
  };
  expect_decisions(kWebBase, web);
}

TEST(AppNavigation, BaseOriginProceedsOtherWebAddressesGoToTheBrowser) {
  const std::vector<NavCase> local = {
      {"http://127.0.0.1:4000/dashboard", NavAction::None, true},
      {"http://127.0.0.1:4000", NavAction::None, true},
      {"http://127.0.0.1:4000/chat?x=1#y", NavAction::None, true},
      {"https://docs.example/guide", NavAction::OpenInBrowser, false, "https://docs.example/guide"},
      {"https://tovisk.app/pricing", NavAction::OpenInBrowser, false, "https://tovisk.app/pricing"},
      {"http://192.168.1.10:4000/", NavAction::OpenInBrowser, false, "http://192.168.1.10:4000/"},
  };
  expect_decisions(kLocalBase, local);
  const std::vector<NavCase> web = {
      {"https://tovisk.app/dashboard", NavAction::None, true},
      {"https://tovisk.app:443/", NavAction::None, true},
      {"HTTPS://Tovisk.App/chat", NavAction::None, true},
      {"http://tovisk.app/chat", NavAction::OpenInBrowser, false, "http://tovisk.app/chat"},
      {"https://tovisk.app:8443/", NavAction::OpenInBrowser, false, "https://tovisk.app:8443/"},
      {"https://evil.tovisk.app.example/", NavAction::OpenInBrowser, false,
       "https://evil.tovisk.app.example/"},
  };
  expect_decisions(kWebBase, web);
}

TEST(AppNavigation, OtherLoopbackOriginsAreCancelledSilentlyHoweverTheyAreWritten) {
  const char* loopback[] = {
      "http://localhost:4000/dashboard",  // the same server, written differently
      "http://LOCALHOST:4000/",          "http://localhost.:4000/",
      "http://127.0.0.1:4001/",          "http://127.0.0.1/",
      "https://127.0.0.1:4000/",         "http://[::1]:4000/",
      "http://[0:0:0:0:0:0:0:1]:4000/",  "http://127.1:4000/",
      "http://0x7f.0.0.1:4000/",         "http://0177.0.0.1:4000/",
      "http://2130706433:4000/",         "http://127.0.0.1.:4000/",
      "http://%31%32%37.0.0.1:4000/",    "http://user:pass@localhost:3000/",
  };
  for (const char* target : loopback) {
    const auto got = decide_app_navigation(target, kLocalBase);
    EXPECT_EQ(got.action, NavAction::None) << target;
    EXPECT_FALSE(got.proceed) << target;
    EXPECT_TRUE(got.browser_url.empty()) << target;
  }
  // With the hosted service as the base every loopback address is another origin.
  EXPECT_EQ(decide_app_navigation("http://127.0.0.1:4000/", kWebBase).action, NavAction::None);
  EXPECT_FALSE(decide_app_navigation("http://127.0.0.1:4000/", kWebBase).proceed);
  // Hosts that only look like loopback are ordinary sites.
  EXPECT_EQ(decide_app_navigation("http://127.0.0.2/", kLocalBase).action,
            NavAction::OpenInBrowser);
  EXPECT_EQ(decide_app_navigation("http://localhost.evil.example/", kLocalBase).action,
            NavAction::OpenInBrowser);
}

TEST(AppNavigation, HostsThatBeginLikeAnIPv4AddressAreNeverMistakenForIt) {
  // Boost.URL 1.81 reads these as host 127.0.0.1 followed by a path; such addresses are refused,
  // so they neither pass as the base origin nor reach the browser.
  const char* misread[] = {
      "http://127.0.0.1.evil.example:4000/",
      "http://127.0.0.1x:4000/dashboard",
      "http://127.0.0.1.evil.example/auth/desktop-google",
  };
  for (const char* target : misread) {
    const auto got = decide_app_navigation(target, kLocalBase);
    EXPECT_EQ(got.action, NavAction::None) << target;
    EXPECT_FALSE(got.proceed) << target;
  }
}

TEST(AppNavigation, EverythingElseIsCancelled) {
  const char* others[] = {
      "file:///etc/passwd",
      "javascript:alert(1)",
      "data:text/html,<b>x</b>",
      "about:blank",
      "mailto:someone@example.com",
      "ws://127.0.0.1:4000/",
      "ftp://tovisk.app/",
      "tovisk://unknown/path",
      "not an address",
      "",
      "http://",
      "https://tovisk.app\\@127.0.0.1:4000/",
  };
  for (const char* target : others) {
    const auto got = decide_app_navigation(target, kLocalBase);
    EXPECT_EQ(got.action, NavAction::None) << target;
    EXPECT_FALSE(got.proceed) << target;
  }
}

TEST(SigninPath, MatchesTheTwoEndingsWithTrailingSlashesRemoved) {
  const struct {
    const char* path;
    bool signin;
  } cases[] = {
      {"/auth/desktop-google", true},
      {"/auth/desktop-oauth", true},
      {"/auth/desktop-google/", true},
      {"/auth/desktop-oauth///", true},
      {"/x/y/auth/desktop-oauth", true},
      {"/auth/desktop-google/x", false},
      {"/auth/desktop-googlex", false},
      {"/xauth/desktop-google", false},
      {"auth/desktop-google", false},
      {"/AUTH/desktop-google", false},
      {"/auth/desktop", false},
      {"/auth/desktop-google%2F", false},
      {"", false},
      {"/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_signin_path(c.path), c.signin) << c.path;
}

TEST(LoopbackHost, RecognisesEverySpellingOfThisComputer) {
  const struct {
    const char* host;
    bool loopback;
  } cases[] = {
      {"localhost", true},
      {"127.0.0.1", true},
      {"::1", true},
      {"[::1]", true},
      {"LocalHost", true},
      {"localhost.", true},
      {"[0::1]", true},
      {"0:0:0:0:0:0:0:1", true},
      {"127.1", true},
      {"127.0.1", true},
      {"0x7F000001", true},
      {"017700000001", true},
      {"127.0.0.1.", true},
      {"%6cocalhost", true},
      {"127.0.0.2", false},
      {"127.0.0.1.1", false},
      {"localhost.localdomain", false},
      {"[::2]", false},
      {"[::ffff:127.0.0.1]", false},
      {"0.0.0.0", false},
      {"", false},
      {"256.0.0.1", false},
      {"127.0.0.0x1g", false},
      {"4294967296", false},
      {"99999999999999999999", false},
      {"[::1", false},
      {"localhost..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
}

TEST(DeepLink, RunsTheShellActionsElseClaimsElseIgnores) {
  const struct {
    std::string url;
    NavAction action;
    std::string token = {};
  } cases[] = {
      {"tovisk://update/relaunch", NavAction::Relaunch},
      {"tovisk://update/Relaunch?x=1", NavAction::Relaunch},
      {"tovisk://notify?title=Hi", NavAction::Notify},
      {"tovisk://notify/x", NavAction::Notify},
      {"tovisk://splash/ready", NavAction::SplashReady},
      {"tovisk://auth?token=" + kToken, NavAction::Claim, kToken},
      {"tovisk://signin/done?token=" + kToken + "&token=ffff", NavAction::Claim, kToken},
      // Shell actions win over a token the same address carries.
      {"tovisk://update/relaunch?token=" + kToken, NavAction::Relaunch},
      {"tovisk://notify?token=" + kToken, NavAction::Notify},
      // Page-only addresses and unknown ones do nothing from outside, unless they carry a token.
      {"tovisk://menu", NavAction::None},
      {"tovisk://offline/down", NavAction::None},
      {"tovisk://offline/retry", NavAction::None},
      {"tovisk://open?url=https://tovisk.app/auth/desktop-google", NavAction::None},
      {"tovisk://menu?token=" + kToken, NavAction::Claim, kToken},
      {"tovisk://UPDATE/relaunch", NavAction::None},
      {"tovisk://auth?token=" + kToken.substr(1), NavAction::None},
      {"tovisk://auth?token=bad&token=" + kToken, NavAction::None},
      {"https://tovisk.app/", NavAction::None},
      {"", NavAction::None},
      {"tovisk://notify?title=%zz", NavAction::None},
  };
  for (const auto& c : cases) {
    const auto got = decide_deep_link(c.url);
    EXPECT_EQ(got.action, c.action) << c.url;
    EXPECT_EQ(got.token, c.token) << c.url;
    EXPECT_EQ(got.notify.has_value(), c.action == NavAction::Notify) << c.url;
  }
  const auto notify = decide_deep_link("tovisk://notify?title=+Done+&path=/apps/a1");
  ASSERT_TRUE(notify.notify);
  EXPECT_EQ(notify.notify->title, "Done");
  EXPECT_EQ(notify.notify->route, "/apps/a1");
}

TEST(SecondInstance, HandsOverOnlyASingleShellAddress) {
  const std::string link = "tovisk://auth?token=" + kToken;
  const struct {
    std::vector<std::string> argv;
    std::optional<std::string> link;
  } cases[] = {
      {{"/usr/bin/tovisk", link}, link},
      {{"/usr/bin/tovisk", "TOVISK://menu"}, "TOVISK://menu"},
      {{"/usr/bin/tovisk"}, std::nullopt},
      {{}, std::nullopt},
      {{"/usr/bin/tovisk", link, link}, std::nullopt},
      {{"/usr/bin/tovisk", "--flag", link}, std::nullopt},
      {{"/usr/bin/tovisk", "https://tovisk.app/ok?token=" + kToken}, std::nullopt},
      {{"/usr/bin/tovisk", "toviskx://auth"}, std::nullopt},
      {{"/usr/bin/tovisk", ""}, std::nullopt},
      {{link}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(single_scheme_argument(c.argv), c.link) << c.argv.size();
  }
}

TEST(SecondInstance, ClaimsEveryTokenBearingArgumentInOrder) {
  const std::string other = "ffffffffffffffffffffffffffffffff";
  EXPECT_EQ(claim_tokens_of({}), std::vector<std::string>{});
  EXPECT_EQ(claim_tokens_of({"--new-window", "tovisk://auth?token=" + kToken,
                             "tovisk://auth?token=short", "http://127.0.0.1:9/ok?token=" + other,
                             "https://tovisk.app/dashboard?token=" + kToken, "not a url"}),
            (std::vector<std::string>{kToken, other}));
  // The same link twice is two claims; whether to redeem twice is the claim's decision.
  EXPECT_EQ(claim_tokens_of({"tovisk://a?token=" + kToken, "tovisk://b?token=" + kToken}),
            (std::vector<std::string>{kToken, kToken}));
}
