// The desktop's places outside the window: the status icon and its menu, notifications, opening at
// login and the application's identity. The GTK/D-Bus implementations live in platform/gtk and
// platform/linux; unit tests of the shell's logic use recording fakes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.h"
#include "platform/image.h"

namespace tovisk::platform {

struct TrayMenuItem {
  enum class Kind { Item, Separator, Check, Submenu };
  Kind kind = Kind::Item;
  std::string id;
  std::string label;
  bool checked = false;
  bool enabled = true;
  std::vector<TrayMenuItem> children = {};  // a submenu's items

  friend bool operator==(const TrayMenuItem&, const TrayMenuItem&) = default;
};

struct TrayHandlers {
  // Main thread: a menu item was chosen.
  std::function<void(const std::string& id)> on_menu_item;
  // Main thread: the icon was clicked or double-clicked with the primary button.
  std::function<void()> on_activate;
};

// One status icon. Created on the main thread; lives until the process ends.
class Tray {
 public:
  virtual ~Tray() = default;
  // Main thread: replaces the whole menu.
  virtual void set_menu(const std::vector<TrayMenuItem>& items) = 0;
  // Main thread: the check mark of the check item `id` of the current menu.
  virtual void set_checked(std::string_view id, bool checked) = 0;
  // Any thread; the last writer wins.
  virtual void set_tooltip(std::string_view text) = 0;
  virtual void set_icon(const RgbaImage& image) = 0;
  // Main thread: whether a tray host is there to show the item (a StatusNotifierWatcher is on the
  // session bus) and the item is not hidden. A host that appears later shows it then.
  virtual bool has_host() const = 0;
  // Main thread: a short text the desktop may show beside the icon; empty for none.
  virtual void set_label(std::string_view text) { (void)text; }
  // Main thread: whether the desktop shows the icon at all.
  virtual void set_visible(bool visible) { (void)visible; }
  // Main thread: whether the primary click shows the menu instead of activating the icon.
  virtual void set_menu_on_primary_click(bool on) { (void)on; }
};

// Tells the desktop, where it offers the background portal, that the shell keeps running with its
// window closed and no tray icon to come back through. Asynchronous; without the portal nothing
// happens but one log line.
void request_background(std::string_view reason);

// The application's icon as the shell carries it (PNG bytes) and decoded.
std::string_view app_icon_png();
std::optional<RgbaImage> app_icon();

// The status icon of this platform. `id` names the item to the desktop.
std::unique_ptr<Tray> create_tray(std::string_view id, const RgbaImage& icon,
                                  std::string_view tooltip, TrayHandlers handlers);

// A menu shown as a pop-up over the main window. Entries with a `system` action do what the
// desktop's own items of that name do, on the window or on the focused webview.
enum class SystemMenuItem { None, CloseWindow, Undo, Redo, Cut, Copy, Paste, SelectAll, Minimize, Maximize };

struct MenuEntry {
  enum class Kind { Item, Separator, Check, Submenu };
  Kind kind = Kind::Item;
  std::string id;
  std::string label;
  // A hint such as "CmdOrCtrl+N", shown beside the label and never bound.
  std::string accelerator;
  bool checked = false;
  SystemMenuItem system = SystemMenuItem::None;
  std::vector<MenuEntry> children;
  bool enabled = true;
  std::optional<RgbaImage> icon = {};  // shown before the label
};

using MenuItemHandler = std::function<void(const std::string& id)>;

class AppMenu {
 public:
  virtual ~AppMenu() = default;
  // Main thread: shows the menu with its top-left corner at (x, y) of the main window's client
  // area, in logical pixels; nothing when there is no window.
  virtual void popup(int x, int y) = 0;
  virtual void set_checked(std::string_view id, bool checked) = 0;
};

// Application::create_app_menu builds one.

// An invisible input region over the page's maximize button: it reports the pointer entering
// and leaving it, and turns a primary click into maximize or restore. Other buttons reach the page.
struct SnapOverlayRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const SnapOverlayRect&, const SnapOverlayRect&) = default;
};

struct SnapOverlayHooks {
  // The region for a client area `client_width` device pixels wide at this scale, in device pixels.
  std::function<SnapOverlayRect(int client_width, double scale)> geometry;
  // Main thread: the pointer entered (true) or left (false) the region.
  std::function<void(bool inside)> on_hover;
};

class SnapOverlay {
 public:
  virtual ~SnapOverlay() = default;
  // Main thread: moves the region to its place and above every webview.
  virtual void place() = 0;
};

// Application::install_snap_overlay lays one over the main window.

// Desktop notifications under the application's name and icon.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Main thread. `on_activate` runs on the main thread when the user activates the notification.
  // The error is the notification service's own text.
  virtual std::expected<void, std::string> show(std::string_view title, std::string_view body,
                                                std::function<void()> on_activate) = 0;
  // Main thread. As show, under a key of the caller's: withdraw(key) takes the notification back
  // while it is shown, and showing under a key that is shown replaces that notification.
  virtual std::expected<void, std::string> show_keyed(std::uint64_t key, std::string_view title,
                                                      std::string_view body,
                                                      std::function<void()> on_activate) {
    (void)key;
    return show(title, body, std::move(on_activate));
  }
  virtual void withdraw(std::uint64_t key) { (void)key; }
};

std::unique_ptr<Notifier> create_notifier();

// Opening at login, for the current user.
class LoginItem {
 public:
  virtual ~LoginItem() = default;
  // Whether the shell opens at login; the error when the state cannot be read.
  virtual std::expected<bool, std::string> is_registered() const = 0;
  virtual std::expected<void, std::string> set_registered(bool on) = 0;
};

// An XDG autostart entry in `autostart_dir` ($XDG_CONFIG_HOME/autostart when not given).
std::unique_ptr<LoginItem> create_login_item(
    std::optional<std::filesystem::path> autostart_dir = std::nullopt);

// Makes the desktop know the shell by its identifier, name and icon: the program's class, its
// desktop entry and the icon in the user's icon theme. Failures are logged ("tovisk aumid: ") and
// survived. Called once, before the display is opened, with the icon's PNG bytes (app_icon_png).
void register_app_identity(std::string_view icon_png);

}  // namespace tovisk::platform
