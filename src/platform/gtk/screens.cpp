// Monitors, the pointer and the dark preference through GDK, on the default display.
#include <gtk/gtk.h>

#include <cctype>
#include <string>

#include "platform/screens.h"

namespace tovisk::platform {
namespace {

LogicalRect rect_of(const GdkRectangle& r) { return {r.x, r.y, r.width, r.height}; }

}  // namespace

std::vector<Monitor> monitors() {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return out;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (monitor == nullptr) continue;
    Monitor m;
    // The connector name is what GDK 3 knows as the model on X11; either is a fair name.
    if (const char* model = gdk_monitor_get_model(monitor)) m.name = model;
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    GdkRectangle work{};
    gdk_monitor_get_workarea(monitor, &work);
    m.area = rect_of(area);
    m.work_area = rect_of(work);
    m.scale = gdk_monitor_get_scale_factor(monitor);
    // Without a primary monitor set (a bare X server, many Wayland compositors) the first one
    // stands in, as GDK's own answer elsewhere does.
    m.primary = primary != nullptr ? monitor == primary : i == 0;
    out.push_back(std::move(m));
  }
  return out;
}

std::optional<ScreenPoint> cursor_position() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return std::nullopt;
  GdkScreen* screen = nullptr;
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, &screen, &x, &y);
  // Wayland tells a client nothing about the pointer outside its own surfaces.
  if (screen == nullptr) return std::nullopt;
  return ScreenPoint{x, y};
}

bool prefers_dark() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return false;
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
               &theme, nullptr);
  std::string name = theme != nullptr ? theme : "";
  g_free(theme);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A dark variant of a theme is named so ("Adwaita-dark", "Yaru-dark", "Breeze-Dark").
  return prefer_dark != FALSE || name.ends_with("-dark") || name.ends_with(":dark");
}

}  // namespace tovisk::platform
