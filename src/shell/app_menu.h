// The application menu: File, Edit, View and Window, opened as a pop-up from the page's title bar.
// Its items act in the shell (settings, reload, open at login, quit, window commands) or send
// events into the page (new chat, command palette, composer, sidebar).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.h"
#include "platform/desktop_integration.h"
#include "shell/tray.h"
#include "util/thread_check.h"

namespace tovisk::shell {

// Where the menu opens, in logical pixels of the window's client area.
inline constexpr int kAppMenuX = 6;
inline constexpr int kAppMenuY = 36;

inline constexpr std::string_view kOpenPaletteScript =
    "window.dispatchEvent(new Event('tovisk:open-command-palette'))";
inline constexpr std::string_view kFocusComposerScript =
    "(function(){window.dispatchEvent(new Event('tovisk:close-command-palette'));if(!location.pathname.startsWith('/chat')){location.assign('/chat');}window.dispatchEvent(new Event('tovisk:focus-composer'));})()";
inline constexpr std::string_view kToggleSidebarScript =
    "window.dispatchEvent(new Event('tovisk:toggle-sidebar-collapsed'))";

// The ids of the items that act; the model and the handler both use these.
namespace menu_id {
inline constexpr std::string_view kNewChat = "new-chat";
inline constexpr std::string_view kSettings = "settings";
inline constexpr std::string_view kOpenAtLogin = "open-at-login";
inline constexpr std::string_view kQuit = "quit";
inline constexpr std::string_view kOpenPalette = "open-palette";
inline constexpr std::string_view kFocusComposer = "focus-composer";
inline constexpr std::string_view kToggleSidebar = "toggle-sidebar";
inline constexpr std::string_view kReload = "reload";
}  // namespace menu_id

// The menu's four sub-menus with their ids, labels and accelerator hints, in order.
std::vector<platform::MenuEntry> app_menu_model(bool open_at_login);

struct AppMenuActions {
  std::function<void()> show_main_window;
  std::function<void()> quit;
};

// Main thread: built at start-up, opened from the page's commands and navigations, and told of
// the menu's items by the menu, all there.
class AppMenuController {
 public:
  AppMenuController(platform::Desktop& desktop, LoginItems& login_items, std::string base_address,
                    AppMenuActions actions);

  // Builds the menu once; `create` makes the platform's menu from the model.
  void build(const std::function<std::unique_ptr<platform::AppMenu>(
                 const std::vector<platform::MenuEntry>&, platform::MenuItemHandler)>& create);
  // Shows the menu under the page's menu button; nothing before the window exists.
  void open();
  void on_item(const std::string& id);
  // The base address is known only after the local origin was started.
  void set_base_address(std::string base_address) {
    TOVISK_CHECK_ON_THREAD(thread_);
    base_address_ = std::move(base_address);
  }

 private:
  platform::Desktop& desktop_;
  LoginItems& login_items_;
  std::string base_address_;
  AppMenuActions actions_;
  std::unique_ptr<platform::AppMenu> menu_;
  TOVISK_THREAD_CHECKER(thread_);
};

}  // namespace tovisk::shell
