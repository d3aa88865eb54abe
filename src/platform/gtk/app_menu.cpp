// The application menu as a GtkMenu shown as a pop-up over the main window. It is never attached
// to the window, so its accelerators are labels only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <string>

#include "platform/gtk/glib_ptr.h"
#include "platform/gtk/window_pieces.h"
#include "util/thread_check.h"

namespace tovisk::platform::gtk {
namespace {

// "CmdOrCtrl+," → "<Primary>comma", the form GTK parses.
std::string gtk_accelerator(std::string_view hint) {
  std::string out;
  while (!hint.empty()) {
    const auto plus = hint.find('+', 1);
    const std::string_view part = hint.substr(0, plus);
    hint = plus == std::string_view::npos ? std::string_view{} : hint.substr(plus + 1);
    if (!hint.empty()) {
      if (part == "CmdOrCtrl" || part == "Ctrl") out += "<Primary>";
      else if (part == "Alt") out += "<Alt>";
      else if (part == "Shift") out += "<Shift>";
      continue;
    }
    if (part == ",") out += "comma";
    else if (part.size() == 1) out += static_cast<char>(g_ascii_tolower(part[0]));
    else out += part;
  }
  return out;
}

// Main thread.
class GtkAppMenu final : public AppMenu {
 public:
  GtkAppMenu(GtkDesktop& desktop, const std::vector<MenuEntry>& entries, MenuItemHandler on_item)
      : desktop_(desktop),
        on_item_(std::move(on_item)),
        // A new menu already belongs to a window of its own; this is our reference besides.
        menu_(GObjectPtr<GtkWidget>::add_ref(gtk_menu_new())) {
    fill(GTK_MENU_SHELL(menu_.get()), entries);
    gtk_widget_show_all(menu_.get());
  }
  GtkAppMenu(const GtkAppMenu&) = delete;
  GtkAppMenu& operator=(const GtkAppMenu&) = delete;

  // The menu's own window holds it too: destroying it detaches it from the main window and
  // drops its items, and with them the bindings that point at this object.
  ~GtkAppMenu() override {
    TOVISK_CHECK_ON_THREAD(thread_);
    gtk_widget_destroy(menu_.get());
  }

  void popup(int x, int y) override {
    TOVISK_CHECK_ON_THREAD(thread_);
    GtkWidget* window = desktop_.window_widget();
    if (window == nullptr || !gtk_widget_get_realized(window)) {
      return;
    }
    GtkMenu* menu = GTK_MENU(menu_.get());
    if (gtk_menu_get_attach_widget(menu) == nullptr) {
      gtk_menu_attach_to_widget(menu, window, nullptr);
    }
    const GdkRectangle at{x, y, 1, 1};
    // A menu needs the input event it opens for: from its device and time (its serial on
    // Wayland) the menu takes the pointer and the keyboard; without one, GTK warns and a
    // Wayland compositor leaves the keyboard with the page.
    const GBoxedPtr<GdkEvent, gdk_event_free> trigger(desktop_.popup_trigger());
    gtk_menu_popup_at_rect(menu, gtk_widget_get_window(window), &at, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, trigger.get());
  }

  void set_checked(std::string_view id, bool checked) override {
    TOVISK_CHECK_ON_THREAD(thread_);
    const auto it = checks_.find(std::string(id));
    if (it == checks_.end()) return;
    setting_ = true;  // setting the state emits "activate", which is not the user's choice
    gtk_check_menu_item_set_active(it->second, checked ? TRUE : FALSE);
    setting_ = false;
  }

 private:
  struct Binding {
    GtkAppMenu* menu;
    std::string id;
    SystemMenuItem system;
  };

  void fill(GtkMenuShell* shell, const std::vector<MenuEntry>& entries) {
    for (const auto& entry : entries) {
      GtkWidget* widget = nullptr;
      switch (entry.kind) {
        case MenuEntry::Kind::Separator:
          gtk_menu_shell_append(shell, gtk_separator_menu_item_new());
          continue;
        case MenuEntry::Kind::Submenu: {
          widget = gtk_menu_item_new_with_label(entry.label.c_str());
          GtkWidget* sub = gtk_menu_new();
          fill(GTK_MENU_SHELL(sub), entry.children);
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
          // A disabled submenu shows greyed out and does not open.
          gtk_widget_set_sensitive(widget, entry.enabled ? TRUE : FALSE);
          gtk_menu_shell_append(shell, widget);
          continue;
        }
        case MenuEntry::Kind::Check:
          widget = gtk_check_menu_item_new_with_label(entry.label.c_str());
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), entry.checked);
          checks_[entry.id] = GTK_CHECK_MENU_ITEM(widget);
          break;
        case MenuEntry::Kind::Item:
          widget = gtk_menu_item_new_with_label(entry.label.c_str());
          break;
      }
      gtk_widget_set_sensitive(widget, entry.enabled ? TRUE : FALSE);
      if (!entry.accelerator.empty()) {
        guint key = 0;
        GdkModifierType mods{};
        gtk_accelerator_parse(gtk_accelerator(entry.accelerator).c_str(), &key, &mods);
        GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget));
        if (key != 0 && GTK_IS_ACCEL_LABEL(label)) {
          gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
        }
      }
      // After the accelerator, which is set on the label while it is the item's child.
      if (entry.icon && entry.icon->width > 0 && entry.icon->height > 0) {
        add_icon(widget, *entry.icon);
      }
      g_signal_connect_data(widget, "activate", G_CALLBACK(&GtkAppMenu::on_activate),
                            new Binding{this, entry.id, entry.system},
                            +[](gpointer data, GClosure*) { delete static_cast<Binding*>(data); },
                            GConnectFlags{});
      gtk_menu_shell_append(shell, widget);
    }
  }

  // An image before the item's label, at the menu's icon size.
  static void add_icon(GtkWidget* item, const RgbaImage& icon) {
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
    if (label == nullptr) return;
    auto* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
        bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4));
    g_bytes_unref(bytes);
    int size = 16;
    gtk_icon_size_lookup(GTK_ICON_SIZE_MENU, &size, nullptr);
    auto scaled = GObjectPtr<GdkPixbuf>::adopt(
        gdk_pixbuf_scale_simple(pixbuf.get(), size, size, GDK_INTERP_BILINEAR));
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    g_object_ref(label);
    gtk_container_remove(GTK_CONTAINER(item), label);
    gtk_box_pack_start(GTK_BOX(box), gtk_image_new_from_pixbuf(scaled.get()), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
    g_object_unref(label);
    gtk_container_add(GTK_CONTAINER(item), box);
  }

  static void on_activate(GtkMenuItem* item, gpointer data) {
    auto* binding = static_cast<Binding*>(data);
    GtkAppMenu& self = *binding->menu;
    if (self.setting_) return;
    if (binding->system != SystemMenuItem::None) {
      self.run_system(binding->system);
      return;
    }
    if (GTK_IS_CHECK_MENU_ITEM(item)) {
      // The state shown is the one read back after the change, not GTK's own flip.
      self.setting_ = true;
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item),
                                     !gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)));
      self.setting_ = false;
    }
    if (self.on_item_) self.on_item_(binding->id);
  }

  void run_system(SystemMenuItem which) {
    const auto edit = [this](const char* command) {
      if (WebKitWebView* view = desktop_.focused_webview()) {
        webkit_web_view_execute_editing_command(view, command);
      }
    };
    switch (which) {
      case SystemMenuItem::Undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
      case SystemMenuItem::Redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
      case SystemMenuItem::Cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
      case SystemMenuItem::Copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
      case SystemMenuItem::Paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
      case SystemMenuItem::SelectAll: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
      case SystemMenuItem::CloseWindow: desktop_.request_close(); break;
      case SystemMenuItem::Minimize: desktop_.minimize(); break;
      case SystemMenuItem::Maximize:
        if (GtkWidget* window = desktop_.window_widget()) gtk_window_maximize(GTK_WINDOW(window));
        break;
      case SystemMenuItem::None: break;
    }
  }

  GtkDesktop& desktop_;
  MenuItemHandler on_item_;
  GObjectPtr<GtkWidget> menu_;
  // The check items, owned by the menu.
  std::map<std::string, GtkCheckMenuItem*> checks_;
  bool setting_ = false;
  TOVISK_THREAD_CHECKER(thread_);
};

}  // namespace

std::unique_ptr<AppMenu> create_app_menu(GtkDesktop& desktop, const std::vector<MenuEntry>& entries,
                                         MenuItemHandler on_item) {
  return std::make_unique<GtkAppMenu>(desktop, entries, std::move(on_item));
}

}  // namespace tovisk::platform::gtk
