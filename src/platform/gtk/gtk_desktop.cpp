// The main window: making it, its state and events, the launcher's attention request, and the
// main thread's queue of posted work.
#include "platform/gtk/gtk_desktop.h"

#include <gio/gio.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <cstdio>

#include "platform/desktop_integration.h"
#include "platform/gtk/glib_log.h"
#include "util/config.h"

namespace tovisk::platform::gtk {
namespace {

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Tells a webview that the pointer has left it, as the display server would had the pointer
// moved off. Without it a page whose window is hidden keeps its hover state (the close button
// lit, its tooltip up) until the pointer next passes over it, however long the window was gone.
// The position lies outside the view so that the page's hit test finds nothing under it.
void send_pointer_leave(WebKitWebView* webview) {
  GtkWidget* widget = GTK_WIDGET(webview);
  GdkWindow* window = gtk_widget_get_window(widget);
  if (window == nullptr || !gtk_widget_get_mapped(widget)) return;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return;
  // The event owns the reference to the window it names.
  const GBoxedPtr<GdkEvent, gdk_event_free> leave(gdk_event_new(GDK_LEAVE_NOTIFY));
  leave->crossing.window = GDK_WINDOW(g_object_ref(window));
  leave->crossing.send_event = TRUE;
  leave->crossing.time = GDK_CURRENT_TIME;
  leave->crossing.x = -1;
  leave->crossing.y = -1;
  leave->crossing.x_root = -1;
  leave->crossing.y_root = -1;
  leave->crossing.mode = GDK_CROSSING_NORMAL;
  leave->crossing.detail = GDK_NOTIFY_ANCESTOR;
  gdk_event_set_device(leave.get(), pointer);
  gtk_widget_event(widget, leave.get());
}

}  // namespace

// The application object is the GtkApp's to make; this facility takes a reference of its own.
GtkDesktop::GtkDesktop(GtkApplication* app)
    : app_(GObjectPtr<GtkApplication>::add_ref(app)), main_thread_(std::this_thread::get_id()) {}

GtkDesktop::~GtkDesktop() {
  TOVISK_CHECK_ON_THREAD(thread_);
  // The window's handlers point at this facility.
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
  }
  for (const auto& [label, view] : views_) {
    g_signal_handlers_disconnect_by_data(view->webview, this);
  }
}

std::expected<void, std::string> GtkDesktop::create_window(const WindowSpec& spec) {
  TOVISK_CHECK_ON_THREAD(thread_);
  window_ = gtk_application_window_new(app_.get());
  if (window_ == nullptr) {
    return std::unexpected("window could not be created");
  }
  window_label_ = spec.label;
  gtk_window_set_title(GTK_WINDOW(window_), spec.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
#ifdef GDK_WINDOWING_WAYLAND
  // The page draws the title bar. An undecorated window says nothing to a Wayland compositor,
  // which then draws its own title above the page's; saying that the client decorates keeps it
  // away (the server-decoration protocol, which sway and KDE offer).
  g_signal_connect(window_, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                     GdkWindow* surface = gtk_widget_get_window(widget);
                     if (surface != nullptr && GDK_IS_WAYLAND_WINDOW(surface)) {
                       gdk_wayland_window_announce_csd(surface);
                     }
                   }),
                   nullptr);
#endif
  gtk_window_set_default_size(GTK_WINDOW(window_), spec.size.width, spec.size.height);
  GdkGeometry hints{};
  hints.min_width = spec.min_size.width;
  hints.min_height = spec.min_size.height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_widget_set_name(window_, spec.label.c_str());

  const auto css = GObjectPtr<GtkCssProvider>::adopt(gtk_css_provider_new());
  char rule[96];
  std::snprintf(rule, sizeof rule, "window { background-color: #%02x%02x%02x; }",
                spec.background_rgb[0], spec.background_rgb[1], spec.background_rgb[2]);
  GErrorHolder error;
  if (!gtk_css_provider_load_from_data(css.get(), rule, -1, error.out())) {
    log_error("ui", "window background not set", error);
  }
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  if (const auto icon = app_icon()) {
    const GBoxedPtr<GBytes, g_bytes_unref> pixels(g_bytes_new(icon->rgba.data(), icon->rgba.size()));
    const auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(
        gdk_pixbuf_new_from_bytes(pixels.get(), GDK_COLORSPACE_RGB, TRUE, 8, icon->width,
                                  icon->height, icon->width * 4));
    gtk_window_set_icon(GTK_WINDOW(window_), pixbuf.get());
  }

  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<GtkDesktop*>(self)->request_close();
                     return TRUE;  // the window is never destroyed; the event handler decides
                   }),
                   this);
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(+[](GObject* w, GParamSpec*, gpointer self) {
                     static_cast<GtkDesktop*>(self)->deliver(gtk_window_is_active(GTK_WINDOW(w))
                                                                 ? WindowEvent::FocusGained
                                                                 : WindowEvent::FocusLost);
                   }),
                   this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                     static_cast<GtkDesktop*>(self)->deliver(WindowEvent::ScaleChanged);
                   }),
                   this);
  g_signal_connect(window_, "configure-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventConfigure* event, gpointer self) -> gboolean {
                     auto* desktop = static_cast<GtkDesktop*>(self);
                     // Moves arrive here too; only a new size is a resize.
                     if (event->width != desktop->last_width_ || event->height != desktop->last_height_) {
                       desktop->last_width_ = event->width;
                       desktop->last_height_ = event->height;
                       desktop->deliver(WindowEvent::Resized);
                     }
                     return FALSE;
                   }),
                   this);

  restore_placement(spec);
  watch_placement();

  overlay_ = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(window_), overlay_);
  gtk_widget_show(overlay_);
  return {};
}

std::expected<void, std::string> GtkDesktop::show_window() {
  TOVISK_CHECK_ON_THREAD(thread_);
  if (window_ == nullptr) {
    return std::unexpected("no main window");
  }
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
  return {};
}

std::optional<LogicalSize> GtkDesktop::client_size() const {
  TOVISK_CHECK_ON_THREAD(thread_);
  if (window_ == nullptr) return std::nullopt;
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  if (w <= 0 || h <= 0) return std::nullopt;
  return LogicalSize{w, h};
}

void GtkDesktop::present_window() {
  TOVISK_CHECK_ON_THREAD(thread_);
  if (window_ == nullptr) return;
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void GtkDesktop::minimize() {
  TOVISK_CHECK_ON_THREAD(thread_);
  if (window_ != nullptr) gtk_window_iconify(GTK_WINDOW(window_));
}

void GtkDesktop::toggle_maximize() {
  TOVISK_CHECK_ON_THREAD(thread_);
  if (window_ == nullptr) return;
  if (gtk_window_is_maximized(GTK_WINDOW(window_))) {
    gtk_window_unmaximize(GTK_WINDOW(window_));
  } else {
    gtk_window_maximize(GTK_WINDOW(window_));
  }
}

bool GtkDesktop::is_maximized() const {
  TOVISK_CHECK_ON_THREAD(thread_);
  return window_ != nullptr && gtk_window_is_maximized(GTK_WINDOW(window_));
}

// The page asks for the move after its own press reached it, a moment later: the move starts
// only while the button of the last press in a page is still held, by our events and by the
// seat's. A quick click whose release came first would otherwise hand the window manager a move
// with no button down, and under X11 the window would follow the pointer until the next click
// (which then ends the move instead of making a double click).
void GtkDesktop::start_dragging() {
  TOVISK_CHECK_ON_THREAD(thread_);
  if (window_ == nullptr || held_button_ < 1 || held_button_ > 5) return;
  GdkWindow* native = gtk_widget_get_window(window_);
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (native == nullptr || pointer == nullptr) return;
  GdkModifierType held{};
  gdk_device_get_state(pointer, native, nullptr, &held);
  if ((held & (GDK_BUTTON1_MASK << (held_button_ - 1))) == 0) return;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<int>(held_button_), x, y,
                             GDK_CURRENT_TIME);
}

void GtkDesktop::request_close() {
  TOVISK_CHECK_ON_THREAD(thread_);
  deliver(WindowEvent::CloseRequested);
}

WindowState GtkDesktop::window_state() const {
  TOVISK_CHECK_ON_THREAD(thread_);
  WindowState state;
  if (window_ == nullptr) return state;
  GtkWindow* window = GTK_WINDOW(window_);
  const char* title = gtk_window_get_title(window);
  state.title = title != nullptr ? title : "";
  state.scale = gtk_widget_get_scale_factor(window_);
  state.maximized = gtk_window_is_maximized(window);
  state.visible = gtk_widget_get_visible(window_);
  state.focused = has_focus();
  gtk_window_get_size(window, &state.inner.width, &state.inner.height);
  // Positions and the iconified and fullscreen states live on the native window, which exists
  // once the window has been shown.
  if (GdkWindow* native = gtk_widget_get_window(window_)) {
    const GdkWindowState flags = gdk_window_get_state(native);
    state.minimized = (flags & GDK_WINDOW_STATE_ICONIFIED) != 0;
    state.fullscreen = (flags & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    gdk_window_get_origin(native, &state.inner.x, &state.inner.y);
    GdkRectangle frame{};
    gdk_window_get_frame_extents(native, &frame);
    state.outer = {frame.x, frame.y, frame.width, frame.height};
  } else {
    state.outer = state.inner;
  }
  return state;
}

void GtkDesktop::set_title(std::string_view title) {
  TOVISK_CHECK_ON_THREAD(thread_);
  if (window_ != nullptr) gtk_window_set_title(GTK_WINDOW(window_), std::string(title).c_str());
}

void GtkDesktop::deliver(WindowEvent event) {
  if (event_handler_) {
    event_handler_(event);
  }
}

void GtkDesktop::note_input(const GdkEvent* event) {
  const GdkEventType type = gdk_event_get_event_type(event);
  guint button = 0;
  gdk_event_get_button(event, &button);
  if (type == GDK_BUTTON_RELEASE) {
    if (button == held_button_) held_button_ = 0;
    return;
  }
  if (type != GDK_BUTTON_PRESS && type != GDK_KEY_PRESS && type != GDK_TOUCH_BEGIN) return;
  if (type == GDK_BUTTON_PRESS) held_button_ = button;
  last_input_.reset(gdk_event_copy(event));
}

GdkEvent* GtkDesktop::popup_trigger() const {
  TOVISK_CHECK_ON_THREAD(thread_);
  if (GdkEvent* current = gtk_get_current_event()) return current;
  if (last_input_ != nullptr) return gdk_event_copy(last_input_.get());
  // Nothing was pressed yet (the page opened the menu by itself): a press of the seat's pointer
  // on the window, so that the menu still takes the pointer and the keyboard.
  GdkWindow* window = window_ != nullptr ? gtk_widget_get_window(window_) : nullptr;
  GdkSeat* seat = window != nullptr ? gdk_display_get_default_seat(gdk_window_get_display(window))
                                    : nullptr;
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return nullptr;
  GdkEvent* press = gdk_event_new(GDK_BUTTON_PRESS);
  press->button.window = GDK_WINDOW(g_object_ref(window));
  press->button.send_event = TRUE;
  press->button.time = gtk_get_current_event_time();
  gdk_event_set_device(press, pointer);
  return press;
}

void GtkDesktop::hide_window() {
  TOVISK_CHECK_ON_THREAD(thread_);
  if (window_ == nullptr) return;
  for (const auto& [label, view] : views_) send_pointer_leave(view->webview);
  gtk_widget_hide(window_);
}

bool GtkDesktop::has_focus() const {
  TOVISK_CHECK_ON_THREAD(thread_);
  return window_ != nullptr && gtk_widget_get_visible(window_) &&
         gtk_window_is_active(GTK_WINDOW(window_));
}

void GtkDesktop::set_attention(bool on, const RgbaImage&) {
  TOVISK_CHECK_ON_THREAD(thread_);
  // No Linux desktop draws a badge over a window's icon; the launcher's count and the urgency
  // hint carry the same news where the desktop shows them.
  if (window_ != nullptr) {
    gtk_window_set_urgency_hint(GTK_WINDOW(window_), on ? TRUE : FALSE);
  }
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_.get()));
  if (bus == nullptr) {
    return;
  }
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(on ? 1 : 0));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(on));
  g_variant_builder_add(&props, "{sv}", "urgent", g_variant_new_boolean(on));
  const std::string app_uri = "application://" + std::string(config::kIdentifier) + ".desktop";
  GErrorHolder error;
  if (!g_dbus_connection_emit_signal(bus, nullptr, "/com/tovisk/app/launcher",
                                     "com.canonical.Unity.LauncherEntry", "Update",
                                     g_variant_new("(sa{sv})", app_uri.c_str(), &props),
                                     error.out())) {
    static LogOnce log_once;
    log_once("ui", "launcher entry not updated", error);
  }
}

void GtkDesktop::post_to_main(std::function<void()> task) {
  if (!accepting_posts_.load()) {
    return;
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(task)),
                  free_posted);
}

void GtkDesktop::quit(int code) {
  TOVISK_CHECK_ON_THREAD(thread_);
  exit_code_ = code;
  // A change still waiting to be written would be lost with the process.
  if (placement_timer_ != 0) save_placement();
  g_application_quit(G_APPLICATION(app_.get()));
}

}  // namespace tovisk::platform::gtk
