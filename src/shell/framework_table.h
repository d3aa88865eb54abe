// The one table of framework functions pages may call: each with the shape of its arguments and
// what it runs. The permission check allows exactly the names of this table and the shell's
// commands; the router runs the function after checking its arguments against the shape. Each
// family lives in a file of its own (framework_<family>.cpp) and gives its part of the table.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <utility>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/framework.h"

namespace tovisk::shell {

using FunctionResult = std::expected<nlohmann::json, std::string>;

// A menu, submenu or item a page made, kept by the shell between calls. The GTK menu is built
// from it each time it is shown.
struct MenuNode {
  enum class Kind { Menu, Submenu, Item, Check, Icon, Predefined };
  Kind kind = Kind::Item;
  std::string id;  // the page's id, given back when the item is chosen
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;
  std::optional<platform::RgbaImage> icon;
  std::string predefined;  // the predefined item's name ("Copy", "Quit", "Separator"...)
  std::vector<std::uint64_t> children;  // resource handles of the items, in order
};

// The shell's tray icon as a page holds it.
struct TrayHandle {
  std::string id;
};

// Something a page holds by a resource handle: an image, a menu or item, the tray icon.
struct PageResource {
  std::string owner;  // the webview whose page made it; only that page reaches it
  std::variant<platform::RgbaImage, MenuNode, TrayHandle> value;
};

// What the framework functions keep between calls. Main thread.
struct FrameworkState {
  std::map<std::uint64_t, PageResource> resources;
  std::uint64_t next_handle = 1;

  // The menu shown now, kept until it is replaced so that its choice can still arrive.
  std::unique_ptr<platform::AppMenu> shown_menu;
  // The menus set as the application's and the window's menu (handles), if any.
  std::optional<std::uint64_t> app_menu;
  std::optional<std::uint64_t> window_menu;
  // The menu a page set on the tray, if any.
  std::optional<std::uint64_t> tray_menu;

  // Notifications: the keys shown to pages, by the webview that showed them and the id it gave
  // (each page's ids are its own: one page's id never replaces another page's notification).
  struct Shown {
    std::uint64_t key = 0;
    nlohmann::json options;
    std::string owner;
  };
  std::map<std::pair<std::string, std::int64_t>, Shown> active_notifications;
  std::uint64_t next_notification_key = 1;
  std::map<std::string, nlohmann::json> channels;  // by id
  nlohmann::json action_types = nlohmann::json::array();

  std::uint64_t add(std::string owner, decltype(PageResource::value) value) {
    const std::uint64_t handle = next_handle++;
    resources.emplace(handle, PageResource{std::move(owner), std::move(value)});
    return handle;
  }
};

// What one framework function may reach while it runs.
struct Reach {
  platform::Desktop& desktop;
  const FrameworkServices& services;
  FrameworkState& state;
  const platform::Invocation& call;

  const std::string& text(const char* key) const {
    return call.args.at(key).get_ref<const std::string&>();
  }
  // The argument `key`, or nothing when it is absent or null.
  const nlohmann::json* optional(const char* key) const {
    const auto it = call.args.find(key);
    return it == call.args.end() || it->is_null() ? nullptr : &*it;
  }
  std::uint64_t handle(const char* key = "rid") const {
    return whole_number(call.args.at(key)).value_or(0);
  }
  // The resource `rid` of the calling page holding a T, or nothing.
  template <typename T>
  T* resource(std::uint64_t rid) const {
    const auto it = state.resources.find(rid);
    if (it == state.resources.end() || it->second.owner != call.webview_label) return nullptr;
    return std::get_if<T>(&it->second.value);
  }
};

struct FrameworkFunction {
  CommandShape shape;
  FunctionResult (*run)(const Reach&);
  // Set for a function whose work may take long (decoding an image): it starts the work, which
  // settles the call later on the main thread, instead of `run` answering at once.
  void (*start)(const Reach&, platform::Settle) = nullptr;
};

inline FunctionResult done() { return nlohmann::json(nullptr); }
inline FunctionResult fail(std::string text) { return std::unexpected(std::move(text)); }

// The families, each in its own file.
std::span<const FrameworkFunction> window_functions();        // framework.cpp
std::span<const FrameworkFunction> app_functions();           // framework.cpp
std::span<const FrameworkFunction> event_functions();         // framework.cpp
std::span<const FrameworkFunction> path_functions();          // framework_paths.cpp
std::span<const FrameworkFunction> screen_functions();        // framework_screens.cpp
std::span<const FrameworkFunction> webview_functions();       // framework_screens.cpp
std::span<const FrameworkFunction> notification_functions();  // framework_notifications.cpp
std::span<const FrameworkFunction> tray_functions();          // framework_tray.cpp
std::span<const FrameworkFunction> image_functions();         // framework_images.cpp
std::span<const FrameworkFunction> menu_functions();          // framework_menus.cpp

// The function of that name in the table, if pages may call it.
const FrameworkFunction* find_framework_function(std::string_view name);

// Physical pixels from logical ones: pages see sizes and positions as the framework gives them.
int physical(int logical, double scale);

// Hands an event to the page of webview `target`, when it exists and may use the framework.
void deliver_event(platform::Desktop& desktop, std::string_view target, std::string_view event,
                   const nlohmann::json& payload, std::string_view source);

// Menus: the image of a handle given as an image argument (a resource handle, or an RGBA object
// {rgba, width, height}), and what a chosen item of a page's menu does.
std::expected<platform::RgbaImage, std::string> image_argument(const Reach& r,
                                                               const nlohmann::json& value);
std::vector<platform::MenuEntry> menu_entries(const FrameworkState& state,
                                              const MenuNode& menu);
void menu_item_chosen(platform::Desktop& desktop, const FrameworkServices& services,
                      FrameworkState& state, std::string_view entry_id);

}  // namespace tovisk::shell
