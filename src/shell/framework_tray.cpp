// The shell's tray icon `main` as pages may change it. The icon is the shell's: pages cannot make
// another or remove it, and a menu a page sets on it joins the shell's own items (Open, New Chat,
// the apps, Stop build, Open at Login, Quit) instead of replacing them. The tooltip and the image
// are shared with the shell's writers: the last writer wins, as among the shell's own.
#include <array>

#include "shell/framework_table.h"
#include "shell/tray.h"

namespace tovisk::shell {
namespace {

using enum ArgType;
using enum Presence;
using Result = FunctionResult;
using nlohmann::json;

constexpr std::array<ArgShape, 1> kIdArgs = {{{"id", String}}};
constexpr std::array<ArgShape, 2> kIconArgs = {{{"rid", Integer}, {"icon", Json, OptionalNullable}}};
constexpr std::array<ArgShape, 2> kTemplateArgs = {{{"rid", Integer}, {"asTemplate", Boolean}}};
constexpr std::array<ArgShape, 3> kIconTemplateArgs = {
    {{"rid", Integer}, {"icon", Json, OptionalNullable}, {"asTemplate", Boolean}}};
constexpr std::array<ArgShape, 2> kMenuArgs = {{{"rid", Integer}, {"menu", Json, OptionalNullable}}};
constexpr std::array<ArgShape, 2> kLeftArgs = {{{"rid", Integer}, {"onLeft", Boolean}}};
constexpr std::array<ArgShape, 2> kPathArgs = {{{"rid", Integer}, {"path", String, OptionalNullable}}};
constexpr std::array<ArgShape, 2> kTitleArgs = {{{"rid", Integer}, {"title", String, OptionalNullable}}};
constexpr std::array<ArgShape, 2> kTooltipArgs = {
    {{"rid", Integer}, {"tooltip", String, OptionalNullable}}};
constexpr std::array<ArgShape, 2> kVisibleArgs = {{{"rid", Integer}, {"visible", Boolean}}};

// The tray a call's handle stands for, when the page holds it and the tray is there.
std::expected<platform::Tray*, std::string> tray_of(const Reach& r) {
  if (r.resource<TrayHandle>(r.handle()) == nullptr) return std::unexpected("no such tray icon");
  if (r.services.tray == nullptr) return std::unexpected("the tray is not available");
  return r.services.tray;
}

// A tray function: the tray found first, then `Act`.
template <Result (*Act)(const Reach&, platform::Tray&)>
Result on_tray(const Reach& r) {
  auto tray = tray_of(r);
  if (!tray) return fail(tray.error());
  return Act(r, **tray);
}

Result set_icon(const Reach& r, platform::Tray& tray) {
  const auto* icon = r.optional("icon");
  if (icon == nullptr) {
    // No image: the application's own again.
    if (r.services.tray_default_icon) tray.set_icon(*r.services.tray_default_icon);
    return done();
  }
  auto image = image_argument(r, *icon);
  if (!image) return fail(image.error());
  tray.set_icon(*image);
  return done();
}

// The tray's menu items for a page's menu: its items, its submenus as submenus. Of the
// predefined items only Separator and Quit mean something outside a window.
std::vector<platform::TrayMenuItem> tray_items(const std::vector<platform::MenuEntry>& entries) {
  std::vector<platform::TrayMenuItem> out;
  for (const auto& e : entries) {
    platform::TrayMenuItem item;
    item.id = e.id;
    item.label = e.label;
    item.enabled = e.enabled;
    switch (e.kind) {
      case platform::MenuEntry::Kind::Separator:
        item = platform::TrayMenuItem{};
        item.kind = platform::TrayMenuItem::Kind::Separator;
        break;
      case platform::MenuEntry::Kind::Submenu:
        item.kind = platform::TrayMenuItem::Kind::Submenu;
        item.children = tray_items(e.children);
        break;
      case platform::MenuEntry::Kind::Check:
        item.kind = platform::TrayMenuItem::Kind::Check;
        item.checked = e.checked;
        break;
      case platform::MenuEntry::Kind::Item:
        if (e.system != platform::SystemMenuItem::None) continue;
        break;
    }
    out.push_back(std::move(item));
  }
  return out;
}

// Shows the page's menu kept in `state.tray_menu` among the tray's items. After each choice it is
// shown again, so that a check item's mark is the page's state as it is now.
void show_tray_menu(platform::Desktop& desktop, const FrameworkServices& services,
                    FrameworkState& state) {
  if (services.tray_controller == nullptr || !state.tray_menu) return;
  const auto it = state.resources.find(*state.tray_menu);
  if (it == state.resources.end()) return;
  const auto* menu = std::get_if<MenuNode>(&it->second.value);
  if (menu == nullptr) return;
  services.tray_controller->set_page_items(
      tray_items(menu_entries(state, *menu)),
      [desktop = &desktop, services = &services, state = &state](const std::string& id) {
        menu_item_chosen(*desktop, *services, *state, id);
        show_tray_menu(*desktop, *services, *state);
      });
}

Result set_menu(const Reach& r, platform::Tray&) {
  if (r.services.tray_controller == nullptr) return fail("the tray is not available");
  const auto* menu = r.optional("menu");
  if (menu == nullptr) {
    r.state.tray_menu.reset();
    r.services.tray_controller->set_page_items({}, nullptr);
    return done();
  }
  const json& ref = *menu;
  const json& handle = ref.is_array() && !ref.empty() ? ref[0] : ref;
  const MenuNode* node =
      whole_number(handle) ? r.resource<MenuNode>(*whole_number(handle)) : nullptr;
  if (node == nullptr || (node->kind != MenuNode::Kind::Menu && node->kind != MenuNode::Kind::Submenu)) {
    return fail("no such menu");
  }
  r.state.tray_menu = *whole_number(handle);
  show_tray_menu(r.desktop, r.services, r.state);
  return done();
}

Result text_or_empty(const Reach& r, const char* key, std::string& out) {
  const auto* value = r.optional(key);
  out = value != nullptr ? value->get<std::string>() : "";
  return done();
}

constexpr std::array<FrameworkFunction, 11> kTrayFunctions = {{
    // Pages reach the shell's icon `main`, the only one there is.
    {{"tray:get_by_id", kIdArgs},
     [](const Reach& r) -> Result {
       if (r.text("id") != kTrayIconId || r.services.tray == nullptr) return nullptr;
       return json(r.state.add(r.call.webview_label, TrayHandle{std::string(kTrayIconId)}));
     }},
    {{"tray:remove_by_id", kIdArgs},
     [](const Reach& r) -> Result {
       if (r.text("id") == kTrayIconId) {
         return fail("the shell's tray icon stays while the shell runs; hide it with setVisible");
       }
       return nullptr;
     }},
    {{"tray:set_icon", kIconArgs}, on_tray<set_icon>},
    // Template images are macOS's; Linux shows the image as it is.
    {{"tray:set_icon_as_template", kTemplateArgs},
     on_tray<[](const Reach&, platform::Tray&) { return done(); }>},
    {{"tray:set_icon_with_as_template", kIconTemplateArgs}, on_tray<set_icon>},
    {{"tray:set_menu", kMenuArgs}, on_tray<set_menu>},
    {{"tray:set_show_menu_on_left_click", kLeftArgs},
     on_tray<[](const Reach& r, platform::Tray& tray) {
       tray.set_menu_on_primary_click(r.call.args.at("onLeft").get<bool>());
       return done();
     }>},
    // The icon travels to the desktop over the session bus, not through files: no folder is
    // needed, and the one given is not used.
    {{"tray:set_temp_dir_path", kPathArgs},
     on_tray<[](const Reach&, platform::Tray&) { return done(); }>},
    {{"tray:set_title", kTitleArgs},
     on_tray<[](const Reach& r, platform::Tray& tray) {
       std::string title;
       (void)text_or_empty(r, "title", title);
       tray.set_label(title);
       return done();
     }>},
    {{"tray:set_tooltip", kTooltipArgs},
     on_tray<[](const Reach& r, platform::Tray& tray) {
       std::string tooltip;
       (void)text_or_empty(r, "tooltip", tooltip);
       tray.set_tooltip(tooltip);
       return done();
     }>},
    {{"tray:set_visible", kVisibleArgs},
     on_tray<[](const Reach& r, platform::Tray& tray) {
       tray.set_visible(r.call.args.at("visible").get<bool>());
       return done();
     }>},
}};

}  // namespace

std::span<const FrameworkFunction> tray_functions() { return kTrayFunctions; }

}  // namespace tovisk::shell
