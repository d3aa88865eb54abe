// Resizing the frameless window by its edges and corners. The webviews cover the whole window, so
// the edges are a band of a few logical pixels along the border of each webview: there the view
// shows the resize cursor and a primary press starts the window manager's resize (X11's move-resize
// message, Wayland's xdg-toplevel resize) instead of reaching the page. Nothing happens while the
// window is maximized, fullscreen or tiled, where the window manager gives it its size.
#include <optional>

#include "platform/gtk/gtk_desktop.h"

namespace tovisk::platform::gtk {
namespace {

// In logical pixels: the band along each edge, and how far from a corner the band still means the
// corner, so that a diagonal resize is as easy to hit as a straight one.
constexpr double kBorder = 5;
constexpr double kCorner = 16;

std::optional<GdkWindowEdge> edge_at(double width, double height, double x, double y) {
  const bool left = x < kBorder;
  const bool right = x >= width - kBorder;
  const bool top = y < kBorder;
  const bool bottom = y >= height - kBorder;
  if (!left && !right && !top && !bottom) return std::nullopt;
  const bool near_left = x < kCorner;
  const bool near_right = x >= width - kCorner;
  const bool near_top = y < kCorner;
  const bool near_bottom = y >= height - kCorner;
  if ((top && near_left) || (left && near_top)) return GDK_WINDOW_EDGE_NORTH_WEST;
  if ((top && near_right) || (right && near_top)) return GDK_WINDOW_EDGE_NORTH_EAST;
  if ((bottom && near_left) || (left && near_bottom)) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if ((bottom && near_right) || (right && near_bottom)) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  return left ? GDK_WINDOW_EDGE_WEST : GDK_WINDOW_EDGE_EAST;
}

const char* cursor_name(GdkWindowEdge edge) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST: return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH: return "n-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST: return "ne-resize";
    case GDK_WINDOW_EDGE_WEST: return "w-resize";
    case GDK_WINDOW_EDGE_EAST: return "e-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST: return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH: return "s-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST: return "se-resize";
  }
  return "default";
}

// The edge under a point of `widget` (a webview filling the window), when the window may be
// resized there now.
std::optional<GdkWindowEdge> edge_under(GtkDesktop& desktop, GtkWidget* widget, double x, double y) {
  if (!desktop.edges_active_now()) return std::nullopt;
  return edge_at(gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget),
                 x, y);
}

// Gives the view back the cursor the page had set before the pointer reached an edge.
void restore_page_cursor(GtkDesktop::View& view) {
  if (!view.edge_cursor) return;
  view.edge_cursor = false;
  view.shown_cursor = {};
  if (GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(view.webview))) {
    gdk_window_set_cursor(window, view.page_cursor.get());
  }
  view.page_cursor = {};
}

// The page's cursor changes whenever the engine says so, which can be after the pointer left the
// page for an edge: its late answer to the pointer's arrival, a scroll under the last place the
// page saw the pointer. While on an edge that cursor is kept for later and the resize cursor stays.
void on_cursor_set(GdkWindow* window, GParamSpec*, gpointer data) {
  auto& view = *static_cast<GtkDesktop::View*>(data);
  GdkCursor* now = gdk_window_get_cursor(window);
  if (!view.edge_cursor || now == view.shown_cursor.get()) return;
  view.page_cursor = now != nullptr ? GObjectPtr<GdkCursor>::add_ref(now) : GObjectPtr<GdkCursor>{};
  gdk_window_set_cursor(window, view.shown_cursor.get());
}

// Shows the resize cursor while the pointer is on an edge; true when it is, so that the event
// goes no further. Off the edges the page's cursor comes back and the event goes on to the page.
bool on_edge(GtkDesktop::View& view, GtkWidget* widget, double x, double y) {
  const auto edge = edge_under(*view.owner, widget, x, y);
  GdkWindow* window = gtk_widget_get_window(widget);
  if (!edge || window == nullptr) {
    restore_page_cursor(view);
    return false;
  }
  if (!view.edge_cursor) {
    // The page's cursor, kept to put back: the engine does not set it again unless the page
    // changes it.
    GdkCursor* page = gdk_window_get_cursor(window);
    view.page_cursor = page != nullptr ? GObjectPtr<GdkCursor>::add_ref(page) : GObjectPtr<GdkCursor>{};
    view.edge_cursor = true;
  }
  view.shown_cursor = GObjectPtr<GdkCursor>::adopt(
      gdk_cursor_new_from_name(gdk_window_get_display(window), cursor_name(*edge)));
  gdk_window_set_cursor(window, view.shown_cursor.get());
  return true;
}

}  // namespace

bool GtkDesktop::edges_active() const {
  if (window_ == nullptr || !gtk_window_get_resizable(GTK_WINDOW(window_))) return false;
  GdkWindow* native = gtk_widget_get_window(window_);
  if (native == nullptr) return false;
  const GdkWindowState state = gdk_window_get_state(native);
  return (state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN |
                   GDK_WINDOW_STATE_TILED)) == 0;
}

void GtkDesktop::watch_edges(View& view) {
  GtkWidget* widget = GTK_WIDGET(view.webview);
  gtk_widget_add_events(widget, GDK_POINTER_MOTION_MASK | GDK_LEAVE_NOTIFY_MASK);
  // Connected before the view's own handlers, which would pass the event to the page: on an edge
  // the event stops here.
  // The pointer's arrival counts as a motion too: a pointer that enters on an edge is never shown
  // to the page, whose answer (its own cursor, set a moment later) would cover the resize cursor.
  gtk_widget_add_events(widget, GDK_ENTER_NOTIFY_MASK);
  g_signal_connect(widget, "enter-notify-event",
                   G_CALLBACK(+[](GtkWidget* w, GdkEventCrossing* event, gpointer data) -> gboolean {
                     return on_edge(*static_cast<View*>(data), w, event->x, event->y);
                   }),
                   &view);
  g_signal_connect(widget, "motion-notify-event",
                   G_CALLBACK(+[](GtkWidget* w, GdkEventMotion* event, gpointer data) -> gboolean {
                     return on_edge(*static_cast<View*>(data), w, event->x, event->y);
                   }),
                   &view);
  // The view's window exists while it is realized; the cursor watch lives as long.
  g_signal_connect(widget, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
                     g_signal_connect(gtk_widget_get_window(w), "notify::cursor",
                                      G_CALLBACK(on_cursor_set), data);
                   }),
                   &view);
  g_signal_connect(widget, "unrealize", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
                     auto& v = *static_cast<View*>(data);
                     v.edge_cursor = false;
                     v.shown_cursor = {};
                     v.page_cursor = {};
                     g_signal_handlers_disconnect_by_data(gtk_widget_get_window(w), data);
                   }),
                   &view);
  if (GdkWindow* window = gtk_widget_get_window(widget)) {
    g_signal_connect(window, "notify::cursor", G_CALLBACK(on_cursor_set), &view);
  }
  g_signal_connect(widget, "leave-notify-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventCrossing*, gpointer data) -> gboolean {
                     restore_page_cursor(*static_cast<View*>(data));
                     return FALSE;
                   }),
                   &view);
  g_signal_connect(widget, "button-press-event",
                   G_CALLBACK(+[](GtkWidget* w, GdkEventButton* event, gpointer data) -> gboolean {
                     auto& v = *static_cast<View*>(data);
                     if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) {
                       return FALSE;
                     }
                     const auto edge = edge_under(*v.owner, w, event->x, event->y);
                     if (!edge) return FALSE;
                     restore_page_cursor(v);
                     gtk_window_begin_resize_drag(GTK_WINDOW(gtk_widget_get_toplevel(w)), *edge,
                                                  static_cast<gint>(event->button),
                                                  static_cast<gint>(event->x_root),
                                                  static_cast<gint>(event->y_root), event->time);
                     return TRUE;
                   }),
                   &view);
}

}  // namespace tovisk::platform::gtk
