// The framework functions family by family, through the router as a page reaches them: argument
// checks and results, with every facility they reach recorded.
#include <gtest/gtest.h>

#include <set>

#include "shell/framework.h"
#include "shell/permissions.h"
#include "support/fake_desktop.h"
#include "support/fake_login_item.h"

using namespace tovisk;
using tovisk::testing::FakeDesktop;
using Json = nlohmann::json;
using Outcome = std::expected<Json, std::string>;

namespace {

constexpr const char* kWebApp = "http://127.0.0.1:8/dashboard";

// A tray that only remembers what it was told, so tests can read the result of a page's tray
// calls. It reports a host, so nothing is expected to be skipped for lack of one.
class RecordingTray final : public platform::Tray {
 public:
  std::vector<std::vector<platform::TrayMenuItem>> menus;
  // Label, visibility and left-click changes go here in call order, so a test can compare the
  // exact sequence. Tooltip and icon keep only their last value.
  std::vector<std::string> calls;
  // Starts as the shell's own tooltip, so a test that sees "Syncing" knows the page's call reached
  // the tray.
  std::string tooltip = "Tovisk";
  platform::RgbaImage icon;

  void set_menu(const std::vector<platform::TrayMenuItem>& items) override { menus.push_back(items); }
  void set_checked(std::string_view, bool) override {}
  void set_tooltip(std::string_view text) override { tooltip = text; }
  void set_icon(const platform::RgbaImage& image) override { icon = image; }
  bool has_host() const override { return true; }
  void set_label(std::string_view text) override { calls.push_back("label " + std::string(text)); }
  void set_visible(bool on) override { calls.push_back(on ? "visible" : "hidden"); }
  void set_menu_on_primary_click(bool on) override { calls.push_back(on ? "menu on left" : "activate on left"); }
};

// The menu returned by the Rig's make_menu hook: pop-ups are appended to a vector the Rig owns,
// and check marks are ignored because tests read them from the entries instead.
class RecordingMenu final : public platform::AppMenu {
 public:
  explicit RecordingMenu(std::vector<std::pair<int, int>>& popups) : popups_(popups) {}
  void popup(int x, int y) override { popups_.emplace_back(x, y); }
  void set_checked(std::string_view, bool) override {}

 private:
  // A reference into Rig::popups, so the Rig must outlive every RecordingMenu it hands out.
  std::vector<std::pair<int, int>>& popups_;
};

// Everything the router reaches, as fakes that record. Members are built in declaration order:
// login_items needs login, tray_controller needs tray and login_items, and router comes last so
// desktop and commands already exist when it takes them.
struct Rig {
  FakeDesktop desktop;
  shell::CommandTable commands;
  tovisk::testing::FakeLoginItem login;
  shell::LoginItems login_items{login};
  RecordingTray tray;
  shell::TrayController tray_controller{tray, login_items, {}};
  // One entry per show_notification call, holding the shell-side key, title and body. The
  // notification test indexes into it by order of showing.
  std::vector<std::tuple<std::uint64_t, std::string, std::string>> shown;
  std::vector<std::uint64_t> withdrawn;
  std::vector<platform::MenuEntry> menu_shown;
  // The item handler from the latest make_menu call. Calling it with an entry's id stands in for
  // the user picking that entry.
  platform::MenuItemHandler choose;
  std::vector<std::pair<int, int>> popups;
  int quits = 0;
  // Logical rectangles: HDMI-1 at scale 1 with a work area that starts 32 pixels down, and DP-2 to
  // its right at scale 2. The screens test expects DP-2 reported at 1920×2 = 3840 and 1280×800
  // doubled to 2560×1600.
  std::vector<platform::Monitor> screens = {
      {"HDMI-1", {0, 0, 1920, 1080}, {0, 32, 1920, 1048}, 1.0, true},
      {"DP-2", {1920, 0, 1280, 800}, {1920, 0, 1280, 800}, 2.0, false}};
  // x 2000 is past HDMI-1's 1920 width, so the pointer is on DP-2. At scale 2 the test expects
  // (4000, 200), and the menu pop-up expects (2000−100, 100−50) = (1900, 50) inside the window.
  std::optional<platform::ScreenPoint> cursor = platform::ScreenPoint{2000, 100};
  // 2×1 pixels need 2 × 1 × 4 = 8 bytes, the same shape image:new makes, so both images report the
  // same size.
  platform::RgbaImage decoded{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}};
  shell::FrameworkRouter router{desktop, commands};

  Rig() {
    // The window's inner origin (100, 50) is what a pointer pop-up is measured from. Outer at the
    // same place keeps the window on HDMI-1 until the screens test moves it.
    desktop.state = {.title = "Tovisk", .scale = 1.0, .inner = {100, 50, 1280, 800},
                     .outer = {100, 50, 1280, 800}, .visible = true};
    // The view every call defaults to. Further views such as "splash" are added per test to check
    // what one page can see of another's.
    add_view("app", kWebApp);
    // Each hook writes into a Rig member, so results can be checked and the hooks' inputs changed
    // between calls (screens cleared, cursor reset).
    router.attach({
        .login_items = &login_items,
        .show_notification = [this](std::uint64_t key, std::string_view title,
                                    std::string_view body) -> std::expected<void, std::string> {
          shown.emplace_back(key, title, body);
          // Showing never fails here, so any error a test sees comes from the router's own checks.
          return {};
        },
        .withdraw_notification = [this](std::uint64_t key) { withdrawn.push_back(key); },
        .tray = &tray,
        .tray_controller = &tray_controller,
        .tray_default_icon = platform::RgbaImage{1, 1, {9, 9, 9, 255}},
        .make_menu = [this](const std::vector<platform::MenuEntry>& entries,
                            platform::MenuItemHandler on_item) -> std::unique_ptr<platform::AppMenu> {
          menu_shown = entries;
          choose = std::move(on_item);
          return std::make_unique<RecordingMenu>(popups);
        },
        .quit = [this] { ++quits; },
        .monitors = [this] { return screens; },
        .cursor_position = [this] { return cursor; },
        .prefers_dark = [] { return true; },
        .base_dir = [](std::string_view name) -> std::optional<std::filesystem::path> {
          // Only "home" and "appData" resolve. Any other name yields no folder, which the paths
          // test expects to surface as "no download folder".
          if (name == "home") return "/home/ada";
          if (name == "appData") return "/home/ada/.local/share/com.tovisk.app";
          return std::nullopt;
        },
        .decode_image = [this](std::string_view bytes) -> std::expected<platform::RgbaImage, std::string> {
          // The fake decoder accepts only the exact three bytes P, N, G and returns decoded.
          // Anything else fails with the text the images test looks for.
          if (bytes != "PNG") return std::unexpected("not an image");
          return decoded;
        },
        .bundle_type = std::nullopt,
    });
  }
  void add_view(const std::string& label, const std::string& url) {
    platform::WebviewSpec spec;
    spec.label = label;
    spec.url = url;
    // Assigning by label replaces any earlier view of the same label.
    desktop.views[label] = {spec, true};
  }
  // The call's result; a call that settles later (an image decoded off the main thread) is
  // waited for by running what other threads hand to the main thread.
  Outcome page(const std::string& name, Json args = Json::object(), std::string webview = "app") {
    std::optional<Outcome> out;
    router.handle({.name = name, .args = std::move(args), .window_label = "main",
                   .webview_label = std::move(webview), .page_url = kWebApp},
                  [&](Outcome r) { out = std::move(r); });
    // Only when the callback hasn't run yet: this runs what other threads post to the main thread
    // until out is filled.
    if (!out) desktop.drain_until([&] { return out.has_value(); });
    // If draining stops without a result, the call counts as failed under "unsettled" instead of
    // leaving the test to dereference nothing.
    return out ? std::move(*out) : Outcome(std::unexpected("unsettled"));
  }
  // Returns a call's resource id. On failure the test is already marked failed and 0 comes back,
  // so later steps fail on their own instead of crashing.
  std::uint64_t handle(const std::string& name, Json args = Json::object()) {
    const auto out = page(name, std::move(args));
    EXPECT_TRUE(out) << name << ": " << (out ? "" : out.error());
    if (!out) return 0;
    // Some calls answer with an object carrying "rid" (tray:get_by_id) and others with a bare
    // number (image:new, menu:create_default).
    return out->is_object() ? (*out)["rid"].get<std::uint64_t>() : out->get<std::uint64_t>();
  }
};

struct Case {
  const char* name;
  Json args;
  Outcome expected;
};

// Each case is one call through page on the default view. An expected success is compared whole;
// an expected error only needs its text to appear in the actual message.
void run_cases(Rig& rig, std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    const auto out = rig.page(c.name, c.args);
    if (c.expected) {
      EXPECT_EQ(out, c.expected) << c.name << " " << c.args.dump();
    } else {
      // ASSERT returns from run_cases, so after a call that wrongly succeeds the remaining cases
      // of that list are not run. Dereferencing out is only reached in the failure message, when
      // out holds a value.
      ASSERT_FALSE(out) << c.name << " " << c.args.dump() << " gave " << out->dump();
      // A substring match, so error("inside") passes for any message containing that word.
      EXPECT_NE(out.error().find(c.expected.error()), std::string::npos)
          << c.name << " " << c.args.dump() << ": " << out.error();
    }
  }
}

// Builds the expected-failure half of a Case from a fragment of the message.
Outcome error(const char* text) { return std::unexpected(std::string(text)); }

}  // namespace

// The permission set's functions, facility by facility: exactly these are the table, and each is
// allowed to a permitted page and refused to any other.
TEST(FrameworkTable, IsThePermissionSetAndNothingElse) {
  // The complete list, grouped by facility. Adding or removing a function in the router without
  // updating this set fails the test.
  const std::set<std::string_view> expected = {
      // Application
      "app:version", "app:name", "app:framework_version", "app:identifier", "app:bundle_type",
      "app:register_listener", "app:remove_listener", "app:supports_multiple_windows",
      // Open at login
      "autostart:enable", "autostart:disable", "autostart:is_enabled",
      // Events
      "event:emit", "event:emit_to", "event:listen", "event:unlisten",
      // Images and resources
      "image:new", "image:from_bytes", "image:from_path", "image:rgba", "image:size",
      "resources:close",
      // Menus
      "menu:create_default", "menu:append", "menu:prepend", "menu:insert", "menu:remove",
      "menu:remove_at", "menu:items", "menu:popup", "menu:text", "menu:set_text",
      "menu:is_enabled", "menu:set_enabled", "menu:is_checked", "menu:set_checked",
      "menu:set_accelerator", "menu:set_icon", "menu:set_as_app_menu", "menu:set_as_window_menu",
      "menu:set_as_help_menu_for_nsapp", "menu:set_as_windows_menu_for_nsapp",
      // Notifications
      "notification:is_permission_granted", "notification:request_permission",
      "notification:permission_state", "notification:notify", "notification:show",
      "notification:batch", "notification:cancel", "notification:cancel_all",
      "notification:get_pending", "notification:get_active", "notification:remove_active",
      "notification:create_channel", "notification:delete_channel", "notification:list_channels",
      "notification:register_action_types", "notification:register_listener",
      "notification:remove_listener",
      // Paths
      "path:resolve_directory", "path:resolve", "path:normalize", "path:join", "path:dirname",
      "path:extname", "path:basename", "path:is_absolute",
      // Tray
      "tray:get_by_id", "tray:remove_by_id", "tray:set_icon", "tray:set_icon_as_template",
      "tray:set_icon_with_as_template", "tray:set_menu", "tray:set_show_menu_on_left_click",
      "tray:set_temp_dir_path", "tray:set_title", "tray:set_tooltip", "tray:set_visible",
      // Webviews
      "webview:get_all_webviews", "webview:internal_toggle_devtools", "webview:position",
      "webview:size",
      // Windows: queries, internal toggle maximize, and the five actions
      "window:title", "window:theme", "window:scale_factor", "window:inner_size",
      "window:outer_size", "window:inner_position", "window:outer_position",
      "window:current_monitor", "window:primary_monitor", "window:available_monitors",
      "window:monitor_from_point", "window:cursor_position", "window:is_maximized",
      "window:is_minimized", "window:is_fullscreen", "window:is_focused", "window:is_visible",
      "window:is_decorated", "window:is_resizable", "window:is_closable", "window:is_maximizable",
      "window:is_minimizable", "window:is_enabled", "window:is_always_on_top",
      "window:activity_name", "window:scene_identifier", "window:get_all_windows",
      "window:internal_toggle_maximize", "window:close", "window:minimize",
      "window:start_dragging", "window:toggle_maximize", "window:set_title"};
  const auto names = shell::framework_function_names();
  // Compared as sets, so order doesn't matter and a name listed twice in the router would go
  // unnoticed.
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()), expected);
  for (const auto name : expected) {
    // Same window and webview labels both times; only the page URL differs, so the URL alone
    // decides permission here.
    EXPECT_TRUE(shell::is_call_allowed(name, "main", "app", kWebApp)) << name;
    EXPECT_FALSE(shell::is_call_allowed(name, "main", "app", "https://tovisk.app/")) << name;
  }
}

TEST(FrameworkPaths, ArgumentsAndResults) {
  Rig rig;
  // Joins stay inside the base directory: "../etc/passwd" and "/etc" are refused with "inside".
  // The case-differing "Home" is expected to be an unknown base, while "download" is known but has
  // no folder.
  run_cases(rig, {
      {"path:resolve_directory", {{"directory", "home"}}, Json("/home/ada")},
      {"path:resolve_directory", {{"directory", "appData"}, {"path", "logs/today.txt"}},
       Json("/home/ada/.local/share/com.tovisk.app/logs/today.txt")},
      {"path:resolve_directory", {{"directory", "home"}, {"path", "a/./b//c"}}, Json("/home/ada/a/b/c")},
      {"path:resolve_directory", {{"directory", "home"}, {"path", "../etc/passwd"}}, error("inside")},
      {"path:resolve_directory", {{"directory", "home"}, {"path", "/etc"}}, error("inside")},
      {"path:resolve_directory", {{"directory", "download"}}, error("no download folder")},
      {"path:resolve_directory", {{"directory", "Home"}}, error("unknown base directory")},
      {"path:resolve_directory", {{"directory", 21}}, error("directory must be a string")},
      {"path:resolve_directory", Json::object(), error("missing key directory")},
      {"path:normalize", {{"path", "/foo/bar//baz/asdf/quux/.."}}, Json("/foo/bar/baz/asdf")},
      {"path:normalize", {{"path", "a/../../b/"}}, Json("../b/")},
      {"path:normalize", {{"path", "/.."}}, Json("/")},
      {"path:normalize", {{"path", ""}}, Json(".")},
      {"path:join", {{"paths", {"/foo", "bar", "baz/asdf", "quux", ".."}}}, Json("/foo/bar/baz/asdf")},
      {"path:join", {{"paths", {"", ""}}}, Json(".")},
      {"path:join", {{"paths", {"a", 1}}}, error("paths must be an array of strings")},
      {"path:join", {{"paths", "a"}}, error("paths must be an array of strings")},
      {"path:resolve", {{"paths", {"/x", "y", "../z", "/a", "b/"}}}, Json("/a/b")},
      {"path:dirname", {{"path", "/a/b/c.txt"}}, Json("/a/b")},
      {"path:dirname", {{"path", "/a/b/"}}, Json("/a")},
      {"path:dirname", {{"path", "/a"}}, Json("/")},
      {"path:dirname", {{"path", "file"}}, Json("")},
      {"path:dirname", {{"path", "/"}}, error("parent directory")},
      {"path:extname", {{"path", "/a/b/c.tar.gz"}}, Json("gz")},
      {"path:extname", {{"path", "/a/.bashrc"}}, error("extension")},
      {"path:extname", {{"path", "/a/b"}}, error("extension")},
      {"path:basename", {{"path", "/a/b/c.txt"}}, Json("c.txt")},
      {"path:basename", {{"path", "/a/b/c.txt"}, {"ext", ".txt"}}, Json("c")},
      {"path:basename", {{"path", "/a/b/"}}, Json("b")},
      {"path:basename", {{"path", "/a/.."}}, error("basename")},
      {"path:is_absolute", {{"path", "/a"}}, Json(true)},
      {"path:is_absolute", {{"path", "a/b"}}, Json(false)},
      {"path:is_absolute", {{"path", nullptr}}, error("path must be a string")},
  });
}

TEST(FrameworkScreens, MonitorsCursorThemeAndTheFixedQueries) {
  Rig rig;
  // HDMI-1 at scale 1, so logical and physical numbers match, including the 32-pixel top offset of
  // the work area.
  const Json primary = {{"name", "HDMI-1"}, {"position", {{"x", 0}, {"y", 0}}},
                        {"size", {{"width", 1920}, {"height", 1080}}}, {"scaleFactor", 1.0},
                        {"workArea", {{"position", {{"x", 0}, {"y", 32}}},
                                      {"size", {{"width", 1920}, {"height", 1048}}}}}};
  // DP-2's logical position 1920 doubles to 3840. Its work area equals its whole area, so it
  // doubles the same way.
  const Json doubled = {{"name", "DP-2"}, {"position", {{"x", 3840}, {"y", 0}}},
                        {"size", {{"width", 2560}, {"height", 1600}}}, {"scaleFactor", 2.0},
                        {"workArea", {{"position", {{"x", 3840}, {"y", 0}}},
                                      {"size", {{"width", 2560}, {"height", 1600}}}}}};
  // monitor_from_point takes physical pixels: 3900 falls within 3840 to 6400 on DP-2, and −1 lies
  // left of every monitor, giving null. y = 10.5 shows fractional numbers are accepted.
  run_cases(rig, {
      {"window:theme", Json::object(), Json("dark")},
      {"window:primary_monitor", Json::object(), primary},
      {"window:current_monitor", Json::object(), primary},
      {"window:available_monitors", Json::object(), Json::array({primary, doubled})},
      {"window:monitor_from_point", {{"x", 3900}, {"y", 10.5}}, doubled},
      {"window:monitor_from_point", {{"x", -1}, {"y", 0}}, Json(nullptr)},
      {"window:monitor_from_point", {{"x", "1"}, {"y", 0}}, error("x must be a number")},
      {"window:monitor_from_point", {{"x", 1}}, error("missing key y")},
      // The pointer on the doubled monitor, in physical pixels.
      {"window:cursor_position", Json::object(), Json{{"x", 4000}, {"y", 200}}},
      {"window:is_decorated", Json::object(), Json(false)},
      {"window:is_resizable", Json::object(), Json(true)},
      {"window:is_closable", Json::object(), Json(true)},
      {"window:is_maximizable", Json::object(), Json(true)},
      {"window:is_minimizable", Json::object(), Json(true)},
      {"window:is_enabled", Json::object(), Json(true)},
      {"window:is_always_on_top", Json::object(), Json(false)},
      {"window:activity_name", Json::object(), Json(nullptr)},
      {"window:scene_identifier", Json::object(), Json(nullptr)},
      {"window:get_all_windows", Json::object(), Json::array({"main"})},
  });
  // The window moved onto the second monitor; then no monitor and no pointer at all.
  rig.desktop.state.outer = {2000, 100, 800, 600};
  // The outer rectangle now starts at logical x 2000, past HDMI-1's 1920, so DP-2 is expected as
  // the current monitor.
  EXPECT_EQ(rig.page("window:current_monitor"), doubled);
  rig.screens.clear();
  rig.cursor.reset();
  // With no monitors, the monitor queries answer null or an empty list, while a missing pointer
  // position is expected to be an error.
  EXPECT_EQ(rig.page("window:current_monitor"), Json(nullptr));
  EXPECT_EQ(rig.page("window:primary_monitor"), Json(nullptr));
  EXPECT_EQ(rig.page("window:available_monitors"), Json::array());
  EXPECT_FALSE(rig.page("window:cursor_position"));
  // Answers null and reaches the desktop exactly once. The calls vector shows no other query in
  // this test touched it.
  EXPECT_EQ(rig.page("window:internal_toggle_maximize"), Json(nullptr));
  EXPECT_EQ(rig.desktop.calls, std::vector<std::string>{"toggle_maximize"});
}

TEST(FrameworkWebviews, ListPositionSizeAndDevtools) {
  Rig rig;
  // At scale 1.5 the 1280×800 inner size is expected as 1920×1200 physical, for both views, since
  // each fills the window from (0, 0).
  rig.desktop.state.scale = 1.5;
  rig.add_view("splash", "tovisk-shell://chrome/splash.html");
  run_cases(rig, {
      {"webview:get_all_webviews", Json::object(),
       Json::array({{{"label", "app"}, {"windowLabel", "main"}},
                    {{"label", "splash"}, {"windowLabel", "main"}}})},
      {"webview:position", Json::object(), Json{{"x", 0}, {"y", 0}}},
      {"webview:size", Json::object(), Json{{"width", 1920}, {"height", 1200}}},
      {"webview:size", {{"label", "splash"}}, Json{{"width", 1920}, {"height", 1200}}},
      {"webview:size", {{"label", "offline"}}, error("webview not found: offline")},
      {"webview:position", {{"label", 3}}, error("label must be a string")},
      {"webview:internal_toggle_devtools", {{"label", "nope"}}, error("webview not found")},
      {"webview:internal_toggle_devtools", Json::object(), Json(nullptr)},
  });
  // The toggle for the unknown label "nope" never reaches the desktop; only the default view's
  // toggle is recorded.
  EXPECT_EQ(rig.desktop.calls, std::vector<std::string>{"devtools app"});
}

TEST(FrameworkApplication, IdentityListenersAndWindows) {
  Rig rig;
  // "back-button" is the only event name the test expects to be accepted; "resume" is refused as
  // unknown.
  run_cases(rig, {
      {"app:bundle_type", Json::object(), Json(nullptr)},
      {"app:supports_multiple_windows", Json::object(), Json(true)},
      {"app:register_listener", {{"event", "back-button"}}, Json(nullptr)},
      {"app:remove_listener", {{"event", "back-button"}}, Json(nullptr)},
      {"app:register_listener", {{"event", "resume"}}, error("unknown application event")},
      {"app:register_listener", Json::object(), error("missing key event")},
  });
}

TEST(FrameworkNotifications, ShowBatchCancelAndTheLists) {
  Rig rig;
  // notify with id 7 answers null, while show picks an id itself and answers it (2 here). The
  // batch with a title-less second entry names the failing index and shows nothing. Even the whole
  // value 4294967296 (2^32) is expected to be refused as an id.
  run_cases(rig, {
      {"notification:notify", {{"title", "One"}, {"id", 7}}, Json(nullptr)},
      {"notification:show", {{"title", "Two"}, {"body", "b"}}, Json(2)},
      {"notification:batch",
       {{"notifications", {{{"title", "Three"}, {"id", 30}}, {{"title", "Four"}, {"id", 40}}}}},
       Json(nullptr)},
      // One bad entry: nothing of the batch is shown.
      {"notification:batch", {{"notifications", {{{"title", "Five"}}, {{"body", "no title"}}}}},
       error("notification 1: title must be a string")},
      {"notification:notify", {{"title", "t"}, {"id", 1.5}}, error("id must be a whole number")},
      {"notification:notify", {{"title", "t"}, {"id", 4294967296.0}}, error("id must be a whole number")},
      {"notification:cancel", {{"notifications", {"7"}}}, error("notification ids")},
      {"notification:get_pending", Json::object(), Json::array()},
  });
  // One, Two, Three and Four only: the failed batch added nothing.
  ASSERT_EQ(rig.shown.size(), 4U);
  EXPECT_EQ(std::get<1>(rig.shown[1]), "Two");
  // Listed in ascending id order (2, 7, 30, 40), whatever order they were shown in; a missing body
  // reads as "".
  EXPECT_EQ(rig.page("notification:get_active"),
            Json::array({{{"id", 2}, {"title", "Two"}, {"body", "b"}},
                         {{"id", 7}, {"title", "One"}, {"body", ""}},
                         {{"id", 30}, {"title", "Three"}, {"body", ""}},
                         {{"id", 40}, {"title", "Four"}, {"body", ""}}}));
  // Cancel takes back the shown ones by id; an unknown id is no error.
  EXPECT_EQ(rig.page("notification:cancel", {{"notifications", {7, 99}}}), Json(nullptr));
  // Only id 7 (the first shown, "One") is withdrawn. 99 was never shown and is silently ignored.
  EXPECT_EQ(rig.withdrawn, std::vector<std::uint64_t>{std::get<0>(rig.shown[0])});
  EXPECT_EQ(rig.page("notification:remove_active", {{"notifications", {{{"id", 30}}}}}), Json(nullptr));
  // Another page neither sees nor cancels this page's notifications.
  rig.add_view("splash", "tovisk-shell://chrome/splash.html");
  EXPECT_EQ(rig.page("notification:get_active", Json::object(), "splash"), Json::array());
  EXPECT_EQ(rig.page("notification:cancel_all", Json::object(), "splash"), Json(nullptr));
  // Still two withdrawn (7 and 30): the splash page's cancel_all touched nothing of the app page.
  EXPECT_EQ(rig.withdrawn.size(), 2U);
  EXPECT_EQ(rig.page("notification:cancel_all"), Json(nullptr));
  // cancel_all on the app page takes the remaining 2 and 40, bringing the total to four.
  EXPECT_EQ(rig.withdrawn.size(), 4U);
  EXPECT_EQ(rig.page("notification:get_active"), Json::array());
  // The same id again replaces the notification shown under it.
  EXPECT_TRUE(rig.page("notification:notify", {{"title", "A"}, {"id", 5}}));
  EXPECT_TRUE(rig.page("notification:notify", {{"title", "B"}, {"id", 5}}));
  // B under id 5 withdrew A, the fifth withdrawal.
  EXPECT_EQ(rig.withdrawn.size(), 5U);
  // Each page's ids are its own: the same id from another page replaces nothing of this one's,
  // and an id the shell picks is never one this page is showing a notification under.
  EXPECT_TRUE(rig.page("notification:notify", {{"title", "C"}, {"id", 5}}, "splash"));
  EXPECT_EQ(rig.withdrawn.size(), 5U);
  const std::size_t shown_before = rig.shown.size();
  // One more than the last shell key used, fed in as a page id, to check the id the shell picks
  // next can't collide with one the page already uses.
  const auto next_key = static_cast<std::int64_t>(std::get<0>(rig.shown.back())) + 1;
  EXPECT_TRUE(rig.page("notification:notify", {{"title", "D"}, {"id", next_key}}));
  const Json picked = rig.page("notification:show", {{"title", "E"}}).value();
  EXPECT_NE(picked, Json(next_key));
  EXPECT_EQ(rig.shown.size(), shown_before + 2);
  EXPECT_EQ(rig.withdrawn.size(), 5U);
  // B, D and E remain for this page; splash's C is not listed here.
  EXPECT_EQ(rig.page("notification:get_active").value().size(), 3U);

  // A channel needs a name; listing reflects create and delete immediately. Only "actionPerformed"
  // and "notification" are expected to be accepted as listener events.
  run_cases(rig, {
      {"notification:create_channel", {{"id", "builds"}, {"name", "Builds"}, {"importance", 3}}, Json(nullptr)},
      {"notification:create_channel", {{"id", "builds"}}, error("missing key name")},
      {"notification:list_channels", Json::object(),
       Json::array({{{"id", "builds"}, {"name", "Builds"}, {"importance", 3}}})},
      {"notification:delete_channel", {{"id", "builds"}}, Json(nullptr)},
      {"notification:list_channels", Json::object(), Json::array()},
      {"notification:register_action_types", {{"types", {{{"id", "reply"}, {"actions", Json::array()}}}}}, Json(nullptr)},
      {"notification:register_action_types", {{"types", {1}}}, error("action type")},
      {"notification:register_listener", {{"event", "actionPerformed"}}, Json(nullptr)},
      {"notification:remove_listener", {{"event", "notification"}}, Json(nullptr)},
      {"notification:register_listener", {{"event", "other"}}, error("unknown notification event")},
      {"notification:permission_state", Json::object(), Json("granted")},
  });
}

TEST(FrameworkImages, MakeReadAndClose) {
  Rig rig;
  // Eight bytes for 2×1, matching width × height × 4; the first rejected case below gives 3 bytes
  // for 1×1.
  const auto made = rig.handle("image:new", {{"rgba", {1, 2, 3, 4, 5, 6, 7, 8}}, {"width", 2}, {"height", 1}});
  // The chars go into the JSON array as their numeric values, so the router receives the bytes P,
  // N, G and the fake decoder accepts them.
  const auto decoded = rig.handle("image:from_bytes", {{"bytes", {'P', 'N', 'G'}}});
  run_cases(rig, {
      {"image:size", {{"rid", made}}, Json{{"width", 2}, {"height", 1}}},
      {"image:rgba", {{"rid", made}}, Json{1, 2, 3, 4, 5, 6, 7, 8}},
      {"image:size", {{"rid", decoded}}, Json{{"width", 2}, {"height", 1}}},
      {"image:new", {{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}}, error("width × height × 4")},
      {"image:new", {{"rgba", {1, 2, 3, 256}}, {"width", 1}, {"height", 1}}, error("bytes (0 to 255)")},
      {"image:new", {{"rgba", {1, 2, 3, 4}}, {"width", -1}, {"height", 1}}, error("width must be a whole number")},
      {"image:from_bytes", {{"bytes", {1, 2}}}, error("not an image")},
      {"image:from_path", {{"path", "/nonexistent/x.png"}}, error("cannot read")},
      {"image:size", {{"rid", 999}}, error("no such image")},
      {"image:size", {{"rid", "1"}}, error("rid must be a whole number")},
  });
  // Another page cannot reach this page's image.
  rig.add_view("splash", "tovisk-shell://chrome/splash.html");
  // The splash page can neither read nor close the app page's image; both calls fail without
  // affecting it.
  EXPECT_FALSE(rig.page("image:size", {{"rid", made}}, "splash"));
  EXPECT_FALSE(rig.page("resources:close", {{"rid", made}}, "splash"));
  // Closing from the owning page works once; afterwards the rid is gone for reads and for a second
  // close.
  EXPECT_EQ(rig.page("resources:close", {{"rid", made}}), Json(nullptr));
  EXPECT_FALSE(rig.page("image:size", {{"rid", made}}));
  EXPECT_FALSE(rig.page("resources:close", {{"rid", made}}));
}

TEST(FrameworkTray, ThePagesChangesMeetTheShellsOwnItems) {
  Rig rig;
  // An unknown tray id answers null instead of an error.
  EXPECT_EQ(rig.page("tray:get_by_id", {{"id", "other"}}), Json(nullptr));
  // The shell's own tray, "main", comes back as an object whose rid handle() extracts.
  const auto tray = rig.handle("tray:get_by_id", {{"id", "main"}});
  const auto image = rig.handle("image:new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}});
  // The main tray can't be removed by a page; removing an unknown id is no error. Template and
  // temp-dir calls answer null without recording anything on the tray.
  run_cases(rig, {
      {"tray:remove_by_id", {{"id", "main"}}, error("stays while the shell runs")},
      {"tray:remove_by_id", {{"id", "other"}}, Json(nullptr)},
      {"tray:set_tooltip", {{"rid", tray}, {"tooltip", "Syncing"}}, Json(nullptr)},
      {"tray:set_tooltip", {{"rid", tray}, {"tooltip", 5}}, error("tooltip must be a string")},
      {"tray:set_tooltip", {{"rid", 999}, {"tooltip", "x"}}, error("no such tray icon")},
      {"tray:set_title", {{"rid", tray}, {"title", "3"}}, Json(nullptr)},
      {"tray:set_visible", {{"rid", tray}, {"visible", false}}, Json(nullptr)},
      {"tray:set_visible", {{"rid", tray}}, error("missing key visible")},
      {"tray:set_show_menu_on_left_click", {{"rid", tray}, {"onLeft", true}}, Json(nullptr)},
      {"tray:set_icon_as_template", {{"rid", tray}, {"asTemplate", true}}, Json(nullptr)},
      {"tray:set_temp_dir_path", {{"rid", tray}, {"path", "/tmp"}}, Json(nullptr)},
      {"tray:set_icon", {{"rid", tray}, {"icon", image}}, Json(nullptr)},
  });
  EXPECT_EQ(rig.tray.tooltip, "Syncing");
  EXPECT_EQ(rig.tray.icon, (platform::RgbaImage{1, 1, {1, 2, 3, 4}}));
  // Title, visibility and left-click mode reach the tray as label 3, hidden and menu on left, in
  // that order.
  EXPECT_EQ(rig.tray.calls, (std::vector<std::string>{"label 3", "hidden", "menu on left"}));
  EXPECT_EQ(rig.page("tray:set_icon_with_as_template", {{"rid", tray}, {"icon", nullptr}, {"asTemplate", false}}),
            Json(nullptr));
  // A null icon restores the tray_default_icon given to attach, not the last icon the page set.
  EXPECT_EQ(rig.tray.icon, (platform::RgbaImage{1, 1, {9, 9, 9, 255}}));

  // An item the page closed no longer takes a place: positions are those `items` shows.
  {
    // A fresh default menu, used only to show that a closed item drops out of positions.
    const auto list = rig.handle("menu:create_default");
    const Json shown = rig.page("menu:items", {{"rid", list}}).value();
    ASSERT_GE(shown.size(), 3U);
    EXPECT_EQ(rig.page("resources:close", {{"rid", shown[0].at("rid")}}), Json(nullptr));
    // Closing the first item's rid removes it from the list, so the list is one shorter.
    EXPECT_EQ(rig.page("menu:items", {{"rid", list}}).value().size(), shown.size() - 1);
    EXPECT_EQ(rig.page("menu:remove_at", {{"rid", list}, {"position", 0}})->at("rid"),
              shown[1].at("rid"));
    // After that, the former third item is at position 0.
    EXPECT_EQ(rig.page("menu:items", {{"rid", list}}).value().at(0).at("rid"), shown[2].at("rid"));
  }

  // A page's menu joins the shell's items; choosing one tells the page; Quit quits.
  const auto menu = rig.handle("menu:create_default");
  // The three default submenus are removed from the front one by one, leaving an empty menu.
  EXPECT_EQ(rig.page("menu:remove_at", {{"rid", menu}, {"position", 0}})->at("kind"), "Submenu");
  EXPECT_TRUE(rig.page("menu:remove_at", {{"rid", menu}, {"position", 0}}));
  EXPECT_TRUE(rig.page("menu:remove_at", {{"rid", menu}, {"position", 0}}));
  ASSERT_TRUE(rig.page("menu:append", {{"rid", menu}, {"items", {{{"id", "sync"}, {"text", "Sync now"}},
                                                                  {{"item", "Quit"}}}}}));
  // One app entry, so the shell's menu has an app line and the separator after it.
  rig.tray_controller.set_tray_apps({{"a1", "App One"}});
  EXPECT_EQ(rig.page("tray:set_menu", {{"rid", tray}, {"menu", {menu, "Menu"}}}), Json(nullptr));
  const auto& items = rig.tray.menus.back();
  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(item.id);
  // The page's items sit after the app section: open (0), new chat (1), separator (2), app (3),
  // separator (4), then the page's Sync (5) and Quit (6) before the shell's own items.
  const auto sync_id = items[5].id;
  const auto quit_id = items[6].id;
  EXPECT_EQ(ids, (std::vector<std::string>{"tray-open", "tray-new-chat", "", "tray-app:a1", "",
                                           sync_id, quit_id, "", "tray-stop-build",
                                           "tray-open-at-login", "", "tray-quit"}));
  EXPECT_TRUE(sync_id.starts_with("tray-page:"));
  EXPECT_EQ(items[5].label, "Sync now");
  // Choosing the page's item evaluates a "menu:chosen" event script in the "app" view carrying the
  // page's own id "sync", not the tray id.
  rig.tray_controller.on_menu_item(sync_id);
  ASSERT_FALSE(rig.desktop.evals.empty());
  EXPECT_EQ(rig.desktop.evals.back(),
            (std::pair<std::string, std::string>{
                "app", shell::event_dispatch_script("menu:chosen", {{"id", "sync"}}, "app")}));
  // The page's predefined Quit calls the attach quit hook.
  rig.tray_controller.on_menu_item(quit_id);
  EXPECT_EQ(rig.quits, 1);
  // A check item's mark follows every choice, not only the first.
  ASSERT_TRUE(rig.page("menu:append", {{"rid", menu}, {"items", {{{"id", "pin"}, {"text", "Pin"}, {"checked", false}}}}}));
  ASSERT_TRUE(rig.page("tray:set_menu", {{"rid", tray}, {"menu", menu}}));
  // Pin is appended after Sync and Quit, so it sits at index 7. Each choice flips the mark and
  // rebuilds the menu, and the event carries the new state.
  for (const bool expected : {true, false, true}) {
    const auto pin = rig.tray.menus.back()[7];
    ASSERT_EQ(pin.label, "Pin");
    rig.tray_controller.on_menu_item(pin.id);
    EXPECT_EQ(rig.tray.menus.back()[7].checked, expected);
    EXPECT_EQ(rig.desktop.evals.back().second,
              shell::event_dispatch_script("menu:chosen", {{"id", "pin"}, {"checked", expected}}, "app"));
  }
  // The apps list changes later: the page's items stay.
  rig.tray_controller.set_tray_apps({});
  // With no apps, the app line and its separator go away, so the page's first item moves from
  // index 5 to 3.
  EXPECT_EQ(rig.tray.menus.back()[3].label, "Sync now");
  // Removing the page's menu gives the shell's menu back as it was.
  EXPECT_EQ(rig.page("tray:set_menu", {{"rid", tray}, {"menu", nullptr}}), Json(nullptr));
  // Equal to the shell's menu built with no apps and the second argument false, with none of the
  // page's items left.
  EXPECT_EQ(rig.tray.menus.back(), shell::tray_menu_items({}, false));
  // Its items are gone with it.
  rig.tray_controller.on_menu_item(quit_id);
  // Quit's old id now does nothing, so the count stays at one.
  EXPECT_EQ(rig.quits, 1);
}

TEST(FrameworkMenus, BuildQueryChangeAndPopUp) {
  Rig rig;
  const auto menu = rig.handle("menu:create_default");
  const auto items = rig.page("menu:items", {{"rid", menu}});
  ASSERT_TRUE(items);
  // The default menu holds three submenus; the first is File.
  ASSERT_EQ(items->size(), 3U);
  EXPECT_EQ((*items)[0]["kind"], "Submenu");
  const auto file = (*items)[0]["rid"].get<std::uint64_t>();
  EXPECT_EQ(rig.page("menu:text", {{"rid", file}}), Json("File"));

  ASSERT_TRUE(rig.page("menu:append", {{"rid", menu},
                                       {"items", {{{"id", "pin"}, {"text", "Pin"}, {"checked", false}},
                                                  {{"id", "go"}, {"text", "Go"}, {"accelerator", "CmdOrCtrl+G"}}}}}));
  const auto all = *rig.page("menu:items", {{"rid", menu}});
  // Appended after the three defaults, so Pin and Go are at 3 and 4. Pin has a checked field and
  // is listed as a Check item.
  const auto pin = all[3]["rid"].get<std::uint64_t>();
  const auto go = all[4]["rid"].get<std::uint64_t>();
  EXPECT_EQ(all[3]["kind"], "Check");
  // Check state belongs only to check items, and text only to items, not to the menu itself. A
  // menu can't hold itself, directly or through a submenu. Removing past the end (99) is no error.
  run_cases(rig, {
      {"menu:set_text", {{"rid", go}, {"text", "Go on"}}, Json(nullptr)},
      {"menu:text", {{"rid", go}}, Json("Go on")},
      {"menu:set_enabled", {{"rid", go}, {"enabled", false}}, Json(nullptr)},
      {"menu:is_enabled", {{"rid", go}}, Json(false)},
      {"menu:is_checked", {{"rid", pin}}, Json(false)},
      {"menu:set_checked", {{"rid", pin}, {"checked", true}}, Json(nullptr)},
      {"menu:is_checked", {{"rid", go}}, error("no such property")},
      {"menu:set_accelerator", {{"rid", go}, {"accelerator", nullptr}}, Json(nullptr)},
      {"menu:set_icon", {{"rid", go}, {"icon", nullptr}}, error("no such property")},
      {"menu:text", {{"rid", menu}}, error("no such property")},
      {"menu:set_text", {{"rid", go}}, error("missing key text")},
      {"menu:append", {{"rid", menu}, {"items", {{{"id", "x"}}}}}, error("missing key text")},
      {"menu:append", {{"rid", menu}, {"items", {{{"item", "Services"}}}}}, error("not available on Linux")},
      {"menu:append", {{"rid", menu}, {"items", {menu, "Menu"}}}, error("cannot hold itself")},
      {"menu:append", {{"rid", file}, {"items", {menu, "Menu"}}}, error("cannot hold itself")},
      {"menu:append", {{"rid", go}, {"items", Json::array()}}, error("not a menu or submenu")},
      {"menu:insert", {{"rid", menu}, {"items", {go, "MenuItem"}}, {"position", 0}}, Json(nullptr)},
      {"menu:remove", {{"rid", menu}, {"item", {go, "MenuItem"}}}, Json(nullptr)},
      {"menu:remove", {{"rid", menu}, {"item", 999}}, error("not in this menu")},
      {"menu:remove_at", {{"rid", menu}, {"position", 99}}, Json(nullptr)},
      {"menu:set_as_windows_menu_for_nsapp", {{"rid", menu}}, Json(nullptr)},
      {"menu:set_as_help_menu_for_nsapp", {{"rid", menu}}, Json(nullptr)},
      {"menu:set_as_app_menu", {{"rid", menu}}, Json(nullptr)},
      {"menu:set_as_window_menu", {{"rid", menu}, {"window", "other"}}, error("window not found")},
      {"menu:popup", {{"rid", go}}, error("no such menu")},
      {"menu:popup", {{"rid", menu}, {"at", {{"x", "1"}}}}, error("at must be {x, y}")},
  });
  // The second time, set_as_app_menu answers the menu set before.
  EXPECT_EQ(rig.page("menu:set_as_app_menu", {{"rid", menu}})->at("rid"), menu);

  // Pop-up at the pointer (in the window's client area), then at a given point.
  EXPECT_EQ(rig.page("menu:popup", {{"rid", menu}}), Json(nullptr));
  // At the pointer: (2000−100, 100−50) = (1900, 50) relative to the inner window at scale 1.
  EXPECT_EQ(rig.popups.back(), (std::pair{1900, 50}));
  EXPECT_EQ(rig.page("menu:popup", {{"rid", menu}, {"at", {{"x", 6}, {"y", 36}}}}), Json(nullptr));
  // A given point is passed through unchanged.
  EXPECT_EQ(rig.popups.back(), (std::pair{6, 36}));
  // File, Edit, Window, Pin, Go: the insert put "Go" in a second time and the remove took the
  // first one away.
  ASSERT_EQ(rig.menu_shown.size(), 5U);
  // The Go entry is the one left after insert and remove, keeping its changed text and disabled
  // state.
  EXPECT_FALSE(rig.menu_shown[4].enabled);
  EXPECT_EQ(rig.menu_shown[4].label, "Go on");
  EXPECT_EQ(rig.menu_shown[0].kind, platform::MenuEntry::Kind::Submenu);
  // File's default children are Close Window, a separator and then the entry chosen below to quit.
  EXPECT_EQ(rig.menu_shown[0].children[0].system, platform::SystemMenuItem::CloseWindow);
  EXPECT_EQ(rig.menu_shown[0].children[1].kind, platform::MenuEntry::Kind::Separator);
  EXPECT_TRUE(rig.menu_shown[3].checked);

  // Choosing the check item flips its mark and tells the page; the predefined Quit quits.
  rig.choose(rig.menu_shown[3].id);
  // set_checked made Pin true earlier, so choosing it flips it to false, and the page is told the
  // new state.
  EXPECT_EQ(rig.page("menu:is_checked", {{"rid", pin}}), Json(false));
  EXPECT_EQ(rig.desktop.evals.back().second,
            shell::event_dispatch_script("menu:chosen", {{"id", "pin"}, {"checked", false}}, "app"));
  rig.choose(rig.menu_shown[0].children[2].id);
  EXPECT_EQ(rig.quits, 1);
}
