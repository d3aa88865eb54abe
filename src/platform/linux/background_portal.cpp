// The background portal (org.freedesktop.portal.Background): desktops that offer it list apps
// that run without a window, and some ask the user once whether that is allowed. The shell asks
// when it closes to the background with no tray icon to come back through.
#include <gio/gio.h>

#include <memory>
#include <string>

#include "platform/desktop_integration.h"
#include "util/log.h"

namespace tovisk::platform {

void request_background(std::string_view reason) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    log_line("background", std::string("no session bus: ") + (error ? error->message : "unknown"));
    g_clear_error(&error);
    return;
  }
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "reason",
                        g_variant_new_string(std::string(reason).c_str()));
  g_variant_builder_add(&options, "{sv}", "autostart", g_variant_new_boolean(FALSE));
  // No parent window: the window is hidden by now. The answer comes as a Response signal on a
  // request object; the shell keeps running whatever it says, so nobody listens for it.
  g_dbus_connection_call(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.portal.Background", "RequestBackground",
      g_variant_new("(sa{sv})", "", &options), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer) {
        GError* failure = nullptr;
        GVariant* reply =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &failure);
        if (reply != nullptr) {
          g_variant_unref(reply);
          return;
        }
        log_line("background", std::string("no background portal: ") + failure->message);
        g_error_free(failure);
      },
      nullptr);
  g_object_unref(bus);
}

}  // namespace tovisk::platform
