#include "shell/app_menu.h"

#include "app/config.h"
#include "shell/main_window.h"

namespace tovisk::shell {
namespace {

using platform::MenuEntry;
using platform::SystemMenuItem;
using Kind = MenuEntry::Kind;

MenuEntry item(std::string id, std::string label, std::string accelerator = "") {
  return {Kind::Item, std::move(id), std::move(label), std::move(accelerator), false,
          SystemMenuItem::None, {}};
}

MenuEntry separator() { return {Kind::Separator, "", "", "", false, SystemMenuItem::None, {}}; }

// The desktop's own items keep the names and hints they have on Windows.
MenuEntry system(SystemMenuItem which, std::string label, std::string accelerator = "") {
  return {Kind::Item, "", std::move(label), std::move(accelerator), false, which, {}};
}

MenuEntry submenu(std::string id, std::string label, std::vector<MenuEntry> children) {
  return {Kind::Submenu, std::move(id), std::move(label), "", false, SystemMenuItem::None,
          std::move(children)};
}

}  // namespace

std::vector<MenuEntry> app_menu_model(bool open_at_login) {
  MenuEntry login{Kind::Check, "open-at-login", "Open at Login", "", open_at_login,
                  SystemMenuItem::None, {}};
  return {
      submenu("file", "File",
              {item("new-chat", "New Chat", "CmdOrCtrl+N"), separator(),
               item("settings", "Settings…", "CmdOrCtrl+,"), separator(), login, separator(),
               system(SystemMenuItem::CloseWindow, "Close Window", "Alt+F4"), separator(),
               item("quit", "Quit Tovisk")}),
      submenu("edit", "Edit",
              {system(SystemMenuItem::Undo, "Undo", "CmdOrCtrl+Z"),
               system(SystemMenuItem::Redo, "Redo", "CmdOrCtrl+Y"), separator(),
               system(SystemMenuItem::Cut, "Cut", "CmdOrCtrl+X"),
               system(SystemMenuItem::Copy, "Copy", "CmdOrCtrl+C"),
               system(SystemMenuItem::Paste, "Paste", "CmdOrCtrl+V"),
               system(SystemMenuItem::SelectAll, "Select All", "CmdOrCtrl+A")}),
      submenu("view", "View",
              {item("open-palette", "Command Palette", "CmdOrCtrl+K"),
               item("focus-composer", "Focus Composer", "CmdOrCtrl+L"),
               item("toggle-sidebar", "Toggle Sidebar"), separator(),
               item("reload", "Reload", "CmdOrCtrl+R")}),
      submenu("window", "Window",
              {system(SystemMenuItem::Minimize, "Minimize"),
               system(SystemMenuItem::Maximize, "Maximize")}),
  };
}

AppMenuController::AppMenuController(platform::Desktop& desktop, LoginItems& login_items,
                                     std::string base_address, AppMenuActions actions)
    : desktop_(desktop),
      login_items_(login_items),
      base_address_(std::move(base_address)),
      actions_(std::move(actions)) {}

void AppMenuController::build(
    const std::function<std::unique_ptr<platform::AppMenu>(const std::vector<MenuEntry>&,
                                                           platform::MenuItemHandler)>& create) {
  menu_ = create(app_menu_model(login_items_.registered()),
                 [this](const std::string& id) { on_item(id); });
  login_items_.track("app-menu", [this](bool checked) {
    if (menu_) menu_->set_checked("open-at-login", checked);
  });
}

void AppMenuController::open() {
  if (menu_) {
    menu_->popup(kAppMenuX, kAppMenuY);
  }
}

void AppMenuController::on_item(const std::string& id) {
  if (id == "new-chat") {
    actions_.show_main_window();
    desktop_.eval(config::kAppView, kNewChatScript);
  } else if (id == "settings") {
    // Settings is not one of the routes a notification may open, so the route rule is not
    // applied here; the page is loaded even when it is already shown.
    std::string base = base_address_;
    while (!base.empty() && base.back() == '/') base.pop_back();
    desktop_.load_url(config::kAppView, base + "/settings");
  } else if (id == "open-palette") {
    desktop_.eval(config::kAppView, kOpenPaletteScript);
  } else if (id == "focus-composer") {
    desktop_.eval(config::kAppView, kFocusComposerScript);
  } else if (id == "toggle-sidebar") {
    desktop_.eval(config::kAppView, kToggleSidebarScript);
  } else if (id == "reload") {
    if (const auto current = desktop_.webview_url(config::kAppView)) {
      desktop_.load_url(config::kAppView, *current);
    }
  } else if (id == "open-at-login") {
    login_items_.toggle();
  } else if (id == "quit") {
    actions_.quit();
  }
}

}  // namespace tovisk::shell
