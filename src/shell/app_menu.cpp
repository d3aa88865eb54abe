/*
 * Builds the application menu's model and routes the ids of its clicked items. The helpers fill
 * MenuEntry positionally: kind, id, label, accelerator, checked, desktop item, children.
 * AppMenuController creates the platform menu from that model in build and keeps the Open at Login
 * check mark in step with the login items. on_item turns each id into a page script, a page load
 * or a shell action.
 */
#include "shell/app_menu.h"

#include "util/config.h"
#include "util/text.h"
#include "shell/main_window.h"

namespace tovisk::shell {
namespace {

using platform::MenuEntry;
using platform::SystemMenuItem;
using Kind = MenuEntry::Kind;

MenuEntry item(std::string_view id, std::string label, std::string accelerator = "") {
  return {Kind::Item, std::string(id), std::move(label), std::move(accelerator), false,
          SystemMenuItem::None, {}};
}

MenuEntry separator() { return {Kind::Separator, "", "", "", false, SystemMenuItem::None, {}}; }

// The desktop's own items keep the names and hints they have on Windows.
MenuEntry system(SystemMenuItem which, std::string label, std::string accelerator = "") {
  // With an empty id and a SystemMenuItem set, the entry stands for one of the desktop's own
  // commands.
  return {Kind::Item, "", std::move(label), std::move(accelerator), false, which, {}};
}

MenuEntry submenu(std::string id, std::string label, std::vector<MenuEntry> children) {
  return {Kind::Submenu, std::move(id), std::move(label), "", false, SystemMenuItem::None,
          std::move(children)};
}

}  // namespace

std::vector<MenuEntry> app_menu_model(bool open_at_login) {
  // This is the only checkable entry. Its starting state is passed in, and later changes go
  // through set_checked.
  MenuEntry login{Kind::Check, std::string(menu_id::kOpenAtLogin), "Open at Login", "", open_at_login,
                  SystemMenuItem::None, {}};
  return {
      submenu("file", "File",
              {item(menu_id::kNewChat, "New Chat", "CmdOrCtrl+N"), separator(),
               item(menu_id::kSettings, "Settings…", "CmdOrCtrl+,"), separator(), login, separator(),
               system(SystemMenuItem::CloseWindow, "Close Window", "Alt+F4"), separator(),
               item(menu_id::kQuit, "Quit " + std::string(config::kProductName))}),
      submenu("edit", "Edit",
              {system(SystemMenuItem::Undo, "Undo", "CmdOrCtrl+Z"),
               system(SystemMenuItem::Redo, "Redo", "CmdOrCtrl+Y"), separator(),
               system(SystemMenuItem::Cut, "Cut", "CmdOrCtrl+X"),
               system(SystemMenuItem::Copy, "Copy", "CmdOrCtrl+C"),
               system(SystemMenuItem::Paste, "Paste", "CmdOrCtrl+V"),
               system(SystemMenuItem::SelectAll, "Select All", "CmdOrCtrl+A")}),
      submenu("view", "View",
              {item(menu_id::kOpenPalette, "Command Palette", "CmdOrCtrl+K"),
               item(menu_id::kFocusComposer, "Focus Composer", "CmdOrCtrl+L"),
               item(menu_id::kToggleSidebar, "Toggle Sidebar"), separator(),
               item(menu_id::kReload, "Reload", "CmdOrCtrl+R")}),
      submenu("window", "Window",
              {system(SystemMenuItem::Minimize, "Minimize"),
               system(SystemMenuItem::Maximize, "Maximize")}),
  };
}

// The menu itself is not made here; build does that.
AppMenuController::AppMenuController(platform::Desktop& desktop, LoginItems& login_items,
                                     std::string base_address, AppMenuActions actions)
    : desktop_(desktop),
      login_items_(login_items),
      base_address_(std::move(base_address)),
      actions_(std::move(actions)) {}

void AppMenuController::build(
    const std::function<std::unique_ptr<platform::AppMenu>(const std::vector<MenuEntry>&,
                                                           platform::MenuItemHandler)>& create) {
  TOVISK_CHECK_ON_THREAD(thread_);
  // Both callbacks capture this, so the controller must outlive the menu it owns and the tracking
  // registered under "app-menu".
  menu_ = create(app_menu_model(login_items_.registered()),
                 [this](const std::string& id) { on_item(id); });
  login_items_.track("app-menu", [this](bool checked) {
    // menu_ is tested because create may return no menu.
    if (menu_) menu_->set_checked(menu_id::kOpenAtLogin, checked);
  });
}

void AppMenuController::open() {
  TOVISK_CHECK_ON_THREAD(thread_);
  if (menu_) {
    menu_->popup(kAppMenuX, kAppMenuY);
  }
}

// Each id matches at most one branch, and ids not listed here, such as submenu ids and the empty
// id of desktop items, do nothing. For settings, trailing slashes are trimmed from the base
// address, so a base ending in / still gives a single slash before settings.
void AppMenuController::on_item(const std::string& id) {
  TOVISK_CHECK_ON_THREAD(thread_);
  if (id == menu_id::kNewChat) {
    actions_.show_main_window();
    desktop_.eval(config::kAppView, kNewChatScript);
  } else if (id == menu_id::kSettings) {
    // Settings is not one of the routes a notification may open, so the route rule is not
    // applied here; the page is loaded even when it is already shown.
    desktop_.load_url(config::kAppView,
                      std::string(text::trim_trailing_slashes(base_address_)) + "/settings");
  } else if (id == menu_id::kOpenPalette) {
    desktop_.eval(config::kAppView, kOpenPaletteScript);
  } else if (id == menu_id::kFocusComposer) {
    desktop_.eval(config::kAppView, kFocusComposerScript);
  } else if (id == menu_id::kToggleSidebar) {
    desktop_.eval(config::kAppView, kToggleSidebarScript);
  } else if (id == menu_id::kReload) {
    // Reload loads the view's current address again; when the view reports none, nothing happens.
    if (const auto current = desktop_.webview_url(config::kAppView)) {
      desktop_.load_url(config::kAppView, *current);
    }
  } else if (id == menu_id::kOpenAtLogin) {
    // The check mark is not set here; it changes only through the tracking callback registered in
    // build.
    login_items_.toggle();
  } else if (id == menu_id::kQuit) {
    actions_.quit();
  }
}

}  // namespace tovisk::shell
