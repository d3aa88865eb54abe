// The tray menu and its items, the notification rules, the reply indicator's images and the
// window's close-to-tray handling, driven through recording fakes and a fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <filesystem>
#include <fstream>

#include "shell/background.h"
#include "shell/notifications.h"
#include "shell/reply_indicator.h"
#include "shell/tray.h"
#include "support/fake_desktop.h"
#include "support/fake_login_item.h"
#include "support/temp_dir.h"

namespace tovisk {
namespace {

using platform::RgbaImage;
using testing::FakeLoginItem;
using platform::TrayMenuItem;
using Kind = TrayMenuItem::Kind;
using namespace std::chrono_literals;

// Keeps everything the tray is told, so the tests can read the menu, tooltips and icons back; host
// decides what has_host reports.
class FakeTray final : public platform::Tray {
 public:
  void set_menu(const std::vector<TrayMenuItem>& items) override {
    menu = items;
    ++menus_set;
  }
  // Updates the stored menu in place, for every item with that id, so the check state can be read
  // after a toggle.
  void set_checked(std::string_view id, bool checked) override {
    for (auto& item : menu) {
      if (item.id == id) item.checked = checked;
    }
  }
  void set_tooltip(std::string_view text) override { tooltips.emplace_back(text); }
  void set_icon(const RgbaImage& image) override { icons.push_back(image); }
  bool has_host() const override { return host; }

  bool host = true;
  std::vector<TrayMenuItem> menu;
  int menus_set = 0;
  std::vector<std::string> tooltips;
  std::vector<RgbaImage> icons;
};

// A failing notifier records nothing and returns the error; a working one keeps the activation
// callback so a test can trigger it later.
class FakeNotifier final : public platform::Notifier {
 public:
  struct Shown {
    std::string title;
    std::string body;
    std::function<void()> activate;
  };
  std::expected<void, std::string> show(std::string_view title, std::string_view body,
                                        std::function<void()> on_activate) override {
    if (fail) return std::unexpected("service gone");
    shown.push_back({std::string(title), std::string(body), std::move(on_activate)});
    return {};
  }
  std::vector<Shown> shown;
  bool fail = false;
};

// Every byte is 50, so every untouched pixel equals kKept; for example, 16 × 16 gives 1024 bytes.
RgbaImage solid(int w, int h) {
  return {w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w * h * 4), 50)};
}

// Pixels are stored row by row, four bytes each, so (15, 5) in a 16-wide image starts at (5 × 16 +
// 15) × 4 = 380.
std::array<std::uint8_t, 4> pixel(const RgbaImage& image, int x, int y) {
  const auto at = static_cast<std::size_t>((y * image.width + x) * 4);
  return {image.rgba[at], image.rgba[at + 1], image.rgba[at + 2], image.rgba[at + 3]};
}

constexpr std::array<std::uint8_t, 4> kRed = {232, 17, 35, 255};
constexpr std::array<std::uint8_t, 4> kWhite = {255, 255, 255, 255};
// The value of a pixel that solid produced and the dot left alone.
constexpr std::array<std::uint8_t, 4> kKept = {50, 50, 50, 50};

// --- Images -------------------------------------------------------------------------------------

TEST(ReplyImages, DotCoversTheTopRightCornerAsTheFormulaSays) {
  // Counts computed independently from r = max(0.22 min(W, H), 4), centre (W - r - 1, r + 1).
  struct Case {
    int w, h;
    int red, white;
  };
  // For 16 × 16 the radius is max(0.22 × 16, 4) = 4 and the centre is (16 - 4 - 1, 4 + 1) = (11,
  // 5).
  for (const Case c : {Case{128, 128, 2490, 216}, Case{16, 16, 49, 37}, Case{22, 22, 71, 39},
                       Case{40, 20, 58, 35}, Case{8, 8, 42, 16}}) {
    const RgbaImage out = shell::with_reply_dot(solid(c.w, c.h));
    int red = 0, white = 0, kept = 0;
    for (int y = 0; y < c.h; ++y) {
      for (int x = 0; x < c.w; ++x) {
        const auto p = pixel(out, x, y);
        red += p == kRed;
        white += p == kWhite;
        kept += p == kKept;
      }
    }
    EXPECT_EQ(red, c.red) << c.w << "x" << c.h;
    EXPECT_EQ(white, c.white) << c.w << "x" << c.h;
    // Every pixel is red, white or unchanged, so the dot never blends colours or writes any other
    // value.
    EXPECT_EQ(red + white + kept, c.w * c.h);
  }
  // Boundaries of the 16 x 16 case (r = 4, centre (11, 5)): d² = 16 is red, 25 is rim, 36 is not.
  const RgbaImage small = shell::with_reply_dot(solid(16, 16));
  // (15, 5) is 4 to the right of the centre: d² = 16, the edge of the red fill.
  EXPECT_EQ(pixel(small, 15, 5), kRed);
  // (11, 0) is 5 above the centre: d² = 25, which lies on the white rim.
  EXPECT_EQ(pixel(small, 11, 0), kWhite);
  EXPECT_EQ(pixel(small, 6, 5), kWhite);
  // (5, 5) is 6 to the left: d² = 36, outside the rim, so the base pixel stays.
  EXPECT_EQ(pixel(small, 5, 5), kKept);
  EXPECT_EQ(pixel(small, 0, 15), kKept);
}

TEST(ReplyImages, OverlayIsARedDiscOnTransparency) {
  const RgbaImage overlay = shell::reply_overlay_image();
  ASSERT_EQ(overlay.width, 16);
  ASSERT_EQ(overlay.height, 16);
  int red = 0;
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      const auto p = pixel(overlay, x, y);
      // The centre lies between pixels at (7.5, 7.5), so the disc is symmetric on a grid of even
      // size, with a squared radius of 36.
      const double d2 = (x - 7.5) * (x - 7.5) + (y - 7.5) * (y - 7.5);
      EXPECT_EQ(p, d2 <= 36 ? kRed : (std::array<std::uint8_t, 4>{0, 0, 0, 0})) << x << "," << y;
      red += p == kRed;
    }
  }
  // The 112 red pixels are those whose squared distance from (7.5, 7.5) is at most 36; every other
  // pixel is fully transparent.
  EXPECT_EQ(red, 112);
}

// --- Tray ---------------------------------------------------------------------------------------

std::vector<std::string> ids_of(const std::vector<TrayMenuItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.kind == Kind::Separator ? "-" : item.id);
  return out;
}

TEST(TrayMenu, FixedItemsAroundTheAppsInOrder) {
  // With no apps the menu has the seven fixed items, and the false argument leaves Open at Login
  // unchecked.
  const auto empty = shell::tray_menu_items({}, false);
  EXPECT_EQ(ids_of(empty), (std::vector<std::string>{"tray-open", "tray-new-chat", "-",
                                                     "tray-stop-build", "tray-open-at-login", "-",
                                                     "tray-quit"}));
  EXPECT_EQ(empty[0].label, "Open Tovisk");
  EXPECT_EQ(empty[1].label, "New Chat");
  EXPECT_EQ(empty[3].label, "Stop build");
  EXPECT_EQ(empty[4].label, "Open at Login");
  EXPECT_EQ(empty[4].kind, Kind::Check);
  EXPECT_FALSE(empty[4].checked);
  EXPECT_EQ(empty[6].label, "Quit Tovisk");

  // Duplicate ids are not merged: each app gets its own "tray-app:" item, and the app block sits
  // between two separators, which moves Open at Login to index 7.
  const auto with_apps = shell::tray_menu_items({{"a1", "First"}, {"a1", "Same id"}}, true);
  EXPECT_EQ(ids_of(with_apps),
            (std::vector<std::string>{"tray-open", "tray-new-chat", "-", "tray-app:a1", "tray-app:a1",
                                      "-", "tray-stop-build", "tray-open-at-login", "-", "tray-quit"}));
  EXPECT_EQ(with_apps[3].label, "First");
  EXPECT_EQ(with_apps[4].label, "Same id");
  EXPECT_TRUE(with_apps[7].checked);
}

TEST(TrayMenu, AppsWithBadIdsAreSkippedAndAtMostTwelveKept) {
  std::vector<shell::TrayApp> apps = {{"my app", "space"},
                                      {"", "empty"},
                                      {std::string(129, 'a'), "too long"},
                                      {"caf\xc3\xa9", "not ASCII"},
                                      {"a/b", "slash"},
                                      {std::string(128, 'b'), "longest"}};
  for (int i = 0; i < 20; ++i) apps.push_back({"app-" + std::to_string(i), "App " + std::to_string(i)});
  // Of the six hand-made ids only the 128-character one passes; the space, empty, 129-character,
  // non-ASCII and slash ids are dropped, and the first twelve accepted entries are kept, so app-11
  // onwards are cut.
  const auto kept = shell::accept_tray_apps(apps);
  ASSERT_EQ(kept.size(), 12U);
  EXPECT_EQ(kept[0].id, std::string(128, 'b'));
  EXPECT_EQ(kept[1].id, "app-0");
  EXPECT_EQ(kept[11].id, "app-10");
  // Letters, digits, the dash and the underscore are all accepted characters.
  EXPECT_TRUE(shell::is_accepted_tray_app_id("Az09-_"));
}

// Members are built in declaration order, and each of login_items and controller takes references
// to the members above it, so that order must not change.
struct TrayRig {
  FakeTray tray;
  FakeLoginItem login;
  shell::LoginItems login_items{login};
  std::vector<std::string> done;
  shell::TrayController controller{
      tray, login_items,
      shell::TrayActions{
          .show_main_window = [this] { done.push_back("show"); },
          .new_chat = [this] { done.push_back("new-chat"); },
          .open_route = [this](std::string_view r) { done.push_back("route " + std::string(r)); },
          .stop_builds = [this] { done.push_back("stop"); },
          .quit = [this] { done.push_back("quit"); },
      }};
};

TEST(TrayMenu, ItemsDoWhatTheySay) {
  TrayRig rig;
  rig.controller.build_menu();
  for (const char* id : {"tray-open", "tray-new-chat", "tray-app:sales-2", "tray-stop-build",
                         "tray-quit", "tray-unknown", "tray-app:"}) {
    // The unknown id records nothing, while "tray-app:" with an empty id still opens /apps/.
    rig.controller.on_menu_item(id);
  }
  rig.controller.on_activate();
  // Opening, a new chat and an app each show the window first; stop and quit do not, and
  // activating the tray icon shows it again.
  EXPECT_EQ(rig.done, (std::vector<std::string>{"show", "show", "new-chat", "show", "route /apps/sales-2",
                                                "stop", "quit", "show", "route /apps/", "show"}));
}

TEST(TrayMenu, SetTrayAppsRebuildsTheMenuAndAnEmptyListDropsTheSeparator) {
  TrayRig rig;
  rig.controller.build_menu();
  // "bad id" holds a space and is dropped, so only x is added.
  rig.controller.set_tray_apps({{"x", "X"}, {"bad id", "no"}});
  EXPECT_EQ(ids_of(rig.tray.menu)[3], "tray-app:x");
  // Seven fixed items plus one app and its separator make nine.
  EXPECT_EQ(rig.tray.menu.size(), 9U);
  rig.controller.set_tray_apps({});
  EXPECT_EQ(rig.tray.menu.size(), 7U);
  // Three menus were set: one by build_menu and one by each set_tray_apps call.
  EXPECT_EQ(rig.tray.menus_set, 3);
}

TEST(TrayMenu, OpenAtLoginTogglesAndEveryCheckItemFollows) {
  TrayRig rig;
  rig.controller.build_menu();
  bool menu_check = false;
  // A second observer, registered beside the menu's own, receives every change of state.
  rig.login_items.track("menu", [&](bool on) { menu_check = on; });
  rig.controller.on_menu_item("tray-open-at-login");
  EXPECT_TRUE(rig.login.on);
  EXPECT_TRUE(rig.tray.menu[4].checked);
  EXPECT_TRUE(menu_check);
  // A rebuilt menu replaces its own registration and starts from the state on disk.
  rig.controller.set_tray_apps({});
  EXPECT_TRUE(rig.tray.menu[4].checked);
  rig.controller.on_menu_item("tray-open-at-login");
  EXPECT_FALSE(rig.login.on);
  EXPECT_FALSE(rig.tray.menu[4].checked);
  EXPECT_FALSE(menu_check);
  // When the state cannot be read back, the requested state is shown.
  rig.login.unreadable = true;
  rig.controller.on_menu_item("tray-open-at-login");
  // The fake's unreadable flag stops the state being read back, yet the observer still gets true,
  // the requested state.
  EXPECT_TRUE(rig.login.on);
  EXPECT_TRUE(menu_check);
}

// --- Notifications and the reply indicator ---------------------------------------------------------

struct NotifyRig {
  testing::FakeDesktop desktop;
  FakeTray tray;
  FakeNotifier notifier;
  testing::FakeClock clock;
  std::atomic<bool> focused{false};
  std::vector<std::string> routes;
  shell::ReplyIndicator indicator{desktop, tray, solid(16, 16)};
  shell::Notifications notifications{shell::NotificationDeps{
      .desktop = desktop,
      .notifier = notifier,
      .clock = clock,
      .indicator = indicator,
      .window_focused = focused,
      .open_route = [this](std::string_view r) { routes.emplace_back(r); },
  }};

  // Replies carry true in the third field and may carry a route and force; oauth() sends false
  // there, and the tests below show only replies light the indicator.
  void reply(bool force = false, std::optional<std::string> route = std::nullopt) {
    notifications.notify({"Done", "Your answer is ready.", true, std::move(route), force});
  }
  void oauth() { notifications.notify({"Signed in", "b", false, std::nullopt, false}); }
  // Sets both the shared flag and the fake desktop's own answer, since the rules check both.
  void focus(bool on) {
    focused = on;
    desktop.focus = on;
  }
};

TEST(Notify, ReplyWhileTheWindowHasFocusShowsNothing) {
  NotifyRig rig;
  rig.focus(true);
  rig.reply();
  EXPECT_TRUE(rig.notifier.shown.empty());
  // With the window focused the reply is dropped entirely: no toast and no indicator.
  EXPECT_FALSE(rig.indicator.on());
  // The flag alone is not enough: the window must also say it has the focus.
  rig.desktop.focus = false;
  rig.reply();
  EXPECT_EQ(rig.notifier.shown.size(), 1U);
}

TEST(Notify, RepliesInTheBackgroundAreSpacedFourSecondsApart) {
  NotifyRig rig;
  rig.reply();
  rig.clock.advance(3s);
  rig.reply();
  // The second reply came 3 seconds after the first, under the four-second spacing, so only the
  // indicator changed.
  EXPECT_EQ(rig.notifier.shown.size(), 1U);
  EXPECT_TRUE(rig.indicator.on());
  rig.clock.advance(5s);
  rig.reply();
  // At 8 seconds the last toast was 8 seconds earlier, so this one shows.
  EXPECT_EQ(rig.notifier.shown.size(), 2U);
  rig.clock.advance(4s);  // exactly four seconds is enough
  rig.reply();
  EXPECT_EQ(rig.notifier.shown.size(), 3U);
}

TEST(Notify, ForcedAndOauthNotificationsFollowTheirOwnRules) {
  NotifyRig rig;
  rig.focus(true);
  rig.reply(/*force=*/true);
  // A forced reply shows even while the window has the focus, and it still lights the indicator.
  EXPECT_EQ(rig.notifier.shown.size(), 1U);
  EXPECT_TRUE(rig.indicator.on());
  // The forced reply did not move the last-toast time: an unforced one right after still shows.
  rig.focus(false);
  rig.reply();
  EXPECT_EQ(rig.notifier.shown.size(), 2U);

  NotifyRig other;
  other.oauth();
  EXPECT_EQ(other.notifier.shown.size(), 1U);
  // An oauth notification shows a toast but leaves the indicator off.
  EXPECT_FALSE(other.indicator.on());
  other.clock.advance(1s);
  other.reply();  // an ordinary notification counts towards the spacing
  // One second after the oauth toast is inside the spacing, so the reply shows no toast, yet the
  // indicator still comes on.
  EXPECT_EQ(other.notifier.shown.size(), 1U);
  EXPECT_TRUE(other.indicator.on());
}

TEST(Notify, ActivationBringsTheWindowBackOnTheRoute) {
  NotifyRig rig;
  rig.reply(false, "/jobs/42");
  ASSERT_EQ(rig.notifier.shown.size(), 1U);
  EXPECT_EQ(rig.notifier.shown[0].title, "Done");
  // Activating the toast presents the window, opens the reply's route and turns the indicator off.
  rig.notifier.shown[0].activate();
  EXPECT_EQ(rig.desktop.calls.back(), "present_window");
  EXPECT_EQ(rig.routes, std::vector<std::string>{"/jobs/42"});
  EXPECT_FALSE(rig.indicator.on());
}

TEST(Notify, IndicatorChangesTrayAndWindowOnlyOnAChange) {
  NotifyRig rig;
  rig.indicator.set(true);
  // The second set(true) is not a change, so no second icon, tooltip or attention request is
  // recorded.
  rig.indicator.set(true);
  rig.desktop.drain();
  ASSERT_EQ(rig.tray.icons.size(), 1U);
  // The tray icon is the base image with the dot drawn on it, the same as with_reply_dot gives.
  EXPECT_EQ(rig.tray.icons[0], shell::with_reply_dot(solid(16, 16)));
  EXPECT_EQ(rig.tray.tooltips, std::vector<std::string>{"Tovisk — reply waiting"});
  EXPECT_EQ(rig.desktop.attention, std::vector<bool>{true});
  EXPECT_EQ(rig.desktop.attention_overlay, shell::reply_overlay_image());
  rig.indicator.set(false);
  rig.desktop.drain();
  // Turning the indicator off restores the base image and the plain tooltip.
  EXPECT_EQ(rig.tray.icons.back(), solid(16, 16));
  EXPECT_EQ(rig.tray.tooltips.back(), "Tovisk");
  EXPECT_EQ(rig.desktop.attention, (std::vector<bool>{true, false}));
}

TEST(Notify, AFailedNotificationIsLogged) {
  NotifyRig rig;
  rig.notifier.fail = true;
  ::testing::internal::CaptureStderr();
  rig.reply();
  // The error text from show goes to stderr after a fixed prefix, with a newline at the end.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "tovisk notify: service gone\n");
  // A failed toast does not stop the indicator from coming on.
  EXPECT_TRUE(rig.indicator.on());
}

// --- Closing to the tray ------------------------------------------------------------------------

struct BackgroundRig {
  explicit BackgroundRig(std::optional<std::filesystem::path> dir) : data_dir(std::move(dir)) {}
  testing::FakeDesktop desktop;
  FakeTray tray;
  // This indicator has no base image, so these tests only use it as on or off.
  shell::ReplyIndicator indicator{desktop, tray, std::nullopt};
  std::optional<std::filesystem::path> data_dir;
  std::vector<std::string> hints;
  bool hint_fails = false;  // as without a notification service
  int update_checks = 0;
  std::vector<std::string> background_requests;
  shell::BackgroundMode mode{shell::BackgroundDeps{
      .desktop = desktop,
      .indicator = indicator,
      .app_data_dir = [this] { return data_dir; },
      .show_hint = [this](std::string_view t,
                          std::string_view b) -> std::expected<void, std::string> {
        if (hint_fails) return std::unexpected(std::string("no notification service"));
        hints.push_back(std::string(t) + " / " + std::string(b));
        return {};
      },
      .update_check = [this] { ++update_checks; },
      .tray_shown = [this] { return tray.has_host(); },
      .request_background = [this](std::string_view r) { background_requests.emplace_back(r); },
  }};
  // Every close in these tests arrives as a close request, never as a real window close.
  void close() { mode.on_window_event(platform::WindowEvent::CloseRequested); }
};

TEST(Background, FirstCloseHidesAndHintsOnceThenTheMarkerKeepsItQuiet) {
  testing::TempDir tmp;
  const auto dir = tmp.path() / "data" / "com.tovisk.app";
  {
    BackgroundRig rig(dir);
    rig.mode.on_window_event(platform::WindowEvent::FocusGained);
    EXPECT_TRUE(rig.mode.window_focused());
    rig.close();
    // Closing hides the window, which also clears the focused state.
    EXPECT_FALSE(rig.mode.window_focused());
    EXPECT_EQ(rig.desktop.calls, std::vector<std::string>{"hide_window"});
    EXPECT_EQ(rig.hints, std::vector<std::string>{
                             "Still in the tray / Tovisk is running. Open it from the tray, or Quit to exit."});
    rig.close();
    EXPECT_EQ(rig.hints.size(), 1U);
    // No quit code was set, so closing hides the window and never ends the shell.
    EXPECT_FALSE(rig.desktop.quit_code.has_value());
  }
  std::ifstream marker(dir / "close-to-tray-hinted");
  std::string content((std::istreambuf_iterator<char>(marker)), {});
  // The marker file is named after the hint and holds "1"; a new run reading it shows no hint.
  EXPECT_EQ(content, "1");
  BackgroundRig later(dir);
  later.close();
  EXPECT_TRUE(later.hints.empty());
  EXPECT_EQ(later.desktop.calls, std::vector<std::string>{"hide_window"});
}

// Without a tray host the hint says what brings the window back there, and the desktop hears once
// that the shell runs on in the background; with a host, nothing is asked of the portal.
TEST(Background, WithoutATrayHostTheHintSaysToOpenTheAppAgain) {
  BackgroundRig rig(std::nullopt);
  rig.tray.host = false;
  rig.close();
  // Focus coming back between the closes does not bring the hint back.
  rig.mode.on_window_event(platform::WindowEvent::FocusGained);
  rig.close();
  EXPECT_EQ(rig.desktop.calls, (std::vector<std::string>{"hide_window", "hide_window"}));
  EXPECT_EQ(rig.hints, std::vector<std::string>{
                           "Still running / Tovisk keeps running in the background. Open Tovisk "
                           "again to bring its window back."});
  // Two closes without a host still make only one background request, carrying this reason.
  EXPECT_EQ(rig.background_requests,
            std::vector<std::string>{
                "Tovisk keeps your builds and replies going while its window is closed."});

  BackgroundRig hosted(std::nullopt);
  hosted.close();
  // With a tray host, nothing is requested from the portal.
  EXPECT_TRUE(hosted.background_requests.empty());
}

TEST(Background, UnwritableMarkerHintsOncePerRun) {
  testing::TempDir tmp;
  // The application data "folder" lies under a file, so the marker can never be created (root
  // would write through a read-only folder's permission bits).
  const auto blocker = tmp.path() / "blocked";
  std::ofstream(blocker) << "x";
  for (int run = 0; run < 2; ++run) {
    BackgroundRig rig(blocker / "com.tovisk.app");
    rig.close();
    rig.close();
    // The marker cannot be written, so each run shows the hint once more; within a run it is
    // remembered in memory.
    EXPECT_EQ(rig.hints.size(), 1U) << "run " << run;
  }
  BackgroundRig no_folder(std::nullopt);
  no_folder.close();
  no_folder.close();
  // With no data folder at all, the hint is still shown only once in the run.
  EXPECT_EQ(no_folder.hints.size(), 1U);
}

// Uses an error_code so a folder that does not exist gives an empty list instead of an exception;
// sorting makes the comparison independent of directory order.
std::vector<std::string> markers(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}

// These strings are the title and body joined with " / ", as the rigs record them.
const std::string kTrayHint =
    "Still in the tray / Tovisk is running. Open it from the tray, or Quit to exit.";
const std::string kNoTrayHint =
    "Still running / Tovisk keeps running in the background. Open Tovisk again to bring its "
    "window back.";

// A hint the desktop did not show (no notification service) is not remembered: the next close
// shows it, in this run or a later one.
TEST(Background, AHintNobodySawIsNotRemembered) {
  testing::TempDir tmp;
  const auto dir = tmp.path() / "com.tovisk.app";
  {
    BackgroundRig rig(dir);
    rig.hint_fails = true;
    rig.close();
    rig.close();
    EXPECT_TRUE(rig.hints.empty());
    // Neither failed hint left a marker, and the folder itself was not created.
    EXPECT_EQ(markers(dir), std::vector<std::string>{});
    rig.hint_fails = false;
    rig.close();
    rig.close();
    EXPECT_EQ(rig.hints, std::vector<std::string>{kTrayHint});
    EXPECT_EQ(markers(dir), std::vector<std::string>{"close-to-tray-hinted"});
  }
  BackgroundRig failing(dir);
  failing.tray.host = false;
  failing.hint_fails = true;
  failing.close();
  // The failed hint without a tray host added no marker of its own.
  EXPECT_EQ(markers(dir), std::vector<std::string>{"close-to-tray-hinted"});
  BackgroundRig later(dir);
  later.tray.host = false;
  later.close();
  // A later run without a host shows the hint that failed before, since nothing marked it as seen.
  EXPECT_EQ(later.hints, std::vector<std::string>{kNoTrayHint});
}

// Each kind of hint is remembered on its own: one seen with a tray does not stand for the other.
// The one marker earlier versions wrote counts as the tray hint seen.
TEST(Background, EachKindOfHintIsRememberedOnItsOwn) {
  struct Case {
    bool tray_first;
    std::vector<std::string> first;
  };
  for (const Case& c : {Case{true, {kTrayHint}}, Case{false, {kNoTrayHint}}}) {
    SCOPED_TRACE(c.tray_first);
    testing::TempDir tmp;
    const auto dir = tmp.path() / "com.tovisk.app";
    BackgroundRig first(dir);
    first.tray.host = c.tray_first;
    first.close();
    EXPECT_EQ(first.hints, c.first);
    // Switching the host shows the other kind of hint once; the second close of that kind shows
    // nothing more.
    first.tray.host = !c.tray_first;
    first.close();
    first.close();
    // Returning to the first kind shows nothing, since that hint is already remembered.
    first.tray.host = c.tray_first;
    first.close();
    EXPECT_EQ(first.hints.size(), 2U);
    // Each kind has its own marker file, one for the tray and one for the background.
    EXPECT_EQ(markers(dir),
              (std::vector<std::string>{"close-to-background-hinted", "close-to-tray-hinted"}));
    // With both markers present, a new run shows no hint, with a host or without one.
    for (const bool host : {true, false}) {
      BackgroundRig later(dir);
      later.tray.host = host;
      later.close();
      EXPECT_TRUE(later.hints.empty());
    }
  }

  testing::TempDir tmp;
  const auto dir = tmp.path() / "com.tovisk.app";
  std::filesystem::create_directories(dir);
  // Only the tray marker is written by hand, as an older run would have left it.
  std::ofstream(dir / "close-to-tray-hinted") << "1";
  BackgroundRig upgraded(dir);
  upgraded.close();
  EXPECT_TRUE(upgraded.hints.empty());
  upgraded.tray.host = false;
  upgraded.close();
  // The tray marker does not count for the no-tray hint, so this one is shown.
  EXPECT_EQ(upgraded.hints, std::vector<std::string>{kNoTrayHint});
}

TEST(Background, FocusTurnsTheIndicatorOffAndResizesFit) {
  BackgroundRig rig(std::nullopt);
  rig.indicator.set(true);
  rig.mode.on_window_event(platform::WindowEvent::FocusGained);
  // Gaining the focus turns the indicator off and runs exactly one update check.
  EXPECT_FALSE(rig.indicator.on());
  EXPECT_EQ(rig.update_checks, 1);
  rig.mode.on_window_event(platform::WindowEvent::FocusLost);
  EXPECT_FALSE(rig.mode.window_focused());
  rig.mode.on_window_event(platform::WindowEvent::Resized);
  rig.mode.on_window_event(platform::WindowEvent::ScaleChanged);
  // Resized and ScaleChanged each ask the desktop to fit once; focus changes add no call of their
  // own.
  EXPECT_EQ(rig.desktop.calls, (std::vector<std::string>{"fit", "fit"}));
}

}  // namespace
}  // namespace tovisk
