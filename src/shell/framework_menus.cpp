// Menus pages build: a menu made from the default one, items appended, inserted and removed,
// their text, state, check mark, accelerator and icon, and the menu shown as a pop-up over the
// main window or set on the tray. The shell keeps each menu as a tree of nodes and builds the
// desktop's menu from it each time it is shown. A chosen item raises the event `menu:chosen` with
// the item's id in the page that made it.
//
// The main window has no menu bar (the pages draw the title bar), so a menu set as the
// application's or the window's menu is only kept, and the shell's own application menu stays
// what the title bar's button opens. The two calls of the macOS application menu do nothing here.
#include <algorithm>
#include <array>
#include <charconv>

#include "shell/framework_table.h"

namespace tovisk::shell {
namespace {

using enum ArgType;
using enum Presence;
using Result = FunctionResult;
using nlohmann::json;
using Kind = MenuNode::Kind;

// menu_item_chosen raises this event in the page that owns the chosen node. The payload holds the
// node's id and, for a check item, its mark after the flip.
constexpr std::string_view kChosenEvent = "menu:chosen";
// Entries of the desktop's menu carry this before the node's handle.
constexpr std::string_view kEntryPrefix = "r";

// One item a page can ask for by name through the `item` option. `label` is the text used when the
// page gives none.
struct Predefined {
  std::string_view name;
  std::string_view label;
  // None marks the two items with no desktop action: Separator becomes a separator entry in
  // entry_of, and Quit is caught by menu_item_chosen.
  platform::SystemMenuItem system;
};

// The predefined items there are on Linux. Quit leaves through the shell's own quit path.
constexpr std::array<Predefined, 11> kPredefined = {{
    {"Separator", "", platform::SystemMenuItem::None},
    {"Undo", "Undo", platform::SystemMenuItem::Undo},
    {"Redo", "Redo", platform::SystemMenuItem::Redo},
    {"Cut", "Cut", platform::SystemMenuItem::Cut},
    {"Copy", "Copy", platform::SystemMenuItem::Copy},
    {"Paste", "Paste", platform::SystemMenuItem::Paste},
    {"SelectAll", "Select All", platform::SystemMenuItem::SelectAll},
    {"Minimize", "Minimize", platform::SystemMenuItem::Minimize},
    {"Maximize", "Maximize", platform::SystemMenuItem::Maximize},
    {"CloseWindow", "Close Window", platform::SystemMenuItem::CloseWindow},
    {"Quit", "Quit Tovisk", platform::SystemMenuItem::None},
}};

// An exact, case-sensitive lookup in kPredefined. Null means the name is unknown, which make_item
// reports as not available on Linux.
const Predefined* predefined_named(std::string_view name) {
  const auto it = std::ranges::find(kPredefined, name, &Predefined::name);
  return it == kPredefined.end() ? nullptr : &*it;
}

// The `kind` string pages see in describe. Kind::Item is reported as "MenuItem".
std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Menu: return "Menu";
    case Kind::Submenu: return "Submenu";
    case Kind::Item: return "MenuItem";
    case Kind::Check: return "Check";
    case Kind::Icon: return "Icon";
    case Kind::Predefined: return "Predefined";
  }
  // Reached only for a value outside the enumerators, which is then reported like a plain item.
  return "MenuItem";
}

// The shape handed back for a node, for example {"rid": 7, "id": "7", "kind": "Submenu"} when the
// page gave no id.
json describe(std::uint64_t rid, const MenuNode& node) {
  return {{"rid", rid}, {"id", node.id}, {"kind", std::string(kind_name(node.kind))}};
}

// Every lookup of a node by handle in this file goes through here. A null result is always
// answered as "no such" menu or item.
MenuNode* node_of(const Reach& r, std::uint64_t rid) { return r.resource<MenuNode>(rid); }

// A handle given as a number or as the pair [handle, kind].
std::optional<std::uint64_t> handle_in(const json& v) {
  if (whole_number(v)) return *whole_number(v);
  // Only the first element is read, so [7, "Check"] gives 7 whatever the kind string says.
  if (v.is_array() && !v.empty() && whole_number(v[0])) return *whole_number(v[0]);
  // An object with a whole-number rid is accepted as well, so a page can pass back what describe
  // gave it.
  if (v.is_object() && v.contains("rid") && whole_number(v["rid"])) {
    return *whole_number(v["rid"]);
  }
  // Callers read nullopt as "not a handle". items_argument and make_item then treat the value as
  // options; remove_item fails.
  return std::nullopt;
}

// Whether `inner` is `outer` or sits anywhere inside it.
bool holds(const FrameworkState& s, std::uint64_t outer, std::uint64_t inner) {
  // A node counts as holding itself, so adding a menu into itself is refused as well.
  if (outer == inner) return true;
  const auto it = s.resources.find(outer);
  // An unknown handle, or a resource that is not a menu node, holds nothing but itself.
  if (it == s.resources.end()) return false;
  const auto* node = std::get_if<MenuNode>(&it->second.value);
  if (node == nullptr) return false;
  // Depth-first through every descendant. A child whose handle is gone adds nothing.
  return std::ranges::any_of(node->children, [&](std::uint64_t c) { return holds(s, c, inner); });
}

std::expected<std::uint64_t, std::string> make_item(const Reach& r, const json& o);

// Item options: {text, id?, enabled?, accelerator?} an item; with `checked` a check item; with
// `icon` an icon item; with `items` a submenu; with `item` the predefined item of that name.
std::expected<std::uint64_t, std::string> make_item(const Reach& r, const json& o) {
  // Handles are resolved by the callers before this point, so only an object of options can reach
  // here.
  if (!o.is_object()) return std::unexpected("an item is a handle or an object of options");
  MenuNode node;
  // An absent or null key leaves the field as a default MenuNode has it. Any other non-string
  // fails with the key's name.
  const auto string_field = [&](const char* key, std::string& out) -> std::expected<void, std::string> {
    if (!o.contains(key) || o[key].is_null()) return {};
    if (!o[key].is_string()) return std::unexpected(std::string(key) + " must be a string");
    out = o[key].get<std::string>();
    return {};
  };
  if (auto ok = string_field("id", node.id); !ok) return std::unexpected(ok.error());
  if (auto ok = string_field("text", node.text); !ok) return std::unexpected(ok.error());
  if (auto ok = string_field("accelerator", node.accelerator); !ok) return std::unexpected(ok.error());
  if (o.contains("enabled") && !o["enabled"].is_null()) {
    if (!o["enabled"].is_boolean()) return std::unexpected("enabled must be a boolean");
    node.enabled = o["enabled"].get<bool>();
  }
  // The kind comes from the first option present, in the order item, items, checked, icon. For
  // example, {text, checked: true, icon} makes a check item and never reads the icon. With none of
  // these, the node keeps a default MenuNode's kind.
  if (o.contains("item") && !o["item"].is_null()) {
    if (!o["item"].is_string()) return std::unexpected("item must be a string");
    const Predefined* p = predefined_named(o["item"].get_ref<const std::string&>());
    if (p == nullptr) {
      return std::unexpected("the predefined item " + o["item"].get<std::string>() +
                             " is not available on Linux");
    }
    node.kind = Kind::Predefined;
    node.predefined = p->name;
    // The page's text wins, so {item: "Quit"} shows "Quit Tovisk" but {item: "Quit", text: "Exit"}
    // shows "Exit".
    if (node.text.empty()) node.text = p->label;
  } else if (o.contains("items")) {
    if (!o["items"].is_array()) return std::unexpected("items must be an array");
    node.kind = Kind::Submenu;
  } else if (o.contains("checked") && !o["checked"].is_null()) {
    if (!o["checked"].is_boolean()) return std::unexpected("checked must be a boolean");
    node.kind = Kind::Check;
    node.checked = o["checked"].get<bool>();
  } else if (o.contains("icon") && !o["icon"].is_null()) {
    // The icon may be an image handle, image file bytes or a path. A path is read and decoded
    // right here on the calling thread, not on a thread of its own.
    auto icon = image_argument(r, o["icon"]);
    if (!icon) return std::unexpected(icon.error());
    node.kind = Kind::Icon;
    node.icon = std::move(*icon);
  }
  // Only the presence of the key is checked, so {text: null} passes and gives an empty label.
  if (node.kind != Kind::Predefined && !o.contains("text")) {
    return std::unexpected("missing key text");
  }
  // The handle is taken before the children are made, so the default id can be its number (rid 12
  // gives id "12") and the slot can be released if a child fails.
  const std::uint64_t rid = r.state.add(r.call.webview_label, MenuNode{});
  if (node.id.empty()) node.id = std::to_string(rid);
  if (node.kind == Kind::Submenu) {
    // Children given as handles are used as they stand. Options become new nodes through this same
    // function, each one a resource of its own.
    for (const auto& child : o["items"]) {
      auto made = handle_in(child) ? std::expected<std::uint64_t, std::string>(*handle_in(child))
                                   : make_item(r, child);
      if (!made) {
        r.state.resources.erase(rid);
        return made;
      }
      // handle_in accepts any whole number, so the handle is checked only here, after it is known
      // to be one.
      if (node_of(r, *made) == nullptr) {
        r.state.resources.erase(rid);
        return std::unexpected("no such menu item");
      }
      node.children.push_back(*made);
    }
  }
  // The reserved slot is looked up again by handle rather than through a reference kept from the
  // add, because the nested calls added resources in between.
  std::get<MenuNode>(r.state.resources.at(rid).value) = std::move(node);
  return rid;
}

// The items of an append, prepend or insert: handles of the page's items, or options of new
// ones. Nothing is made until every entry is known to be good.
std::expected<std::vector<std::uint64_t>, std::string> items_argument(const Reach& r,
                                                                      std::uint64_t into) {
  const json& items = r.call.args.at("items");
  // A two-element array of a number and a string is one handle pair, not a list: [5, "Check"] is
  // the single item 5, while [5, 6] is two items. A lone handle or object is wrapped into a
  // one-entry list.
  const json list = items.is_array() && !(items.size() == 2 && items[0].is_number() && items[1].is_string())
                        ? items
                        : json::array({items});
  // The first pass checks handles and entry types only. Bad option values only surface from
  // make_item in the second pass.
  for (const auto& entry : list) {
    if (const auto rid = handle_in(entry)) {
      if (node_of(r, *rid) == nullptr) return std::unexpected("no such menu item");
      // holds(rid, into) refuses an entry that is the target or contains it anywhere. For example,
      // adding menu 3 into submenu 9 that sits inside 3 fails.
      if (holds(r.state, *rid, into)) return std::unexpected("a menu cannot hold itself");
    } else if (!entry.is_object()) {
      return std::unexpected("an item is a handle or an object of options");
    }
  }
  std::vector<std::uint64_t> out;
  for (const auto& entry : list) {
    if (const auto rid = handle_in(entry)) {
      out.push_back(*rid);
      continue;
    }
    auto made = make_item(r, entry);
    if (!made) {
      // Only the items this call made are released. Handles the page passed in are kept, found by
      // searching the list again.
      for (const auto rid : out) {
        if (!std::ranges::any_of(list, [&](const json& e) { return handle_in(e) == rid; })) {
          r.state.resources.erase(rid);
        }
      }
      return std::unexpected(made.error());
    }
    out.push_back(*made);
  }
  // The handles in list order, ready to splice in one piece.
  return out;
}

// The menu or submenu a call is about. Items the page has closed since leave its list here, so
// the positions the page counts are those `items` shows.
std::expected<MenuNode*, std::string> container(const Reach& r) {
  MenuNode* node = node_of(r, r.handle());
  if (node == nullptr) return std::unexpected("no such menu");
  if (node->kind != Kind::Menu && node->kind != Kind::Submenu) {
    return std::unexpected("not a menu or submenu");
  }
  // Children whose handles no longer name a menu node are removed from the stored list for good,
  // not just skipped.
  std::erase_if(node->children, [&r](std::uint64_t rid) { return node_of(r, rid) == nullptr; });
  return node;
}

// With no position, items go first or last as `front` says. A position overrides `front` and is
// clamped: inserting at 10 into three items appends them at 3.
Result add_items(const Reach& r, std::optional<std::size_t> at_end_or_position, bool front) {
  auto menu = container(r);
  if (!menu) return fail(menu.error());
  // The items are resolved after the container has been pruned, and the cycle check runs against
  // this same handle.
  auto items = items_argument(r, r.handle());
  if (!items) return fail(items.error());
  auto& children = (*menu)->children;
  std::size_t position = front ? 0 : children.size();
  if (at_end_or_position) position = std::min(*at_end_or_position, children.size());
  // Nothing stops a node that is already in this or another menu from being added again, so one
  // node can show in several places, all showing its current state.
  children.insert(children.begin() + static_cast<std::ptrdiff_t>(position), items->begin(), items->end());
  return done();
}

Result remove_item(const Reach& r) {
  auto menu = container(r);
  if (!menu) return fail(menu.error());
  const auto rid = handle_in(r.call.args.at("item"));
  if (!rid) return fail("item must be a menu item's handle");
  auto& children = (*menu)->children;
  // Only the first occurrence is taken out. The node stays a resource the page can add again or
  // close.
  const auto it = std::ranges::find(children, *rid);
  if (it == children.end()) return fail("the item is not in this menu");
  children.erase(it);
  return done();
}

Result remove_at(const Reach& r) {
  auto menu = container(r);
  if (!menu) return fail(menu.error());
  const auto position = r.call.args.at("position").get<std::uint64_t>();
  auto& children = (*menu)->children;
  // A position past the end is answered with null, not an error: with three items, position 3
  // gives null.
  if (position >= children.size()) return nullptr;
  const std::uint64_t rid = children[position];
  children.erase(children.begin() + static_cast<std::ptrdiff_t>(position));
  const MenuNode* node = node_of(r, rid);
  // The removed item's description, in the same form items gives.
  return node != nullptr ? describe(rid, *node) : json(nullptr);
}

// Describes the live children in the order the positions count them.
Result items(const Reach& r) {
  auto menu = container(r);
  if (!menu) return fail(menu.error());
  json out = json::array();
  for (const auto rid : (*menu)->children) {
    if (const MenuNode* node = node_of(r, rid)) out.push_back(describe(rid, *node));
  }
  return out;
}

// The node a call about one item's property is about, when it has that property.
template <bool (*Has)(Kind)>
std::expected<MenuNode*, std::string> item(const Reach& r) {
  MenuNode* node = node_of(r, r.handle());
  if (node == nullptr) return std::unexpected("no such menu item");
  if (!Has(node->kind)) return std::unexpected("this kind of item has no such property");
  return node;
}
// Text belongs to everything but a root menu, and enabled to everything but root menus and
// predefined items. An accelerator belongs only to plain, check and icon items; set_icon cannot
// turn a plain item into an icon item.
bool has_text(Kind k) { return k != Kind::Menu; }
bool has_state(Kind k) { return k != Kind::Menu && k != Kind::Predefined; }
bool has_accelerator(Kind k) { return k == Kind::Item || k == Kind::Check || k == Kind::Icon; }
bool is_check(Kind k) { return k == Kind::Check; }
bool is_icon(Kind k) { return k == Kind::Icon; }

// Sets the menu as one of the window's or the application's menus, answering the one before.
Result set_as(const Reach& r, std::optional<std::uint64_t>& slot) {
  MenuNode* node = node_of(r, r.handle());
  // Only a root menu made by create_default qualifies; a submenu is refused.
  if (node == nullptr || node->kind != Kind::Menu) return fail("no such menu");
  json previous = nullptr;
  if (slot) {
    // The previous menu is reported only while its handle still names a node. One closed since
    // gives null.
    if (const MenuNode* old = node_of(r, *slot)) previous = describe(*slot, *old);
  }
  // Only the handle is recorded.
  slot = r.handle();
  return previous;
}

Result create_default(const Reach& r) {
  // The default menu is written as options and built through make_item, the same path page options
  // take.
  const auto predefined = [](std::string_view name) { return json{{"item", name}}; };
  const json options = {
      {{"text", "File"}, {"items", {predefined("CloseWindow"), predefined("Separator"), predefined("Quit")}}},
      {{"text", "Edit"},
       {"items", {predefined("Undo"), predefined("Redo"), predefined("Separator"), predefined("Cut"),
                  predefined("Copy"), predefined("Paste"), predefined("Separator"),
                  predefined("SelectAll")}}},
      {{"text", "Window"}, {"items", {predefined("Minimize"), predefined("Maximize")}}},
  };
  MenuNode root;
  root.kind = Kind::Menu;
  const std::uint64_t rid = r.state.add(r.call.webview_label, std::move(root));
  std::vector<std::uint64_t> children;
  for (const auto& o : options) {
    auto made = make_item(r, o);
    // A top-level menu that fails to build is left out rather than failing the call. Every name
    // used here is in kPredefined.
    if (made) children.push_back(*made);
  }
  MenuNode& menu = std::get<MenuNode>(r.state.resources.at(rid).value);
  // The root gets its handle's text as its id, for example rid 4 gives "4".
  menu.id = std::to_string(rid);
  menu.children = std::move(children);
  return describe(rid, menu);
}

Result popup(const Reach& r) {
  MenuNode* node = node_of(r, r.handle());
  // Unlike set_as, a submenu can be shown as a pop-up on its own.
  if (node == nullptr || (node->kind != Kind::Menu && node->kind != Kind::Submenu)) {
    return fail("no such menu");
  }
  // Any window label other than main fails.
  if (const auto* window = r.optional("window"); window != nullptr && *window != "main") {
    return fail("window not found: " + window->get<std::string>());
  }
  // Checked before the position is worked out, so the pointer is never queried when menus cannot
  // be shown.
  if (!r.services.make_menu) return fail("menus are not available");
  // Where: the point given in the window's client area (logical pixels), else the pointer.
  int x = 0;
  int y = 0;
  if (const auto* at = r.optional("at")) {
    if (!at->is_object() || !at->contains("x") || !at->contains("y") || !(*at)["x"].is_number() ||
        !(*at)["y"].is_number()) {
      return fail("at must be {x, y}");
    }
    // Fractions are truncated toward zero: 10.7 becomes 10.
    x = static_cast<int>((*at)["x"].get<double>());
    y = static_cast<int>((*at)["y"].get<double>());
  } else if (const auto cursor = r.services.cursor_position ? r.services.cursor_position() : std::nullopt) {
    const platform::WindowState state = r.desktop.window_state();
    // The pointer's position, less the client area's origin, clamped at 0. For example, pointer
    // (100, 50) with inner origin (120, 40) gives (0, 10). With no pointer position the menu opens
    // at (0, 0).
    x = std::max(0, cursor->x - state.inner.x);
    y = std::max(0, cursor->y - state.inner.y);
  }
  // The entries are a snapshot: changes made to the nodes later show only at the next popup.
  const std::vector<platform::MenuEntry> entries = menu_entries(r.state, *node);
  platform::Desktop& desktop = r.desktop;
  const FrameworkServices& services = r.services;
  FrameworkState& state = r.state;
  // The menu shown before goes now; a choice can only come from the one on screen.
  state.shown_menu.reset();
  // The callback holds desktop, services and state by reference, so they must outlive shown_menu.
  state.shown_menu = services.make_menu(entries, [&desktop, &services, &state](const std::string& id) {
    menu_item_chosen(desktop, services, state, id);
  });
  // A null menu from make_menu shows nothing, yet the call still succeeds.
  if (state.shown_menu) state.shown_menu->popup(x, y);
  return done();
}

constexpr std::array<ArgShape, 1> kHandleArgs = {{{"rid", Integer}}};
// `items` is Json so that a handle, a pair, an object or a list all reach items_argument.
constexpr std::array<ArgShape, 2> kItemsArgs = {{{"rid", Integer}, {"items", Json}}};
constexpr std::array<ArgShape, 3> kInsertArgs = {
    {{"rid", Integer}, {"items", Json}, {"position", Integer}}};
constexpr std::array<ArgShape, 2> kRemoveArgs = {{{"rid", Integer}, {"item", Json}}};
constexpr std::array<ArgShape, 2> kPositionArgs = {{{"rid", Integer}, {"position", Integer}}};
constexpr std::array<ArgShape, 3> kPopupArgs = {
    {{"rid", Integer}, {"window", String, OptionalNullable}, {"at", Object, OptionalNullable}}};
constexpr std::array<ArgShape, 2> kTextArgs = {{{"rid", Integer}, {"text", String}}};
constexpr std::array<ArgShape, 2> kEnabledArgs = {{{"rid", Integer}, {"enabled", Boolean}}};
constexpr std::array<ArgShape, 2> kCheckedArgs = {{{"rid", Integer}, {"checked", Boolean}}};
constexpr std::array<ArgShape, 2> kAcceleratorArgs = {
    {{"rid", Integer}, {"accelerator", String, OptionalNullable}}};
// A null or absent icon clears the picture.
constexpr std::array<ArgShape, 2> kIconArgs = {{{"rid", Integer}, {"icon", Json, OptionalNullable}}};
constexpr std::array<ArgShape, 2> kWindowMenuArgs = {
    {{"rid", Integer}, {"window", String, OptionalNullable}}};

// Each name is bound to its argument shape and handler. insert passes its position through, while
// prepend and append differ only in `front`.
constexpr std::array<FrameworkFunction, 20> kMenuFunctions = {{
    {{"menu:create_default", {}}, create_default},
    {{"menu:append", kItemsArgs}, [](const Reach& r) { return add_items(r, std::nullopt, false); }},
    {{"menu:prepend", kItemsArgs}, [](const Reach& r) { return add_items(r, std::nullopt, true); }},
    {{"menu:insert", kInsertArgs},
     [](const Reach& r) { return add_items(r, r.call.args.at("position").get<std::uint64_t>(), false); }},
    {{"menu:remove", kRemoveArgs}, remove_item},
    {{"menu:remove_at", kPositionArgs}, remove_at},
    {{"menu:items", kHandleArgs}, items},
    {{"menu:popup", kPopupArgs}, popup},
    {{"menu:text", kHandleArgs},
     [](const Reach& r) -> Result {
       auto node = item<has_text>(r);
       if (!node) return fail(node.error());
       // Predefined items answer with the page's text, or with their label when the page gave
       // none.
       return (*node)->text;
     }},
    {{"menu:set_text", kTextArgs},
     [](const Reach& r) -> Result {
       auto node = item<has_text>(r);
       if (!node) return fail(node.error());
       (*node)->text = r.text("text");
       return done();
     }},
    {{"menu:is_enabled", kHandleArgs},
     [](const Reach& r) -> Result {
       auto node = item<has_state>(r);
       if (!node) return fail(node.error());
       return (*node)->enabled;
     }},
    {{"menu:set_enabled", kEnabledArgs},
     [](const Reach& r) -> Result {
       auto node = item<has_state>(r);
       if (!node) return fail(node.error());
       (*node)->enabled = r.call.args.at("enabled").get<bool>();
       return done();
     }},
    {{"menu:is_checked", kHandleArgs},
     [](const Reach& r) -> Result {
       auto node = item<is_check>(r);
       if (!node) return fail(node.error());
       // Reports the current mark, including flips made by choices in menu_item_chosen.
       return (*node)->checked;
     }},
    {{"menu:set_checked", kCheckedArgs},
     [](const Reach& r) -> Result {
       auto node = item<is_check>(r);
       if (!node) return fail(node.error());
       (*node)->checked = r.call.args.at("checked").get<bool>();
       return done();
     }},
    {{"menu:set_accelerator", kAcceleratorArgs},
     [](const Reach& r) -> Result {
       auto node = item<has_accelerator>(r);
       if (!node) return fail(node.error());
       const auto* accelerator = r.optional("accelerator");
       (*node)->accelerator = accelerator != nullptr ? accelerator->get<std::string>() : "";
       return done();
     }},
    {{"menu:set_icon", kIconArgs},
     [](const Reach& r) -> Result {
       auto node = item<is_icon>(r);
       if (!node) return fail(node.error());
       const auto* icon = r.optional("icon");
       if (icon == nullptr) {
         (*node)->icon.reset();
         return done();
       }
       // A path given here is read and decoded synchronously on this thread.
       auto image = image_argument(r, *icon);
       if (!image) return fail(image.error());
       (*node)->icon = std::move(*image);
       return done();
     }},
    {{"menu:set_as_app_menu", kHandleArgs},
     [](const Reach& r) { return set_as(r, r.state.app_menu); }},
    {{"menu:set_as_window_menu", kWindowMenuArgs},
     [](const Reach& r) -> Result {
       if (const auto* window = r.optional("window"); window != nullptr && *window != "main") {
         return fail("window not found: " + window->get<std::string>());
       }
       // Takes the same window check as popup before the slot is set.
       return set_as(r, r.state.window_menu);
     }},
    // The macOS application menu's Window and Help menus: nothing on Linux.
    {{"menu:set_as_windows_menu_for_nsapp", kHandleArgs},
     [](const Reach& r) -> Result {
       // Only checks that the handle names a menu node, of any kind.
       if (node_of(r, r.handle()) == nullptr) return fail("no such menu");
       return done();
     }},
    {{"menu:set_as_help_menu_for_nsapp", kHandleArgs},
     [](const Reach& r) -> Result {
       if (node_of(r, r.handle()) == nullptr) return fail("no such menu");
       return done();
     }},
}};

platform::MenuEntry entry_of(const FrameworkState& s, std::uint64_t rid, const MenuNode& node) {
  platform::MenuEntry e;
  // The desktop's id is the prefix and the handle, for example rid 42 gives "r42", so a choice can
  // be traced back to its node. The page's own id never reaches the desktop.
  e.id = std::string(kEntryPrefix) + std::to_string(rid);
  e.label = node.text;
  e.accelerator = node.accelerator;
  e.enabled = node.enabled;
  e.icon = node.icon;
  switch (node.kind) {
    case Kind::Menu:
    case Kind::Submenu:
      e.kind = platform::MenuEntry::Kind::Submenu;
      // Root menus and submenus both become submenu entries, built recursively from their live
      // children.
      e.children = menu_entries(s, node);
      break;
    case Kind::Check:
      e.kind = platform::MenuEntry::Kind::Check;
      e.checked = node.checked;
      break;
    case Kind::Item:
    case Kind::Icon:
      // Plain and icon items keep the entry's default kind; the icon was already copied.
      break;
    case Kind::Predefined:
      if (node.predefined == "Separator") {
        e.kind = platform::MenuEntry::Kind::Separator;
      } else if (const Predefined* p = predefined_named(node.predefined)) {
        // Quit also lands here but has no system action, so the desktop reports it back like an
        // ordinary item.
        e.system = p->system;
      }
      break;
  }
  return e;
}

}  // namespace

std::span<const FrameworkFunction> menu_functions() { return kMenuFunctions; }

// Skips children whose handles are gone or do not name a menu node, keeping the order of the rest.
std::vector<platform::MenuEntry> menu_entries(const FrameworkState& state, const MenuNode& menu) {
  std::vector<platform::MenuEntry> out;
  for (const auto rid : menu.children) {
    const auto it = state.resources.find(rid);
    if (it == state.resources.end()) continue;
    if (const auto* node = std::get_if<MenuNode>(&it->second.value)) {
      out.push_back(entry_of(state, rid, *node));
    }
  }
  return out;
}

void menu_item_chosen(platform::Desktop& desktop, const FrameworkServices& services,
                      FrameworkState& state, std::string_view entry_id) {
  // Ids without this file's prefix belong to other menus and are ignored.
  if (!entry_id.starts_with(kEntryPrefix)) return;
  std::uint64_t rid = 0;
  const std::string_view digits = entry_id.substr(kEntryPrefix.size());
  // Only the leading run of digits is read, and a number too large for 64 bits is refused.
  if (std::from_chars(digits.data(), digits.data() + digits.size(), rid).ec != std::errc{}) return;
  const auto it = state.resources.find(rid);
  // An item closed since the menu was shown raises nothing.
  if (it == state.resources.end()) return;
  auto* node = std::get_if<MenuNode>(&it->second.value);
  if (node == nullptr) return;
  // Quit goes through the shell's own quit path and raises no event.
  if (node->kind == Kind::Predefined && node->predefined == "Quit") {
    if (services.quit) services.quit();
    return;
  }
  // A check item's mark flips when it is chosen, as the desktop showed it.
  if (node->kind == Kind::Check) node->checked = !node->checked;
  // The page's id is sent, not the handle. When the page gave no id, this is the handle's text.
  json payload = {{"id", node->id}};
  if (node->kind == Kind::Check) payload["checked"] = node->checked;
  deliver_event(desktop, it->second.owner, kChosenEvent, payload, it->second.owner);
}

}  // namespace tovisk::shell
