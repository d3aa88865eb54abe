// The tray icon as a StatusNotifierItem on the session bus, with its menu served by libdbusmenu.
// We export the item ourselves rather than through an indicator library because the shell needs
// what those libraries leave out: a tooltip, an icon given as pixels, and a primary click that
// opens the window instead of the menu. An item registers with the desktop's
// StatusNotifierWatcher whenever one appears, so a panel started after the shell still shows it.
#include <gio/gio.h>
#include <libdbusmenu-glib/dbusmenu-glib.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "platform/desktop_integration.h"

namespace tovisk::platform {
namespace {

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

class StatusNotifierTray final : public Tray {
 public:
  StatusNotifierTray(std::string_view id, const RgbaImage& icon, std::string_view tooltip,
                     TrayHandlers handlers)
      : id_(id), icon_(icon), tooltip_(tooltip), handlers_(std::move(handlers)) {
    connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (connection_ == nullptr) {
      return;  // no session bus: the shell runs without a tray icon
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {&StatusNotifierTray::on_method,
                                                &StatusNotifierTray::on_get_property, nullptr, {}};
    registration_ = g_dbus_connection_register_object(connection_, kItemPath, node->interfaces[0],
                                                      &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);

    server_ = dbusmenu_server_new(kMenuPath);
    root_ = dbusmenu_menuitem_new();
    dbusmenu_server_set_root(server_, root_);

    bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    owner_id_ = g_bus_own_name_on_connection(connection_, bus_name_.c_str(),
                                             G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr,
                                             nullptr);
    // Register with every watcher that appears, now or later.
    watch_id_ = g_bus_watch_name_on_connection(
        connection_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection* connection, const gchar*, const gchar*, gpointer self) {
          auto* tray = static_cast<StatusNotifierTray*>(self);
          g_dbus_connection_call(connection, kWatcherName, kWatcherPath, kWatcherName,
                                 "RegisterStatusNotifierItem",
                                 g_variant_new("(s)", tray->bus_name_.c_str()), nullptr,
                                 G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
        },
        nullptr, this, nullptr);
  }

  void set_menu(const std::vector<TrayMenuItem>& items) override {
    if (server_ == nullptr) return;
    DbusmenuMenuitem* root = dbusmenu_menuitem_new();
    for (const auto& item : items) {
      DbusmenuMenuitem* entry = dbusmenu_menuitem_new();
      if (item.kind == TrayMenuItem::Kind::Separator) {
        dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_TYPE,
                                       DBUSMENU_CLIENT_TYPES_SEPARATOR);
      } else {
        dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_LABEL,
                                       menu_label(item.label).c_str());
        dbusmenu_menuitem_property_set_bool(entry, DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
        if (item.kind == TrayMenuItem::Kind::Check) {
          dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                         DBUSMENU_MENUITEM_TOGGLE_CHECK);
          dbusmenu_menuitem_property_set_int(entry, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                             item.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                          : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
        }
        g_object_set_data_full(G_OBJECT(entry), "tovisk-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(entry, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                         G_CALLBACK(&StatusNotifierTray::on_item_activated), this);
      }
      dbusmenu_menuitem_child_append(root, entry);
      g_object_unref(entry);
    }
    dbusmenu_server_set_root(server_, root);
    // The old items may still be delivering an event further up the stack; they go once idle.
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, +[](gpointer old) -> gboolean {
                      g_object_unref(old);
                      return G_SOURCE_REMOVE;
                    },
                    root_, nullptr);
    root_ = root;
  }

  void set_checked(std::string_view id, bool checked) override {
    if (root_ == nullptr) return;
    for (GList* it = dbusmenu_menuitem_get_children(root_); it != nullptr; it = it->next) {
      auto* entry = static_cast<DbusmenuMenuitem*>(it->data);
      const char* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(entry), "tovisk-id"));
      if (item_id != nullptr && id == item_id) {
        dbusmenu_menuitem_property_set_int(entry, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                           checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                   : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
      }
    }
  }

  void set_tooltip(std::string_view text) override {
    {
      std::lock_guard lock(mutex_);
      // The runner sets the same text about ten times a second; only a change is news.
      if (tooltip_ == text) return;
      tooltip_ = text;
    }
    emit("NewToolTip");
  }

  void set_icon(const RgbaImage& image) override {
    {
      std::lock_guard lock(mutex_);
      if (icon_ == image) return;
      icon_ = image;
    }
    emit("NewIcon");
  }

 private:
  void emit(const char* signal) {
    if (connection_ != nullptr) {
      g_dbus_connection_emit_signal(connection_, nullptr, kItemPath, kItemInterface, signal,
                                    nullptr, nullptr);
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
                        const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                        gpointer self) {
    auto* tray = static_cast<StatusNotifierTray*>(self);
    // Only the primary click opens the window; the menu is the host's to show, and other buttons
    // and scrolling do nothing.
    if (g_strcmp0(method, "Activate") == 0 && tray->handlers_.on_activate) {
      tray->handlers_.on_activate();
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* name, GError** error, gpointer self) {
    auto* tray = static_cast<StatusNotifierTray*>(self);
    const std::string_view property = name;
    if (property == "Category") return g_variant_new_string("ApplicationStatus");
    if (property == "Id") return g_variant_new_string(tray->id_.c_str());
    if (property == "Title") return g_variant_new_string("Tovisk");
    if (property == "Status") return g_variant_new_string("Active");
    if (property == "WindowId") return g_variant_new_int32(0);
    if (property == "ItemIsMenu") return g_variant_new_boolean(FALSE);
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

  std::string id_;
  std::mutex mutex_;
  RgbaImage icon_;
  std::string tooltip_;
  TrayHandlers handlers_;
  GDBusConnection* connection_ = nullptr;
  guint registration_ = 0;
  guint owner_id_ = 0;
  guint watch_id_ = 0;
  std::string bus_name_;
  DbusmenuServer* server_ = nullptr;
  DbusmenuMenuitem* root_ = nullptr;
};

}  // namespace

std::unique_ptr<Tray> create_tray(std::string_view id, const RgbaImage& icon,
                                  std::string_view tooltip, TrayHandlers handlers) {
  return std::make_unique<StatusNotifierTray>(id, icon, tooltip, std::move(handlers));
}

}  // namespace tovisk::platform
