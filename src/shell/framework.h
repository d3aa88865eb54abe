// Receives every page-side invocation: runs the permission check, then either a framework function
// or a shell command. The framework functions live in one table (framework_table.h), which the
// permission check reads too; docs/page-api.md lists them as pages see them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.h"
#include "platform/desktop_integration.h"
#include "platform/screens.h"
#include "shell/commands.h"
#include "shell/tray.h"
#include "util/thread_check.h"

namespace tovisk::shell {

struct FrameworkState;

// What the framework functions reach beyond the window. Start-up attaches them right after it
// made the tray, before any page exists; until then the functions that need one are rejected.
struct FrameworkServices {
  // The same "Open at Login" registration as the tray's check item, so its check mark follows.
  LoginItems* login_items = nullptr;
  // Shows a page's notification under `key` (which withdraw_notification takes back) through the
  // shell's notification facility, whatever the focus; activating it brings the window back.
  std::function<std::expected<void, std::string>(std::uint64_t key, std::string_view title,
                                                 std::string_view body)>
      show_notification = {};
  std::function<void(std::uint64_t key)> withdraw_notification = {};
  // The shell's tray icon `main`, its menu's rules, and the image it shows by default.
  platform::Tray* tray = nullptr;
  TrayController* tray_controller = nullptr;
  std::optional<platform::RgbaImage> tray_default_icon = {};
  // Builds a pop-up menu of the main window (Application::create_app_menu).
  std::function<std::unique_ptr<platform::AppMenu>(const std::vector<platform::MenuEntry>&,
                                                   platform::MenuItemHandler)>
      make_menu = {};
  // The shell's normal quit path, for a page menu's predefined Quit item.
  std::function<void()> quit = {};
  // The desktop's screens and pointer, and its dark preference.
  std::function<std::vector<platform::Monitor>()> monitors = {};
  std::function<std::optional<platform::ScreenPoint>()> cursor_position = {};
  std::function<bool()> prefers_dark = {};
  // A base folder by its framework name ("appData", "home", "download"...); nothing when this
  // desktop has none.
  std::function<std::optional<std::filesystem::path>(std::string_view name)> base_dir = {};
  // Decodes an image file's bytes (PNG, JPEG, ICO...).
  std::function<std::expected<platform::RgbaImage, std::string>(std::string_view bytes)>
      decode_image = {};
  // How the running shell was installed, in the framework's words ("deb"); nothing otherwise.
  std::optional<std::string> bundle_type = {};
};

// Main thread: the window facility hands it every invocation there.
class FrameworkRouter {
 public:
  FrameworkRouter(platform::Desktop& desktop, const CommandTable& commands);
  ~FrameworkRouter();
  FrameworkRouter(const FrameworkRouter&) = delete;
  FrameworkRouter& operator=(const FrameworkRouter&) = delete;

  void attach(FrameworkServices services);

  // Settles the invocation exactly once.
  void handle(const platform::Invocation& call, platform::Settle settle);

 private:
  platform::Desktop& desktop_;
  const CommandTable& commands_;
  FrameworkServices services_;
  std::unique_ptr<FrameworkState> state_;
  TOVISK_THREAD_CHECKER(thread_);
};

inline constexpr std::string_view kRefusal = "not allowed on this page";

// The names of every framework function the router runs, family by family in the table's order.
std::vector<std::string_view> framework_function_names();

// An event name is 1 to 256 ASCII letters, digits, "-", "/", ":" and "_".
bool is_valid_event_name(std::string_view name);

// The script that hands one event to a page's listeners. Every value in it is JSON with all
// non-ASCII characters escaped, so no name or payload can end the call it sits in.
std::string event_dispatch_script(std::string_view event, const nlohmann::json& payload,
                                  std::string_view source);

}  // namespace tovisk::shell
