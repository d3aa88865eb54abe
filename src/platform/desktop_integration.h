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

#include "platform/image.h"

namespace tovisk::platform {

struct TrayMenuItem {
  enum class Kind { Item, Separator, Check };
  Kind kind = Kind::Item;
  std::string id;
  std::string label;
  bool checked = false;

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
};

// The application's icon as the shell carries it (PNG bytes) and decoded.
std::string_view app_icon_png();
std::optional<RgbaImage> app_icon();

// The status icon of this platform. `id` names the item to the desktop.
std::unique_ptr<Tray> create_tray(std::string_view id, const RgbaImage& icon,
                                  std::string_view tooltip, TrayHandlers handlers);

// Desktop notifications under the application's name and icon.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Main thread. `on_activate` runs on the main thread when the user activates the notification.
  // The error is the notification service's own text.
  virtual std::expected<void, std::string> show(std::string_view title, std::string_view body,
                                                std::function<void()> on_activate) = 0;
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
// survived. Called once, before the display is opened.
void register_app_identity();

}  // namespace tovisk::platform
