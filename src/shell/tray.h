// The tray icon's menu and what its items do, the page's list of apps shown in it, and the
// "Open at Login" check items that every menu of the shell keeps in step.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop_integration.h"
#include "util/thread_check.h"

namespace tovisk::shell {

inline constexpr std::string_view kTrayIconId = "main";
inline constexpr std::size_t kMaxTrayApps = 12;
inline constexpr std::size_t kMaxTrayAppIdBytes = 128;

inline constexpr std::string_view kTrayOpen = "tray-open";
inline constexpr std::string_view kTrayNewChat = "tray-new-chat";
inline constexpr std::string_view kTrayAppPrefix = "tray-app:";
inline constexpr std::string_view kTrayStopBuild = "tray-stop-build";
inline constexpr std::string_view kTrayOpenAtLogin = "tray-open-at-login";
inline constexpr std::string_view kTrayQuit = "tray-quit";
// Items a page's menu adds to the tray carry this before their own ids.
inline constexpr std::string_view kTrayPagePrefix = "tray-page:";

// Asks a chat page for a new chat, and goes to "/chat" from anywhere else.
inline constexpr std::string_view kNewChatScript =
    R"js((function(){var path=location.pathname.replace(/\/+$/,"")||"/";if(path==="/chat"||path.startsWith("/chat/")){window.dispatchEvent(new Event("tovisk:new-chat"));}if(path!=="/chat"){location.assign("/chat");}})())js";

struct TrayApp {
  std::string id;
  std::string name;

  friend bool operator==(const TrayApp&, const TrayApp&) = default;
};

// 1 to 128 bytes of ASCII letters, digits, "-" and "_".
bool is_accepted_tray_app_id(std::string_view id);

// The entries the tray shows: those with an accepted id, in the order given, at most 12.
std::vector<TrayApp> accept_tray_apps(const std::vector<TrayApp>& apps);

// The tray menu for these apps and this open-at-login state, in its fixed order. The items of a
// page's menu (`page_items`, their ids already prefixed) come after the apps, with a separator
// after them; every item of the shell's own stays.
std::vector<platform::TrayMenuItem> tray_menu_items(
    const std::vector<TrayApp>& apps, bool open_at_login,
    const std::vector<platform::TrayMenuItem>& page_items = {});

// Every "Open at Login" check item of the shell, so that a change made from one menu shows in
// all of them. Main thread: the menus and the pages' framework functions use it there.
class LoginItems {
 public:
  using CheckSetter = std::function<void(bool checked)>;
  explicit LoginItems(platform::LoginItem& facility) : facility_(facility) {}

  // A state that cannot be read counts as not registered.
  bool registered() const {
    TOVISK_CHECK_ON_THREAD(thread_);
    return facility_.is_registered().value_or(false);
  }
  // Registers the check item of the menu `owner`; a menu that is built again replaces its own.
  void track(std::string owner, CheckSetter set_checked);
  // Flips opening at login, then sets every check item to the state read back (or, when it cannot
  // be read, the state asked for).
  void toggle();
  // Registers or unregisters opening at login, then sets every check item the same way as
  // toggle(). The error is the facility's own reason when the change failed.
  std::expected<void, std::string> set(bool on);

 private:
  platform::LoginItem& facility_;
  std::map<std::string, CheckSetter, std::less<>> items_;
  TOVISK_THREAD_CHECKER(thread_);
};

struct TrayActions {
  std::function<void()> show_main_window;
  std::function<void()> new_chat;                              // after the window is shown
  std::function<void(std::string_view candidate)> open_route;  // after the window is shown
  std::function<void()> stop_builds;
  std::function<void()> quit;
};

// The tray menu's contents and what its items do. Main thread: the tray reports its menu and
// clicks there, and the page's list of apps arrives there as a command.
class TrayController {
 public:
  TrayController(platform::Tray& tray, LoginItems& login_items, TrayActions actions);

  // Builds the menu from the current apps list and sets it on the icon.
  void build_menu();
  // Replaces the apps list with the accepted entries and builds the menu again.
  void set_tray_apps(const std::vector<TrayApp>& apps);
  std::vector<TrayApp> apps() const;

  // The items of the menu a page set on the tray (ids without the prefix) and what choosing one
  // does, given the id without the prefix; no items removes them. The menu is built again.
  void set_page_items(std::vector<platform::TrayMenuItem> items,
                      std::function<void(const std::string& id)> on_chosen);

  void on_menu_item(const std::string& id);
  void on_activate();

 private:
  platform::Tray& tray_;
  LoginItems& login_items_;
  TrayActions actions_;
  std::vector<TrayApp> apps_;
  std::vector<platform::TrayMenuItem> page_items_;
  std::function<void(const std::string& id)> on_page_item_;
  TOVISK_THREAD_CHECKER(thread_);
};

}  // namespace tovisk::shell
