// The tray icon as a StatusNotifierItem on the session bus, with its menu served by libdbusmenu.
// We export the item ourselves rather than through an indicator library because the shell needs
// what those libraries leave out: a tooltip, an icon given as pixels, and a primary click that
// opens the window instead of the menu. An item registers with the desktop's
// StatusNotifierWatcher whenever one appears, so a panel started after the shell still shows it.
// Hosts that draw no menu from the exported one (swaybar and some others) ask the item to show its
// own with ContextMenu: the same items then pop up as a GTK menu at the pointer.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/dbusmenu-glib.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <utility>

#include "platform/desktop_integration.h"
#include "platform/gtk/glib_log.h"
#include "platform/gtk/glib_ptr.h"
#include "util/thread_check.h"

namespace tovisk::platform {
namespace {

using gtk::GBoxedPtr;
using gtk::GErrorHolder;
using gtk::GObjectPtr;
using gtk::LogOnce;
using gtk::log_error;

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
    <property name="XAyatanaLabel" type="s" access="read"/>
    <property name="XAyatanaLabelGuide" type="s" access="read"/>
    <signal name="XAyatanaNewLabel"><arg name="label" type="s"/><arg name="guide" type="s"/></signal>
  </interface>
</node>)xml";

// Menu labels treat "_" as a mnemonic mark; an app's name is shown as written.
std::string menu_label(std::string_view text) {
  std::string out;
  for (const char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// The item's image: ARGB32 in network byte order, as the protocol wants it.
GVariant* pixmap_variant(const RgbaImage& image) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  if (image.width > 0 && image.height > 0) {
    std::string argb(image.rgba.size(), '\0');
    for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
      argb[i] = static_cast<char>(image.rgba[i + 3]);
      argb[i + 1] = static_cast<char>(image.rgba[i]);
      argb[i + 2] = static_cast<char>(image.rgba[i + 1]);
      argb[i + 3] = static_cast<char>(image.rgba[i + 2]);
    }
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", image.width, image.height, bytes);
  }
  return g_variant_builder_end(&list);
}

// Made on the main thread and used there, apart from set_tooltip and set_icon, which any thread
// may call: the runner's thread sets the tooltip while the main thread sets it and the icon for the
// reply indicator. Those two are kept under `mutex_`, which the main thread takes to answer the
// host's reads of them (GDBus calls the object's handlers on the thread that registered it).
class StatusNotifierTray final : public Tray {
 public:
  StatusNotifierTray(std::string_view id, const RgbaImage& icon, std::string_view tooltip,
                     TrayHandlers handlers)
      : id_(id), icon_(icon), tooltip_(tooltip), handlers_(std::move(handlers)) {
    GErrorHolder error;
    connection_ = GObjectPtr<GDBusConnection>::adopt(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (!connection_) {
      // No session bus: the shell runs without a tray icon.
      log_error("tray", "no session bus, no tray icon", error);
      return;
    }
    const GBoxedPtr<GDBusNodeInfo, g_dbus_node_info_unref> node(
        g_dbus_node_info_new_for_xml(kIntrospection, error.out()));
    if (node == nullptr) {
      log_error("tray", "no tray icon", error);
      return;
    }
    static const GDBusInterfaceVTable vtable = {&StatusNotifierTray::on_method,
                                                &StatusNotifierTray::on_get_property, nullptr, {}};
    registration_ = g_dbus_connection_register_object(connection_.get(), kItemPath,
                                                      node->interfaces[0], &vtable, this, nullptr,
                                                      error.out());
    if (registration_ == 0) {
      log_error("tray", "tray icon not exported", error);
    }

    server_ = GObjectPtr<DbusmenuServer>::adopt(dbusmenu_server_new(kMenuPath));
    root_ = GObjectPtr<DbusmenuMenuitem>::adopt(dbusmenu_menuitem_new());
    dbusmenu_server_set_root(server_.get(), root_.get());

    bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    owner_id_ = g_bus_own_name_on_connection(connection_.get(), bus_name_.c_str(),
                                             G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr,
                                             nullptr);
    // Register with every watcher that appears, now or later.
    watch_id_ = g_bus_watch_name_on_connection(
        connection_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection* connection, const gchar*, const gchar*, gpointer self) {
          auto* tray = static_cast<StatusNotifierTray*>(self);
          tray->host_ = true;
          g_dbus_connection_call(connection, kWatcherName, kWatcherPath, kWatcherName,
                                 "RegisterStatusNotifierItem",
                                 g_variant_new("(s)", tray->bus_name_.c_str()), nullptr,
                                 G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &on_registered, nullptr);
        },
        +[](GDBusConnection*, const gchar*, gpointer self) {
          static_cast<StatusNotifierTray*>(self)->host_ = false;
        },
        this, nullptr);
  }
  StatusNotifierTray(const StatusNotifierTray&) = delete;
  StatusNotifierTray& operator=(const StatusNotifierTray&) = delete;

  // Everything that calls back into this object is cut: the watch, the exported object and the
  // menu items' handlers; the menu's server goes with its last reference.
  ~StatusNotifierTray() override {
    TOVISK_CHECK_ON_THREAD(thread_);
    if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
    if (owner_id_ != 0) g_bus_unown_name(owner_id_);
    if (registration_ != 0) {
      g_dbus_connection_unregister_object(connection_.get(), registration_);
    }
    if (root_) disconnect(root_.get());
    if (popup_ != nullptr) gtk_widget_destroy(popup_);
  }

  void set_menu(const std::vector<TrayMenuItem>& items) override {
    TOVISK_CHECK_ON_THREAD(thread_);
    items_ = items;
    if (!server_) return;
    auto root = GObjectPtr<DbusmenuMenuitem>::adopt(dbusmenu_menuitem_new());
    fill(root.get(), items);
    dbusmenu_server_set_root(server_.get(), root.get());
    // The old items may still be delivering an event further up the stack; they go once idle.
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, +[](gpointer old) -> gboolean {
                      g_object_unref(old);
                      return G_SOURCE_REMOVE;
                    },
                    std::exchange(root_, std::move(root)).release(), nullptr);
  }

  void fill(DbusmenuMenuitem* parent, const std::vector<TrayMenuItem>& items) {
    for (const auto& item : items) {
      const auto entry = GObjectPtr<DbusmenuMenuitem>::adopt(dbusmenu_menuitem_new());
      if (item.kind == TrayMenuItem::Kind::Separator) {
        dbusmenu_menuitem_property_set(entry.get(), DBUSMENU_MENUITEM_PROP_TYPE,
                                       DBUSMENU_CLIENT_TYPES_SEPARATOR);
      } else {
        dbusmenu_menuitem_property_set(entry.get(), DBUSMENU_MENUITEM_PROP_LABEL,
                                       menu_label(item.label).c_str());
        dbusmenu_menuitem_property_set_bool(entry.get(), DBUSMENU_MENUITEM_PROP_ENABLED,
                                            item.enabled ? TRUE : FALSE);
        if (item.kind == TrayMenuItem::Kind::Check) {
          dbusmenu_menuitem_property_set(entry.get(), DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                         DBUSMENU_MENUITEM_TOGGLE_CHECK);
          dbusmenu_menuitem_property_set_int(entry.get(), DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                             item.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                          : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
        }
        g_object_set_data_full(G_OBJECT(entry.get()), "tovisk-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(entry.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                         G_CALLBACK(&StatusNotifierTray::on_item_activated), this);
      }
      if (item.kind == TrayMenuItem::Kind::Submenu) {
        dbusmenu_menuitem_property_set(entry.get(), DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                       DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
        fill(entry.get(), item.children);
      }
      // The parent takes a reference of its own.
      dbusmenu_menuitem_child_append(parent, entry.get());
    }
  }

  void disconnect(DbusmenuMenuitem* parent) {
    for (GList* it = dbusmenu_menuitem_get_children(parent); it != nullptr; it = it->next) {
      g_signal_handlers_disconnect_by_data(it->data, this);
      disconnect(static_cast<DbusmenuMenuitem*>(it->data));
    }
  }

  void set_checked(std::string_view id, bool checked) override {
    TOVISK_CHECK_ON_THREAD(thread_);
    for (auto& item : items_) {
      if (item.kind == TrayMenuItem::Kind::Check && item.id == id) item.checked = checked;
    }
    if (!root_) return;
    for (GList* it = dbusmenu_menuitem_get_children(root_.get()); it != nullptr; it = it->next) {
      auto* entry = static_cast<DbusmenuMenuitem*>(it->data);
      const char* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(entry), "tovisk-id"));
      if (item_id != nullptr && id == item_id) {
        dbusmenu_menuitem_property_set_int(entry, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                           checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                   : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
      }
    }
  }

  // A hidden icon is as good as none: there is nothing to come back through.
  bool has_host() const override {
    TOVISK_CHECK_ON_THREAD(thread_);
    return host_ && visible_;
  }

  void set_label(std::string_view text) override {
    TOVISK_CHECK_ON_THREAD(thread_);
    if (label_ == text) return;
    label_ = text;
    emit("XAyatanaNewLabel", g_variant_new("(ss)", label_.c_str(), ""));
  }

  void set_visible(bool visible) override {
    TOVISK_CHECK_ON_THREAD(thread_);
    if (visible_ == visible) return;
    visible_ = visible;
    emit("NewStatus", g_variant_new("(s)", visible ? "Active" : "Passive"));
  }

  void set_menu_on_primary_click(bool on) override {
    TOVISK_CHECK_ON_THREAD(thread_);
    menu_on_primary_ = on;
  }

  // Any thread.
  void set_tooltip(std::string_view text) override {
    {
      std::lock_guard lock(mutex_);
      // The runner sets the same text about ten times a second; only a change is news.
      if (tooltip_ == text) return;
      tooltip_ = text;
    }
    emit("NewToolTip");
  }

  // Any thread.
  void set_icon(const RgbaImage& image) override {
    {
      std::lock_guard lock(mutex_);
      if (icon_ == image) return;
      icon_ = image;
    }
    emit("NewIcon");
  }

 private:
  // Any thread: GDBus sends signals from whichever thread emits them. The connection is set at
  // construction and kept until the tray goes.
  void emit(const char* signal, GVariant* parameters = nullptr) {
    if (!connection_) {
      if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
      return;
    }
    GErrorHolder error;
    if (!g_dbus_connection_emit_signal(connection_.get(), nullptr, kItemPath, kItemInterface,
                                       signal, parameters, error.out())) {
      emit_failed_("tray", std::string("tray icon not updated (") + signal + ")", error);
    }
  }

  // The watcher's answer to the registration; a watcher that refuses the item shows no icon.
  static void on_registered(GObject* connection, GAsyncResult* result, gpointer) {
    GErrorHolder error;
    const GBoxedPtr<GVariant, g_variant_unref> reply(
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, error.out()));
    if (reply == nullptr) {
      log_error("tray", "tray icon not registered with the panel", error);
    }
  }

  static void on_item_activated(DbusmenuMenuitem* entry, guint, gpointer self) {
    auto* tray = static_cast<StatusNotifierTray*>(self);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(entry), "tovisk-id"));
    if (id != nullptr && tray->handlers_.on_menu_item) {
      tray->handlers_.on_menu_item(id);
    }
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer self) {
    auto* tray = static_cast<StatusNotifierTray*>(self);
    // Only the primary click opens the window; the menu is the host's to show (or ours, when the
    // host asks for it with ContextMenu), and other buttons and scrolling do nothing.
    // A page may have asked for the menu on the primary click instead (ItemIsMenu); a host that
    // calls Activate all the same gets nothing.
    if (g_strcmp0(method, "Activate") == 0 && !tray->menu_on_primary_ && tray->handlers_.on_activate) {
      tray->handlers_.on_activate();
    }
    // Answered first: the host's call does not wait for the menu.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (g_strcmp0(method, "ContextMenu") == 0) {
      gint32 x = 0;
      gint32 y = 0;
      g_variant_get(parameters, "(ii)", &x, &y);
      tray->pop_up_menu(x, y);
    }
  }

  struct PopupChoice {
    StatusNotifierTray* tray;
    std::string id;
  };

  // The items as a GTK menu: labels as written (no mnemonics), check marks, greyed-out items and
  // submenus as the exported menu has them.
  void fill_popup(GtkMenuShell* shell, const std::vector<TrayMenuItem>& items) {
    for (const auto& item : items) {
      GtkWidget* widget = nullptr;
      switch (item.kind) {
        case TrayMenuItem::Kind::Separator:
          gtk_menu_shell_append(shell, gtk_separator_menu_item_new());
          continue;
        case TrayMenuItem::Kind::Check:
          widget = gtk_check_menu_item_new_with_label(item.label.c_str());
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked ? TRUE : FALSE);
          break;
        case TrayMenuItem::Kind::Submenu: {
          widget = gtk_menu_item_new_with_label(item.label.c_str());
          GtkWidget* sub = gtk_menu_new();
          fill_popup(GTK_MENU_SHELL(sub), item.children);
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
          break;
        }
        case TrayMenuItem::Kind::Item:
          widget = gtk_menu_item_new_with_label(item.label.c_str());
          break;
      }
      gtk_widget_set_sensitive(widget, item.enabled ? TRUE : FALSE);
      if (item.kind != TrayMenuItem::Kind::Submenu) {
        g_signal_connect_data(
            widget, "activate", G_CALLBACK(&StatusNotifierTray::on_popup_item),
            new PopupChoice{this, item.id},
            +[](gpointer data, GClosure*) { delete static_cast<PopupChoice*>(data); },
            GConnectFlags{});
      }
      gtk_menu_shell_append(shell, widget);
    }
  }

  static void on_popup_item(GtkMenuItem*, gpointer data) {
    const auto* choice = static_cast<PopupChoice*>(data);
    if (choice->tray->handlers_.on_menu_item) choice->tray->handlers_.on_menu_item(choice->id);
  }

  // Shows the menu where the pointer is (the host's x and y when no pointer can be read), made
  // afresh from the items as they are now. The one shown before goes: an item's "activate" comes
  // after its menu closes, so a menu is kept until the next one replaces it.
  void pop_up_menu(int x, int y) {
    TOVISK_CHECK_ON_THREAD(thread_);
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || items_.empty()) return;
    if (popup_ != nullptr) gtk_widget_destroy(std::exchange(popup_, nullptr));
    popup_ = gtk_menu_new();
    fill_popup(GTK_MENU_SHELL(popup_), items_);
    gtk_widget_show_all(popup_);

    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    GdkScreen* screen = nullptr;
    int at_x = x;
    int at_y = y;
    if (pointer != nullptr) gdk_device_get_position(pointer, &screen, &at_x, &at_y);
    GdkWindow* root =
        gdk_screen_get_root_window(screen != nullptr ? screen : gdk_screen_get_default());
    // The menu takes the pointer and the keyboard for the device and time of the event it opens
    // for; the host's click reached the host, not us, so a press of the seat's pointer stands in.
    const GBoxedPtr<GdkEvent, gdk_event_free> trigger(gdk_event_new(GDK_BUTTON_PRESS));
    trigger->button.window = GDK_WINDOW(g_object_ref(root));
    trigger->button.send_event = TRUE;
    trigger->button.time = GDK_CURRENT_TIME;
    trigger->button.x_root = at_x;
    trigger->button.y_root = at_y;
    if (pointer != nullptr) gdk_event_set_device(trigger.get(), pointer);
    const GdkRectangle at{at_x, at_y, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(popup_), root, &at, GDK_GRAVITY_SOUTH_EAST,
                           GDK_GRAVITY_NORTH_WEST, trigger.get());
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* name, GError** error, gpointer self) {
    auto* tray = static_cast<StatusNotifierTray*>(self);
    const std::string_view property = name;
    if (property == "Category") return g_variant_new_string("ApplicationStatus");
    if (property == "Id") return g_variant_new_string(tray->id_.c_str());
    if (property == "Title") return g_variant_new_string("Tovisk");
    if (property == "Status") return g_variant_new_string(tray->visible_ ? "Active" : "Passive");
    if (property == "WindowId") return g_variant_new_int32(0);
    if (property == "ItemIsMenu") return g_variant_new_boolean(tray->menu_on_primary_ ? TRUE : FALSE);
    if (property == "XAyatanaLabel") return g_variant_new_string(tray->label_.c_str());
    if (property == "XAyatanaLabelGuide") return g_variant_new_string("");
    if (property == "Menu") return g_variant_new_object_path(kMenuPath);
    if (property == "IconName" || property == "OverlayIconName" ||
        property == "AttentionIconName" || property == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    std::lock_guard lock(tray->mutex_);
    if (property == "IconPixmap") return pixmap_variant(tray->icon_);
    if (property == "OverlayIconPixmap" || property == "AttentionIconPixmap") {
      return pixmap_variant(RgbaImage{});
    }
    if (property == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "", pixmap_variant(RgbaImage{}), tray->tooltip_.c_str(),
                           "");
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }

  const std::string id_;
  // Written by any thread through set_tooltip and set_icon, read on the main thread.
  std::mutex mutex_;
  RgbaImage icon_;
  std::string tooltip_;
  const TrayHandlers handlers_;
  // Main thread from here on, but for the connection, which emit uses as it is.
  GObjectPtr<GDBusConnection> connection_;
  guint registration_ = 0;
  guint owner_id_ = 0;
  guint watch_id_ = 0;
  bool host_ = false;  // a StatusNotifierWatcher is on the bus
  // What pages may change: the text beside the icon, whether it shows, and what a primary click
  // does.
  std::string label_;
  bool visible_ = true;
  bool menu_on_primary_ = false;
  std::string bus_name_;
  GObjectPtr<DbusmenuServer> server_;
  GObjectPtr<DbusmenuMenuitem> root_;
  std::vector<TrayMenuItem> items_;  // the menu's items, for the menu shown on ContextMenu
  GtkWidget* popup_ = nullptr;       // the last menu shown on ContextMenu; its window owns it
  LogOnce emit_failed_;
  TOVISK_THREAD_CHECKER(thread_);
};

}  // namespace

std::unique_ptr<Tray> create_tray(std::string_view id, const RgbaImage& icon,
                                  std::string_view tooltip, TrayHandlers handlers) {
  return std::make_unique<StatusNotifierTray>(id, icon, tooltip, std::move(handlers));
}

}  // namespace tovisk::platform
