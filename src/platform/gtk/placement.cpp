// Keeping the window's placement and the app page's zoom between runs. The window comes back at
// its last size, maximized if it was, and where it stood when the display server lets an app say
// where (X11; a Wayland compositor places windows itself). A broken or missing file means the
// default placement. The file is replaced whole and owner-only, a moment after the last change,
// never on every step of a drag; a pending write is made at once when the shell quits. The keys
// the window binds itself (zoom, undo and redo) are bound here beside the zoom they began with.
#include "platform/gtk/gtk_desktop.h"

#include <gdk/gdkkeysyms.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <cmath>
#include <vector>

#include "util/config.h"
#include "util/files.h"
#include "util/log.h"
#include "util/private_file.h"

namespace tovisk::platform::gtk {
namespace {

constexpr guint kSaveDelayMs = 1000;
constexpr std::size_t kMaxPlacementFile = 4096;

bool places_windows_itself(GdkDisplay* display) {
#ifdef GDK_WINDOWING_WAYLAND
  return GDK_IS_WAYLAND_DISPLAY(display);
#else
  (void)display;
  return false;
#endif
}

std::vector<LogicalRect> work_areas(GdkDisplay* display) {
  std::vector<LogicalRect> areas;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &area);
    if (area.width > 0 && area.height > 0) areas.push_back({area.x, area.y, area.width, area.height});
  }
  return areas;
}

}  // namespace

void GtkDesktop::restore_placement(const WindowSpec& spec) {
  placement_file_ = spec.placement_file;
  placement_ = {};
  placement_.width = spec.size.width;
  placement_.height = spec.size.height;
  if (!placement_file_) return;
  files::remove_stale_copies(*placement_file_);
  const auto text = files::read_all(*placement_file_, files::Accept::RegularFile);
  if (!text) return;  // never used yet, or unreadable: the default placement
  const auto saved = text->size() <= kMaxPlacementFile ? parse_placement(*text) : std::nullopt;
  if (!saved) {
    log_line("ui", "window placement not read, using the default");
    return;
  }
  GdkDisplay* display = gtk_widget_get_display(window_);
  Placement fitted = fit_placement(*saved, work_areas(display), spec.min_size);
  if (places_windows_itself(display)) {
    fitted.x.reset();
    fitted.y.reset();
  }
  placement_ = fitted;
  gtk_window_set_default_size(GTK_WINDOW(window_), fitted.width, fitted.height);
  if (fitted.x && fitted.y) gtk_window_move(GTK_WINDOW(window_), *fitted.x, *fitted.y);
  if (fitted.maximized) gtk_window_maximize(GTK_WINDOW(window_));
}

void GtkDesktop::watch_placement() {
  g_signal_connect(window_, "configure-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventConfigure*, gpointer self) -> gboolean {
                     static_cast<GtkDesktop*>(self)->placement_changed();
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState*, gpointer self) -> gboolean {
                     static_cast<GtkDesktop*>(self)->placement_changed();
                     return FALSE;
                   }),
                   this);
  // Zoom keys reach the window before the focused page, as in a browser.
  g_signal_connect(window_, "key-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer self) -> gboolean {
                     constexpr auto kMods = GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK;
                     if ((event->state & kMods) != GDK_CONTROL_MASK) return FALSE;
                     int direction = 0;
                     switch (event->keyval) {
                       case GDK_KEY_plus: case GDK_KEY_equal: case GDK_KEY_KP_Add:
                         direction = 1;
                         break;
                       case GDK_KEY_minus: case GDK_KEY_underscore: case GDK_KEY_KP_Subtract:
                         direction = -1;
                         break;
                       case GDK_KEY_0: case GDK_KEY_KP_0: case GDK_KEY_KP_Insert:
                         direction = 0;
                         break;
                       default:
                         return FALSE;
                     }
                     static_cast<GtkDesktop*>(self)->zoom(direction);
                     return TRUE;
                   }),
                   this);
  // Undo and redo, which the engine leaves unbound in a page's fields (the menus name the keys),
  // come after the page: WebKit hands the window again only a key the page let go, so a page
  // with an undo of its own (an editor that takes Ctrl+Z itself) keeps it.
  g_signal_connect_after(window_, "key-press-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer self) -> gboolean {
                           return static_cast<GtkDesktop*>(self)->edit_key(event);
                         }),
                         this);
}

bool GtkDesktop::edit_key(const GdkEventKey* event) {
  constexpr auto kMods = GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK;
  const auto mods = event->state & kMods;
  const guint key = gdk_keyval_to_lower(event->keyval);
  const char* command = nullptr;
  if (key == GDK_KEY_z && mods == GDK_CONTROL_MASK) {
    command = WEBKIT_EDITING_COMMAND_UNDO;
  } else if ((key == GDK_KEY_z && mods == (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) ||
             (key == GDK_KEY_y && mods == GDK_CONTROL_MASK)) {
    command = WEBKIT_EDITING_COMMAND_REDO;
  }
  if (command == nullptr) return false;
  if (WebKitWebView* view = focused_webview()) {
    webkit_web_view_execute_editing_command(view, command);
  }
  return true;
}

void GtkDesktop::placement_changed() {
  if (window_ == nullptr || !gtk_widget_get_realized(window_)) return;
  GdkWindow* native = gtk_widget_get_window(window_);
  const GdkWindowState state = gdk_window_get_state(native);
  if ((state & GDK_WINDOW_STATE_ICONIFIED) != 0 || !gtk_widget_get_visible(window_)) return;
  Placement now = placement_;
  now.maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  // The size and place to come back to are those of the window as the user sized it: a maximized,
  // fullscreen or tiled window keeps the ones it had before.
  if ((state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN |
                GDK_WINDOW_STATE_TILED)) == 0) {
    gtk_window_get_size(GTK_WINDOW(window_), &now.width, &now.height);
    if (!places_windows_itself(gtk_widget_get_display(window_))) {
      int x = 0, y = 0;
      gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
      now.x = x;
      now.y = y;
    }
  }
  if (now == placement_) return;
  placement_ = now;
  schedule_placement_save();
}

void GtkDesktop::schedule_placement_save() {
  if (!placement_file_ || placement_timer_ != 0) return;
  placement_timer_ = g_timeout_add(kSaveDelayMs, +[](gpointer self) -> gboolean {
    auto* desktop = static_cast<GtkDesktop*>(self);
    desktop->placement_timer_ = 0;
    desktop->save_placement();
    return G_SOURCE_REMOVE;
  }, this);
}

void GtkDesktop::save_placement() {
  if (placement_timer_ != 0) {
    g_source_remove(placement_timer_);
    placement_timer_ = 0;
  }
  if (!placement_file_) return;
  if (!files::replace_privately(*placement_file_, placement_text(placement_))) {
    log_line("ui", "window placement not saved");
  }
}

void GtkDesktop::watch_zoom(View& view) {
  webkit_web_view_set_zoom_level(view.webview, placement_.zoom);
  gtk_widget_add_events(GTK_WIDGET(view.webview), GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK);
  g_signal_connect(view.webview, "scroll-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventScroll* event, gpointer data) -> gboolean {
                     constexpr auto kMods = GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK;
                     if ((event->state & kMods) != GDK_CONTROL_MASK) return FALSE;
                     auto* desktop = static_cast<View*>(data)->owner;
                     switch (event->direction) {
                       case GDK_SCROLL_UP: desktop->zoom(1); break;
                       case GDK_SCROLL_DOWN: desktop->zoom(-1); break;
                       case GDK_SCROLL_SMOOTH:
                         // A touchpad's small steps add up to one level per wheel notch.
                         desktop->zoom_scroll_ -= event->delta_y;
                         while (std::abs(desktop->zoom_scroll_) >= 1.0) {
                           const int direction = desktop->zoom_scroll_ > 0 ? 1 : -1;
                           desktop->zoom_scroll_ -= direction;
                           desktop->zoom(direction);
                         }
                         break;
                       default: break;
                     }
                     return TRUE;  // never scrolls the page while zooming
                   }),
                   &view);
}

WebKitWebView* GtkDesktop::zoomable_webview() const {
  TOVISK_CHECK_ON_THREAD(thread_);
  WebKitWebView* target = nullptr;
  for (const auto& [label, view] : views_) {
    if (view->spec.zoomable) target = view->webview;
  }
  return target;
}

void GtkDesktop::zoom(int direction) {
  WebKitWebView* target = zoomable_webview();
  if (target == nullptr) return;
  const double level = zoom_step(webkit_web_view_get_zoom_level(target), direction);
  webkit_web_view_set_zoom_level(target, level);
  if (std::abs(level - placement_.zoom) < 0.001) return;
  placement_.zoom = level;
  schedule_placement_save();
}

}  // namespace tovisk::platform::gtk
