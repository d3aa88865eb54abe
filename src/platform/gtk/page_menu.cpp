// The pages' context menu, as an app's rather than a browser's: in an editable field Undo, Redo,
// Cut, Copy, Paste, Select All and, on a misspelt word, the spelling suggestions; on selected text
// Copy; on a link "Open Link in Browser" (where the new-window rule would open the default browser)
// and "Copy Link"; on an image "Copy Image". Nothing that navigates, opens a window, downloads or
// inspects is ever offered. A page that handles the contextmenu event itself keeps its own menu:
// the engine asks for this one only when the page let the event through. Spell checking follows
// the languages of the user's locale.
#include <functional>
#include <string>
#include <vector>

#include "platform/gtk/gtk_desktop.h"
#include "util/log.h"

namespace tovisk::platform::gtk {
namespace {

using Item = WebKitContextMenuItem*;

bool is_stock(Item item, WebKitContextMenuAction action) {
  return webkit_context_menu_item_get_stock_action(item) == action;
}

// An item that runs `run` with the view when chosen; the action lives as long as the item. The
// view may go while its menu is open: the weak pointer then reads null and nothing runs.
Item action_item(const char* name, const char* label, WebKitWebView* webview,
                 std::function<void(WebKitWebView*)> run) {
  struct Bound {
    WebKitWebView* webview;
    std::function<void(WebKitWebView*)> run;
  };
  const auto action = GObjectPtr<GSimpleAction>::adopt(g_simple_action_new(name, nullptr));
  auto* bound = new Bound{webview, std::move(run)};
  g_object_add_weak_pointer(G_OBJECT(webview), reinterpret_cast<gpointer*>(&bound->webview));
  g_signal_connect_data(
      action.get(), "activate", G_CALLBACK((+[](GSimpleAction*, GVariant*, gpointer data) {
        auto* b = static_cast<Bound*>(data);
        if (b->webview != nullptr) b->run(b->webview);
      })),
      bound,
      +[](gpointer data, GClosure*) {
        auto* b = static_cast<Bound*>(data);
        if (b->webview != nullptr) {
          g_object_remove_weak_pointer(G_OBJECT(b->webview), reinterpret_cast<gpointer*>(&b->webview));
        }
        delete b;
      },
      GConnectFlags{});
  return webkit_context_menu_item_new_from_gaction(G_ACTION(action.get()), label, nullptr);
}

Item editing_item(const char* name, const char* label, WebKitWebView* webview, const char* command) {
  return action_item(name, label, webview, [command](WebKitWebView* wv) {
    webkit_web_view_execute_editing_command(wv, command);
  });
}

// The labels of a menu as the user sees them, mnemonics left out; "-" for a separator.
std::string menu_labels(GtkMenuShell* menu) {
  std::string labels;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* it = children; it != nullptr; it = it->next) {
    if (!gtk_widget_get_visible(GTK_WIDGET(it->data))) continue;
    std::string label = "-";
    if (GTK_IS_MENU_ITEM(it->data) && !GTK_IS_SEPARATOR_MENU_ITEM(it->data)) {
      const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(it->data));
      label.clear();
      for (const char* c = text != nullptr ? text : ""; *c != '\0'; ++c) {
        if (*c != '_') label += *c;
      }
    }
    if (!labels.empty()) labels += " | ";
    labels += label;
  }
  g_list_free(children);
  return labels;
}

// Writes what the next pop-up menu shows to the log, read off the menu itself once it is up.
bool log_next_menu = false;

void watch_menus_once() {
  static bool watching = false;
  if (watching) return;
  watching = true;
  g_signal_add_emission_hook(
      g_signal_lookup("show", GTK_TYPE_WIDGET), 0,
      +[](GSignalInvocationHint*, guint, const GValue* params, gpointer) -> gboolean {
        GObject* widget = static_cast<GObject*>(g_value_get_object(&params[0]));
        if (log_next_menu && GTK_IS_MENU(widget)) {
          log_next_menu = false;
          log_line("ui", "context menu: " + menu_labels(GTK_MENU_SHELL(widget)));
        }
        return TRUE;
      },
      nullptr, nullptr);
}

}  // namespace

void GtkDesktop::watch_context_menu(View& view) {
  watch_menus_once();
  g_signal_connect(
      view.webview, "context-menu",
      G_CALLBACK((+[](WebKitWebView* webview, WebKitContextMenu* menu, GdkEvent*,
                     WebKitHitTestResult* hit, gpointer data) -> gboolean {
        auto& v = *static_cast<View*>(data);
        const bool editable = webkit_hit_test_result_context_is_editable(hit);
        const bool link = webkit_hit_test_result_context_is_link(hit);
        const bool image = webkit_hit_test_result_context_is_image(hit);
        const bool selection = webkit_hit_test_result_context_is_selection(hit);

        // The engine's own items that stay, with the state it gave them (Paste off when there is
        // nothing to paste); everything else goes.
        std::vector<GObjectPtr<WebKitContextMenuItem>> guesses;
        GObjectPtr<WebKitContextMenuItem> cut, copy, paste, select_all;
        for (GList* it = webkit_context_menu_get_items(menu); it != nullptr; it = it->next) {
          const Item item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
          const auto keep = [item] { return GObjectPtr<WebKitContextMenuItem>::add_ref(item); };
          if (is_stock(item, WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS)) guesses.push_back(keep());
          if (is_stock(item, WEBKIT_CONTEXT_MENU_ACTION_CUT)) cut = keep();
          if (is_stock(item, WEBKIT_CONTEXT_MENU_ACTION_COPY)) copy = keep();
          if (is_stock(item, WEBKIT_CONTEXT_MENU_ACTION_PASTE)) paste = keep();
          if (is_stock(item, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL)) select_all = keep();
        }
        webkit_context_menu_remove_all(menu);

        const auto add = [menu](Item item) { webkit_context_menu_append(menu, item); };
        const auto add_kept = [menu](GObjectPtr<WebKitContextMenuItem>& item, WebKitContextMenuAction a) {
          webkit_context_menu_append(menu, item ? item.get() : webkit_context_menu_item_new_from_stock_action(a));
        };
        const auto separate = [menu] {
          const guint n = webkit_context_menu_get_n_items(menu);
          if (n > 0 && !webkit_context_menu_item_is_separator(webkit_context_menu_last(menu))) {
            webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
          }
        };

        if (editable) {
          for (auto& guess : guesses) add(guess.get());
          separate();
          add(editing_item("undo", "_Undo", webview, WEBKIT_EDITING_COMMAND_UNDO));
          add(editing_item("redo", "_Redo", webview, WEBKIT_EDITING_COMMAND_REDO));
          separate();
          add_kept(cut, WEBKIT_CONTEXT_MENU_ACTION_CUT);
          add_kept(copy, WEBKIT_CONTEXT_MENU_ACTION_COPY);
          add_kept(paste, WEBKIT_CONTEXT_MENU_ACTION_PASTE);
          separate();
          add_kept(select_all, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL);
        } else if (selection) {
          add_kept(copy, WEBKIT_CONTEXT_MENU_ACTION_COPY);
        }
        if (link && !editable) {
          const char* uri = webkit_hit_test_result_get_link_uri(hit);
          const std::string target = uri != nullptr ? uri : "";
          separate();
          if (v.spec.opens_in_browser && v.spec.on_new_window && v.spec.opens_in_browser(target)) {
            // The same rule as a link the page opens in a new window, which hands it over.
            add(action_item("open-link", "Open Link in _Browser", webview,
                            [desktop = v.owner, label = v.label, target](WebKitWebView*) {
                              const auto it = desktop->views_.find(label);
                              if (it != desktop->views_.end() && it->second->spec.on_new_window) {
                                it->second->spec.on_new_window(target);
                              }
                            }));
          }
          add(webkit_context_menu_item_new_from_stock_action_with_label(
              WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD, "Copy Link"));
        }
        if (image && !editable) {
          separate();
          add(webkit_context_menu_item_new_from_stock_action_with_label(
              WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD, "Copy Image"));
        }
        if (webkit_context_menu_get_n_items(menu) == 0) return TRUE;  // nothing to offer: no menu
        log_next_menu = true;
        return FALSE;
      })),
      &view);
}

void GtkDesktop::enable_spell_checking(WebKitWebContext* context) {
  // The locale's languages as the dictionaries name them ("en_US", "de"); the C locale names none,
  // and then English is checked.
  std::vector<std::string> languages;
  for (const char* const* name = g_get_language_names(); *name != nullptr; ++name) {
    const std::string language = *name;
    if (language == "C" || language == "POSIX" || language.find_first_of(".@") != std::string::npos) {
      continue;
    }
    languages.push_back(language);
  }
  if (languages.empty()) languages.push_back("en_US");
  std::vector<const char*> list;
  for (const auto& language : languages) list.push_back(language.c_str());
  list.push_back(nullptr);
  webkit_web_context_set_spell_checking_languages(context, list.data());
  webkit_web_context_set_spell_checking_enabled(context, TRUE);
}

}  // namespace tovisk::platform::gtk
