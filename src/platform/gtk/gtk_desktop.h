// The GTK + WebKitGTK window facility. Only files in platform/ include these headers.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "platform/desktop.h"

namespace tovisk::platform::gtk {

class GtkDesktop final : public Desktop {
 public:
  explicit GtkDesktop(GtkApplication* app);
  ~GtkDesktop() override;

  std::expected<void, std::string> create_window(const WindowSpec& spec) override;
  std::expected<void, std::string> add_webview(const WebviewSpec& spec) override;
  std::expected<void, std::string> show_window() override;
  void set_invoke_handler(InvokeHandler handler) override { invoke_handler_ = std::move(handler); }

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
  void set_window_event_handler(WindowEventHandler handler) override {
    event_handler_ = std::move(handler);
  }

  void open_external(std::string_view url) override;
  void pick_folder(std::string_view title,
                   std::function<void(std::optional<std::string>)> done) override;
  void ask(const Question& question, std::function<void(bool)> done) override;
  bool open_folder(const std::string& path) override;
  void post_to_main(std::function<void()> task) override;
  void quit(int code) override;

  int exit_code() const { return exit_code_; }
  // Once the event loop has ended nothing runs posted work any more: later posts are dropped
  // on the posting thread.
  void stop_accepting_posts() { accepting_posts_.store(false); }

  // For the other GTK pieces of this layer (menu, snap overlay).
  GtkWidget* window_widget() const { return window_; }
  GtkWidget* overlay_widget() const { return overlay_; }
  // The webview that has the keyboard focus in the window, else `app`.
  WebKitWebView* focused_webview() const;
  // What a pop-up menu opens for: the event being handled, else a copy of the user's last press
  // in a page, else a press made up for the seat's pointer. The caller frees it; nullptr only
  // when the display has no pointer.
  GdkEvent* popup_trigger() const;
  // Runs after every fit of the webviews.
  void set_after_fit(std::function<void()> hook) { after_fit_ = std::move(hook); }

  struct View;  // one webview and the handlers it carries

 private:
  WebKitWebContext* context();
  WebKitWebView* find(std::string_view label) const;
  void deliver(WindowEvent event);
  void note_input(const GdkEvent* event);
  void on_script_message(View& view, JSCValue* value, WebKitScriptMessageReply* reply);
  static gboolean decide_policy(WebKitWebView* webview, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, gpointer view);

  GtkApplication* app_;
  GtkWidget* window_ = nullptr;
  GtkWidget* overlay_ = nullptr;
  std::string window_label_;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<View>, std::less<>> views_;
  InvokeHandler invoke_handler_;
  WindowEventHandler event_handler_;
  std::function<void()> after_fit_;
  GdkEvent* last_input_ = nullptr;  // owned
  int last_width_ = 0;
  int last_height_ = 0;
  int exit_code_ = 0;
  std::atomic<bool> accepting_posts_{true};
};

}  // namespace tovisk::platform::gtk
