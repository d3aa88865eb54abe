// The GTK + WebKitGTK window facility. Only files in platform/ include these headers.
//
// Its implementation is split by what it serves: gtk_desktop.cpp the window, its events and the
// main thread's queue; webviews.cpp the webviews, their policies and the page-side channel;
// dialogs.cpp the folder chooser, the question dialog and opening things with the desktop;
// window_edges.cpp resizing the frameless window by its edges; placement.cpp keeping its size,
// place and zoom between runs; page_menu.cpp the pages' context menu and spell checking;
// downloads.cpp saving what pages download.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "platform/desktop.h"
#include "platform/gtk/glib_ptr.h"
#include "platform/window_placement.h"
#include "util/thread_check.h"

namespace tovisk::platform::gtk {

// Main thread: made by the application and used there, apart from post_to_main (any thread). It is
// never destroyed: detached threads may still post to it after the event loop has ended.
class GtkDesktop final : public Desktop {
 public:
  explicit GtkDesktop(GtkApplication* app);
  ~GtkDesktop() override;

  std::expected<void, std::string> create_window(const WindowSpec& spec) override;
  std::expected<void, std::string> add_webview(const WebviewSpec& spec) override;
  std::expected<void, std::string> show_window() override;
  void set_invoke_handler(InvokeHandler handler) override {
    TOVISK_CHECK_ON_THREAD(thread_);
    invoke_handler_ = std::move(handler);
  }

  bool has_webview(std::string_view label) const override;
  void eval(std::string_view label, std::string_view script) override;
  void show_webview(std::string_view label) override;
  void hide_webview(std::string_view label) override;
  void focus_webview(std::string_view label) override;
  void close_webview(std::string_view label) override;
  void load_url(std::string_view label, std::string_view url) override;
  std::optional<std::string> webview_url(std::string_view label) const override;

  void fit_webviews() override;
  std::optional<LogicalSize> client_size() const override;

  void present_window() override;
  void hide_window() override;
  bool has_focus() const override;
  void set_attention(bool on, const RgbaImage& overlay) override;
  void minimize() override;
  void toggle_maximize() override;
  bool is_maximized() const override;
  void start_dragging() override;
  void request_close() override;
  WindowState window_state() const override;
  void set_title(std::string_view title) override;
  std::string engine_version() const override;
  void toggle_devtools(std::string_view label) override;  // devtools.cpp
  void set_window_event_handler(WindowEventHandler handler) override {
    TOVISK_CHECK_ON_THREAD(thread_);
    event_handler_ = std::move(handler);
  }
  void set_download_handler(DownloadHandler handler) override {
    TOVISK_CHECK_ON_THREAD(thread_);
    download_handler_ = std::move(handler);
  }

  void open_external(std::string_view url) override;
  void pick_folder(std::string_view title,
                   std::function<void(std::optional<std::string>)> done) override;
  void ask(const Question& question, std::function<void(bool)> done) override;
  bool open_folder(const std::string& path) override;
  // Any thread.
  void post_to_main(std::function<void()> task) override;
  void quit(int code) override;

  int exit_code() const {
    TOVISK_CHECK_ON_THREAD(thread_);
    return exit_code_;
  }
  // Once the event loop has ended nothing runs posted work any more: later posts are dropped
  // on the posting thread.
  void stop_accepting_posts() {
    TOVISK_CHECK_ON_THREAD(thread_);
    accepting_posts_.store(false);
  }

  // For the other GTK pieces of this layer (menu, snap overlay).
  GtkWidget* window_widget() const {
    TOVISK_CHECK_ON_THREAD(thread_);
    return window_;
  }
  // The webview that has the keyboard focus in the window, else `app`.
  WebKitWebView* focused_webview() const;
  // The webview the user zooms (the one made `zoomable`), if any (placement.cpp).
  WebKitWebView* zoomable_webview() const;
  // What a pop-up menu opens for: the event being handled, else a copy of the user's last press
  // in a page, else a press made up for the seat's pointer. The caller frees it; nullptr only
  // when the display has no pointer.
  GdkEvent* popup_trigger() const;
  // Whether the window may be resized by its edges now: not while maximized, fullscreen or tiled.
  bool edges_active_now() const {
    TOVISK_CHECK_ON_THREAD(thread_);
    return edges_active();
  }
  // Runs after every fit of the webviews; an empty hook runs nothing.
  void set_after_fit(std::function<void()> hook) {
    TOVISK_CHECK_ON_THREAD(thread_);
    after_fit_ = std::move(hook);
  }

  // One webview and the handlers it carries. Its signal handlers point at it, so they are cut
  // before it goes.
  struct View {
    GtkDesktop* owner = nullptr;
    std::string label;
    WebKitWebView* webview = nullptr;  // owned by the window's overlay
    WebviewSpec spec;
    // While the pointer is on a resize edge the view shows a resize cursor (`shown_cursor`); the
    // page's own cursor, including one it sets meanwhile, is put back when it leaves.
    bool edge_cursor = false;
    GObjectPtr<GdkCursor> page_cursor;
    GObjectPtr<GdkCursor> shown_cursor;
  };

 private:
  WebKitWebContext* context();
  WebKitWebView* find(std::string_view label) const;
  void deliver(WindowEvent event);
  void note_input(const GdkEvent* event);
  void on_script_message(View& view, JSCValue* value, WebKitScriptMessageReply* reply);
  static gboolean decide_policy(WebKitWebView* webview, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, gpointer view);
  bool edges_active() const;

  // window_edges.cpp
  void watch_edges(View& view);
  // placement.cpp
  void restore_placement(const WindowSpec& spec);
  void watch_placement();
  void placement_changed();
  void schedule_placement_save();
  void save_placement();
  void watch_zoom(View& view);
  void zoom(int direction);
  // Undo or redo in the focused page for Ctrl+Z, Ctrl+Shift+Z or Ctrl+Y; false for other keys.
  bool edit_key(const GdkEventKey* event);
  // page_menu.cpp
  void watch_context_menu(View& view);
  static void enable_spell_checking(WebKitWebContext* context);
  // downloads.cpp
  void download_started(WebKitDownload* download);

  // The application outlives its own object: this facility is never destroyed and uses it.
  GObjectPtr<GtkApplication> app_;
  // The thread that runs the event loop: answers from other threads are handed to it.
  std::thread::id main_thread_;
  // The window and its overlay belong to GTK (its list of toplevels, the window).
  GtkWidget* window_ = nullptr;
  GtkWidget* overlay_ = nullptr;
  std::string window_label_;
  GObjectPtr<WebKitWebContext> context_;
  std::map<std::string, std::unique_ptr<View>, std::less<>> views_;
  InvokeHandler invoke_handler_;
  WindowEventHandler event_handler_;
  std::function<void()> after_fit_;
  GBoxedPtr<GdkEvent, gdk_event_free> last_input_;
  // The button of the last press in a page while no release of it has come; 0: none held.
  guint held_button_ = 0;
  DownloadHandler download_handler_;
  // The kept placement: the file, the window's last size and place while it was neither maximized
  // nor fullscreen, and the pending write (at most one, a moment after the last change).
  std::optional<std::filesystem::path> placement_file_;
  Placement placement_;
  guint placement_timer_ = 0;
  double zoom_scroll_ = 0;  // smooth scrolling with Ctrl held, not yet a whole step
  int last_width_ = 0;
  int last_height_ = 0;
  int exit_code_ = 0;
  // Written on the main thread as the loop ends, read by posting threads.
  std::atomic<bool> accepting_posts_{true};
  TOVISK_THREAD_CHECKER(thread_);
};

}  // namespace tovisk::platform::gtk
