// The snap region as an input region of the window itself: a motion controller and a click gesture
// on the window in the capture phase see the pointer before any webview does. Inside the region a
// primary click is taken (maximize or restore); everything else goes on to the page beneath. A
// separate child window cannot do this here, as a webview's own window would stack above it.
// The page draws its button in CSS pixels, which the page's zoom scales: the region is sized at
// the display's scale times that zoom, and placed again whenever the zoom changes, or a click on
// the page's Close or Minimize beside it would maximize instead.
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "platform/gtk/glib_ptr.h"
#include "platform/gtk/window_pieces.h"
#include "util/thread_check.h"

namespace tovisk::platform::gtk {
namespace {

// Main thread. It moves with every new size of the window, after every fit of the webviews and
// with every change of the page's zoom.
class GtkSnapOverlay final : public SnapOverlay {
 public:
  GtkSnapOverlay(GtkDesktop& desktop, SnapOverlayHooks hooks, GtkWidget* window)
      : desktop_(desktop),
        hooks_(std::move(hooks)),
        window_(window),
        // The controllers are ours, not the window's: they act on it while we hold them.
        motion_(GObjectPtr<GtkEventController>::adopt(gtk_event_controller_motion_new(window_))),
        click_(GObjectPtr<GtkGesture>::adopt(gtk_gesture_multi_press_new(window_))),
        // Held so that the handler can be cut from it even after the window has let it go.
        zoomed_(GObjectPtr<WebKitWebView>::add_ref(desktop.zoomable_webview())) {
    gtk_event_controller_set_propagation_phase(motion_.get(), GTK_PHASE_CAPTURE);
    g_signal_connect(motion_.get(), "enter", G_CALLBACK(&GtkSnapOverlay::on_motion), this);
    g_signal_connect(motion_.get(), "motion", G_CALLBACK(&GtkSnapOverlay::on_motion), this);
    g_signal_connect(motion_.get(), "leave", G_CALLBACK(&GtkSnapOverlay::on_leave), this);

    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(click_.get()), 0);
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(click_.get()),
                                               GTK_PHASE_CAPTURE);
    g_signal_connect(click_.get(), "pressed", G_CALLBACK(&GtkSnapOverlay::on_pressed), this);
    g_signal_connect(click_.get(), "released", G_CALLBACK(&GtkSnapOverlay::on_released), this);

    desktop_.set_after_fit([this] { place(); });
    // Every new size moves the region; the window reports it before the webviews are fitted.
    g_signal_connect(window_, "size-allocate",
                     G_CALLBACK(+[](GtkWidget*, GdkRectangle*, gpointer data) {
                       static_cast<GtkSnapOverlay*>(data)->place();
                     }),
                     this);
    // Whatever changes the zoom: the keys, the wheel, the level kept from the last run.
    if (zoomed_) {
      g_signal_connect(zoomed_.get(), "notify::zoom-level",
                       G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                         static_cast<GtkSnapOverlay*>(data)->zoom_changed();
                       }),
                       this);
    }
  }
  GtkSnapOverlay(const GtkSnapOverlay&) = delete;
  GtkSnapOverlay& operator=(const GtkSnapOverlay&) = delete;

  // The window outlives the region: every handler that points at this object is cut from it and
  // from the controllers, which go with their last reference.
  ~GtkSnapOverlay() override {
    TOVISK_CHECK_ON_THREAD(thread_);
    desktop_.set_after_fit(nullptr);
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(motion_.get(), this);
    g_signal_handlers_disconnect_by_data(click_.get(), this);
    if (zoomed_) g_signal_handlers_disconnect_by_data(zoomed_.get(), this);
  }

  void place() override {
    TOVISK_CHECK_ON_THREAD(thread_);
    const int scale = std::max(gtk_widget_get_scale_factor(window_), 1);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    // One CSS pixel of the page is this many device pixels.
    const double zoom = zoomed_ ? webkit_web_view_get_zoom_level(zoomed_.get()) : 1.0;
    const SnapOverlayRect device =
        hooks_.geometry(width * scale, scale * (zoom > 0 ? zoom : 1.0));
    // Back to the logical pixels GTK reports pointer positions in.
    rect_ = {device.x / scale, device.y / scale, std::max(device.width / scale, 1),
             std::max(device.height / scale, 1)};
  }

 private:
  // The window stays where it is, so a pointer resting over the title bar is where it was: it
  // gets the hover of the region's new place without waiting to be moved.
  void zoom_changed() {
    place();
    if (pointer_) hover(inside(pointer_->first, pointer_->second));
  }

  bool inside(double x, double y) const {
    return x >= rect_.x && x < rect_.x + rect_.width && y >= rect_.y && y < rect_.y + rect_.height;
  }

  void hover(bool on) {
    if (hooks_.on_hover) hooks_.on_hover(on);
  }

  static void on_motion(GtkEventControllerMotion*, double x, double y, gpointer data) {
    auto* self = static_cast<GtkSnapOverlay*>(data);
    self->pointer_.emplace(x, y);
    self->hover(self->inside(x, y));
  }

  static void on_leave(GtkEventControllerMotion*, gpointer data) {
    auto* self = static_cast<GtkSnapOverlay*>(data);
    self->pointer_.reset();
    self->hover(false);
  }

  static void on_pressed(GtkGestureMultiPress* gesture, int, double x, double y, gpointer data) {
    auto* self = static_cast<GtkSnapOverlay*>(data);
    const guint button = gtk_gesture_single_get_current_button(GTK_GESTURE_SINGLE(gesture));
    // Claiming the press keeps it from the page, as a maximize button would; any other button,
    // or a press elsewhere, is left to the webview beneath.
    gtk_gesture_set_state(GTK_GESTURE(gesture), button == GDK_BUTTON_PRIMARY && self->inside(x, y)
                                                    ? GTK_EVENT_SEQUENCE_CLAIMED
                                                    : GTK_EVENT_SEQUENCE_DENIED);
  }

  static void on_released(GtkGestureMultiPress* gesture, int, double x, double y, gpointer data) {
    auto* self = static_cast<GtkSnapOverlay*>(data);
    const guint button = gtk_gesture_single_get_current_button(GTK_GESTURE_SINGLE(gesture));
    if (button == GDK_BUTTON_PRIMARY && self->inside(x, y)) {
      self->desktop_.toggle_maximize();
    }
  }

  GtkDesktop& desktop_;
  SnapOverlayHooks hooks_;
  GtkWidget* window_;  // GTK's, and it outlives the region
  GObjectPtr<GtkEventController> motion_;
  GObjectPtr<GtkGesture> click_;
  GObjectPtr<WebKitWebView> zoomed_;  // the page whose zoom the button follows; none: 100 %
  SnapOverlayRect rect_;
  std::optional<std::pair<double, double>> pointer_;  // where the pointer is in the window
  TOVISK_THREAD_CHECKER(thread_);
};

}  // namespace

std::expected<std::unique_ptr<SnapOverlay>, std::string> install_snap_overlay(
    GtkDesktop& desktop, SnapOverlayHooks hooks) {
  GtkWidget* window = desktop.window_widget();
  if (window == nullptr) {
    return std::unexpected("missing window");
  }
  auto snap = std::make_unique<GtkSnapOverlay>(desktop, std::move(hooks), window);
  snap->place();
  return snap;
}

}  // namespace tovisk::platform::gtk
