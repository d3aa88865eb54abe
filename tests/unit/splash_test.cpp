/*
 * Tests the splash controller against a fake desktop and a fake clock. The fixture adds the app
 * view and an embedded splash cover, then starts the splash timer, so every test begins at clock
 * zero with both views present. Timers fire only when a test advances the clock and drains the
 * desktop. Probes that the controller spawns are held in a vector until run_spawned runs them, and
 * the `reachable` flag decides what they find.
 */
#include <gtest/gtest.h>

#include "shell/splash.h"
#include "support/fake_desktop.h"

using namespace std::chrono_literals;
using namespace tovisk;
using tovisk::testing::FakeClock;
using tovisk::testing::FakeDesktop;

namespace {

// splash is declared last because members are built in declaration order, and its dependencies
// refer to desktop, clock, reachable and spawned.
struct SplashFixture : ::testing::Test {
  FakeDesktop desktop;
  FakeClock clock;
  bool reachable = false;
  std::vector<std::function<void()>> spawned;
  shell::SplashController splash{{.desktop = desktop,
                                  .clock = clock,
                                  .probe = [this](const std::string&) { return reachable; },
                                  .spawn = [this](std::function<void()> t) { spawned.push_back(std::move(t)); },
                                  .api_base = [] { return std::string("http://127.0.0.1:9/_api"); }}};

  void SetUp() override {
    platform::WebviewSpec app;
    app.label = "app";
    app.url = "http://127.0.0.1:9/dashboard";
    platform::WebviewSpec cover;
    cover.label = "splash";
    cover.url = "splash.html";
    cover.embedded = true;
    (void)desktop.add_webview(app);
    (void)desktop.add_webview(cover);
    splash.start_splash_timer();
  }
  // The queue is moved out before it runs, so a task that spawns another one adds it to the
  // emptied vector for a later call.
  void run_spawned() {
    auto tasks = std::move(spawned);
    spawned.clear();
    for (auto& t : tasks) t();
    desktop.drain();
  }
  // Counts fade scripts sent to the splash view; a count of 2 would mean the reveal ran twice.
  int fades() const {
    int n = 0;
    for (const auto& [label, script] : desktop.evals) n += (label == "splash" && script == shell::kSplashFadeScript);
    return n;
  }
};

}  // namespace

// Ready at 50 ms still waits for the 150 ms minimum. The reveal fades at 150 ms and removes the
// splash 120 ms later, at 270 ms, when focus goes to the app.
TEST_F(SplashFixture, ReadyEarlyWaitsForTheMinimumThenFadesAndCloses) {
  clock.advance(50ms);
  splash.page_ready();
  EXPECT_TRUE(splash.page_is_ready());
  EXPECT_FALSE(splash.revealed());
  clock.advance(99ms);
  desktop.drain();
  EXPECT_FALSE(splash.revealed());
  clock.advance(1ms);  // 150 ms after the start
  desktop.drain();
  EXPECT_TRUE(splash.revealed());
  EXPECT_EQ(fades(), 1);
  EXPECT_TRUE(desktop.has_webview("splash"));
  clock.advance(119ms);
  desktop.drain();
  EXPECT_TRUE(desktop.has_webview("splash"));
  clock.advance(1ms);
  desktop.drain();
  EXPECT_FALSE(desktop.has_webview("splash"));
  EXPECT_EQ(desktop.focused, "app");
}

// Ready at 2 s is past the minimum, so the reveal happens at once; a second ready call and the 14
// s fail-safe add no fade.
TEST_F(SplashFixture, ReadyLateRevealsAtOnceAndOnlyOnce) {
  clock.advance(2s);
  splash.page_ready();
  EXPECT_TRUE(splash.revealed());
  splash.page_ready();
  clock.advance(20s);  // the fail-safe fires too
  desktop.drain();
  EXPECT_EQ(fades(), 1);
}

TEST_F(SplashFixture, FailSafeRevealsAfterFourteenSeconds) {
  clock.advance(13999ms);
  desktop.drain();
  EXPECT_FALSE(splash.revealed());
  clock.advance(1ms);
  desktop.drain();
  EXPECT_TRUE(splash.revealed());
  EXPECT_FALSE(splash.page_is_ready());
}

// A failed probe before the reveal creates nothing; once the splash is gone, the offline page is
// added once and then hidden or shown again.
TEST_F(SplashFixture, OfflineWaitsForTheSplashThenCreatesItsPageOnce) {
  splash.on_probe_result(false);
  EXPECT_FALSE(splash.offline());  // the splash still shows
  EXPECT_FALSE(desktop.has_webview("offline"));

  clock.advance(2s);
  splash.page_ready();
  clock.advance(1s);
  desktop.drain();
  ASSERT_FALSE(desktop.has_webview("splash"));

  splash.on_probe_result(false);
  splash.on_probe_result(false);
  EXPECT_TRUE(splash.offline());
  EXPECT_EQ(std::count(desktop.calls.begin(), desktop.calls.end(), "add offline"), 1);
  EXPECT_FALSE(desktop.visible("app"));
  EXPECT_TRUE(desktop.visible("offline"));
  EXPECT_EQ(desktop.focused, "offline");

  splash.on_probe_result(true);
  EXPECT_FALSE(splash.offline());
  EXPECT_TRUE(desktop.visible("app"));
  EXPECT_FALSE(desktop.visible("offline"));
  EXPECT_EQ(desktop.focused, "app");

  splash.on_probe_result(false);  // the page is reused
  EXPECT_EQ(std::count(desktop.calls.begin(), desktop.calls.end(), "add offline"), 1);
}

// The offline view's navigation handler allows the shell's own page (true) and consumes retry
// links itself (false), each spawning a probe.
TEST_F(SplashFixture, RetryMarksTheButtonOrReturnsToTheApp) {
  clock.advance(2s);
  splash.page_ready();
  clock.advance(1s);
  desktop.drain();

  // A failed retry while online only marks a page that exists: nothing here.
  splash.start_retry_probe();
  run_spawned();
  EXPECT_FALSE(splash.offline());
  EXPECT_TRUE(desktop.evals.size() == 1);  // only the fade

  splash.on_probe_result(false);
  const auto& offline = desktop.views.at("offline").spec;
  ASSERT_TRUE(offline.on_navigate);
  EXPECT_TRUE(offline.on_navigate("tovisk-shell://chrome/offline.html"));
  EXPECT_FALSE(offline.on_navigate("tovisk://offline/RETRY"));  // path compared without case
  run_spawned();
  EXPECT_EQ(desktop.evals.back(), (std::pair<std::string, std::string>{"offline", std::string(shell::kOfflineFailScript)}));
  EXPECT_TRUE(splash.offline());

  reachable = true;
  EXPECT_FALSE(offline.on_navigate("tovisk://offline/retry"));
  run_spawned();
  EXPECT_FALSE(splash.offline());
  EXPECT_TRUE(desktop.visible("app"));
}

// When the offline view cannot be added, the controller stays online and keeps the app visible.
TEST_F(SplashFixture, OfflinePageThatCannotBeCreatedKeepsTheAppShown) {
  clock.advance(2s);
  splash.page_ready();
  clock.advance(1s);
  desktop.drain();
  desktop.fail_add_webview = true;
  splash.on_probe_result(false);
  EXPECT_FALSE(splash.offline());
  EXPECT_TRUE(desktop.visible("app"));
}
