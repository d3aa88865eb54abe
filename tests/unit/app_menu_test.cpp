// The application menu's model and items, and the snap region's geometry and hover changes.
#include <gtest/gtest.h>

#include "shell/app_menu.h"
#include "shell/snap_overlay.h"
#include "support/fake_desktop.h"
#include "support/fake_login_item.h"

namespace tovisk {
namespace {

using platform::MenuEntry;
using platform::SystemMenuItem;

// Turns one entry into a single comparable line: a separator becomes "-", a check entry becomes
// "[id] label", with " (checked)" added when it is checked, and any other entry becomes its id, or
// "(system)" when the id is empty, then its label and its accelerator when there is one. For
// example, id "quit" with label "Quit Tovisk" and no accelerator gives "quit Quit Tovisk".
std::string describe(const MenuEntry& e) {
  switch (e.kind) {
    case MenuEntry::Kind::Separator:
      return "-";
    case MenuEntry::Kind::Check:
      return "[" + e.id + "] " + e.label + (e.checked ? " (checked)" : "");
    default:
      return (e.id.empty() ? "(system)" : e.id) + " " + e.label +
             (e.accelerator.empty() ? "" : " " + e.accelerator);
  }
}

TEST(AppMenu, ModelHasTheFourMenusWithIdsLabelsAndHints) {
  const auto menu = shell::app_menu_model(true);
  ASSERT_EQ(menu.size(), 4U);
  std::vector<std::string> titles;
  for (const auto& m : menu) titles.push_back(m.label);
  EXPECT_EQ(titles, (std::vector<std::string>{"File", "Edit", "View", "Window"}));
  const auto lines = [](const MenuEntry& sub) {
    std::vector<std::string> out;
    for (const auto& e : sub.children) out.push_back(describe(e));
    return out;
  };
  EXPECT_EQ(lines(menu[0]), (std::vector<std::string>{
                                "new-chat New Chat CmdOrCtrl+N", "-", "settings Settings… CmdOrCtrl+,", "-",
                                "[open-at-login] Open at Login (checked)", "-",
                                "(system) Close Window Alt+F4", "-", "quit Quit Tovisk"}));
  EXPECT_EQ(lines(menu[1]), (std::vector<std::string>{
                                "(system) Undo CmdOrCtrl+Z", "(system) Redo CmdOrCtrl+Y", "-",
                                "(system) Cut CmdOrCtrl+X", "(system) Copy CmdOrCtrl+C",
                                "(system) Paste CmdOrCtrl+V", "(system) Select All CmdOrCtrl+A"}));
  EXPECT_EQ(lines(menu[2]), (std::vector<std::string>{
                                "open-palette Command Palette CmdOrCtrl+K",
                                "focus-composer Focus Composer CmdOrCtrl+L",
                                "toggle-sidebar Toggle Sidebar", "-", "reload Reload CmdOrCtrl+R"}));
  EXPECT_EQ(lines(menu[3]), (std::vector<std::string>{"(system) Minimize", "(system) Maximize"}));
  // Index 6 counts the separators too: new-chat 0, separator 1, settings 2, separator 3,
  // open-at-login 4, separator 5, Close Window 6.
  EXPECT_EQ(menu[0].children[6].system, SystemMenuItem::CloseWindow);
  // The argument to app_menu_model decides whether open-at-login (index 4) starts checked.
  EXPECT_FALSE(shell::app_menu_model(false)[0].children[4].checked);
}

// Records every popup position and the latest checked state for each id, so tests can read back
// what the controller asked for.
class FakeMenu final : public platform::AppMenu {
 public:
  void popup(int x, int y) override { popups.emplace_back(x, y); }
  void set_checked(std::string_view id, bool checked) override {
    this->checked[std::string(id)] = checked;
  }
  std::vector<std::pair<int, int>> popups;
  std::map<std::string, bool> checked;
};

// The members are constructed in the order they are declared, so `controller` comes after
// `desktop`, `login_items`, `done` and `menu`, the objects it and its callbacks use.
struct MenuRig {
  testing::FakeDesktop desktop;
  testing::FakeLoginItem login;
  shell::LoginItems login_items{login};
  std::vector<std::string> done;
  FakeMenu* menu = nullptr;
  shell::AppMenuController controller{desktop, login_items, "http://127.0.0.1:9/",
                                      shell::AppMenuActions{
                                          .show_main_window = [this] { done.push_back("show"); },
                                          .quit = [this] { done.push_back("quit"); },
                                      }};
  // The `app` view is registered with a URL, so that reload has an address to load.
  MenuRig() {
    platform::WebviewSpec app;
    app.label = "app";
    app.url = "http://127.0.0.1:9/jobs";
    desktop.views["app"] = {app, true};
    // The controller owns the menu this factory makes; `menu` keeps only a raw pointer to it,
    // which stays valid while the rig lives.
    controller.build([this](const std::vector<MenuEntry>&, platform::MenuItemHandler) {
      auto made = std::make_unique<FakeMenu>();
      menu = made.get();
      return made;
    });
  }
};

TEST(AppMenu, ItemsRunTheirScriptsAndLoads) {
  MenuRig rig;
  for (const char* id : {"new-chat", "settings", "open-palette", "focus-composer", "toggle-sidebar",
                         "reload", "quit", "unknown", ""}) {
    // "unknown" and "" match no item, so they may add no script, no load and no action.
    rig.controller.on_item(id);
  }
  // Only two actions ran, in loop order: the main window was shown once and quit was called once.
  EXPECT_EQ(rig.done, (std::vector<std::string>{"show", "quit"}));
  std::vector<std::string> scripts;
  for (const auto& [label, script] : rig.desktop.evals) {
    EXPECT_EQ(label, "app");
    scripts.push_back(script);
  }
  // Only four of the items run scripts, all in the `app` view and in loop order; settings and
  // reload load addresses instead.
  EXPECT_EQ(scripts, (std::vector<std::string>{
                         std::string(shell::kNewChatScript), std::string(shell::kOpenPaletteScript),
                         std::string(shell::kFocusComposerScript),
                         std::string(shell::kToggleSidebarScript)}));
  // Settings drops the base address's trailing "/"; reload loads what `app` shows.
  EXPECT_EQ(rig.desktop.calls, (std::vector<std::string>{"load app http://127.0.0.1:9/settings",
                                                         "load app http://127.0.0.1:9/jobs"}));
}

TEST(AppMenu, OpensAtTheMenuButtonAndTheCheckMarkFollowsTheTray) {
  MenuRig rig;
  rig.controller.open();
  // The menu opens at (6, 36) in every case here, which is the position of the menu button.
  EXPECT_EQ(rig.menu->popups, (std::vector<std::pair<int, int>>{{6, 36}}));
  bool tray_check = false;
  rig.login_items.track("tray", [&](bool on) { tray_check = on; });
  // One toggle changes three things together: the login item itself, every tracked listener such
  // as the tray, and the menu's own check mark.
  rig.controller.on_item("open-at-login");
  EXPECT_TRUE(rig.login.on);
  EXPECT_TRUE(tray_check);
  EXPECT_TRUE(rig.menu->checked["open-at-login"]);
  rig.controller.on_item("open-at-login");
  EXPECT_FALSE(rig.login.on);
  EXPECT_FALSE(rig.menu->checked["open-at-login"]);
  EXPECT_FALSE(tray_check);
}

TEST(AppMenu, OpeningBeforeTheMenuIsBuiltDoesNothing) {
  testing::FakeDesktop desktop;
  testing::FakeLoginItem login;
  shell::LoginItems items(login);
  // An empty base address and default actions are enough, because open must do nothing until build
  // has run.
  shell::AppMenuController controller(desktop, items, "", {});
  controller.open();  // must simply return
}

TEST(SnapOverlay, GeometryScalesAndStaysInsideTheWindow) {
  struct Case {
    int width;
    double scale;
    platform::SnapOverlayRect rect;
  };
  // The expected rectangles fit left = width − round(92 × scale), clamped at 0, and a size of 46 ×
  // 36 scaled with a floor of 1. For example, 1920 at 1.5 gives 1920 − 138 = 1782 and 69 × 54, and
  // a scale of 0.0 behaves like 1.0.
  for (const Case c : {Case{1280, 1.0, {1188, 0, 46, 36}}, Case{1920, 1.5, {1782, 0, 69, 54}},
                       Case{2560, 2.0, {2376, 0, 92, 72}}, Case{92, 1.0, {0, 0, 46, 36}},
                       Case{93, 1.0, {1, 0, 46, 36}}, Case{60, 1.0, {0, 0, 46, 36}},
                       Case{100, 1.5, {0, 0, 69, 54}}, Case{1280, 0.0, {1188, 0, 46, 36}},
                       Case{1280, 0.01, {1279, 0, 1, 1}}}) {
    EXPECT_EQ(shell::snap_overlay_rect(c.width, c.scale), c.rect) << c.width << " @ " << c.scale;
  }
}

TEST(SnapOverlay, OnlyAHoverChangeReachesThePages) {
  testing::FakeDesktop desktop;
  for (const char* label : {"app", "splash"}) desktop.views[label] = {};
  shell::SnapHover hover(desktop);
  // The first set(false) sends nothing, so hover starts out as false; each repeated value is
  // dropped too.
  hover.set(false);
  hover.set(true);
  hover.set(true);
  hover.set(false);
  hover.set(false);
  // Each change reaches every view in label order, `app` then `splash`, as a `tovisk:snap-hover`
  // event whose detail is the new state.
  std::vector<std::pair<std::string, std::string>> expected = {
      {"app", R"(window.dispatchEvent(new CustomEvent("tovisk:snap-hover",{detail:true})))"},
      {"splash", R"(window.dispatchEvent(new CustomEvent("tovisk:snap-hover",{detail:true})))"},
      {"app", R"(window.dispatchEvent(new CustomEvent("tovisk:snap-hover",{detail:false})))"},
      {"splash", R"(window.dispatchEvent(new CustomEvent("tovisk:snap-hover",{detail:false})))"}};
  EXPECT_EQ(desktop.evals, expected);
}

}  // namespace
}  // namespace tovisk
