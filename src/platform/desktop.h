// The window facility the shell's logic sees: one native window holding webviews stacked by label,
// plus the page-side command channel. The GTK implementation lives in platform/gtk; unit tests use
// a recording fake. Every call except post_to_main must be made on the main thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/image.h"

namespace tovisk::platform {

struct LogicalSize {
  int width = 0;
  int height = 0;
};

struct WindowSpec {
  std::string label;
  std::string title;
  LogicalSize size;
  LogicalSize min_size;
  unsigned char background_rgb[3] = {0, 0, 0};
  // Where the window's size, place, maximized state and the app page's zoom are kept between
  // runs; empty: nothing is kept and the window starts at `size`.
  std::optional<std::filesystem::path> placement_file;
};

// Decides a top-level navigation: true lets it proceed.
using NavigationHandler = std::function<bool(const std::string& url)>;
using UrlHandler = std::function<void(const std::string& url)>;
// A question about an address that has no side effects.
using UrlPredicate = std::function<bool(const std::string& url)>;

struct WebviewSpec {
  std::string label;
  std::string url;  // an absolute address, or an embedded page's name such as "splash.html"
  bool embedded = false;
  std::optional<std::string> user_agent;   // empty: the engine's default
  std::optional<std::string> init_script;  // main-world script at document start, top frame only
  NavigationHandler on_navigate;           // empty: every navigation proceeds
  UrlHandler on_new_window;                // empty: new windows are dropped
  UrlHandler on_load_finished;
  // Whether on_new_window would hand `url` to the default browser: the page's context menu then
  // offers to open a link there. Empty: never.
  UrlPredicate opens_in_browser;
  // Whether a download from `url` may be saved (for a blob: or data: address made by the page, the
  // page's own address is asked). Empty: the view's downloads are refused.
  UrlPredicate may_download;
  // Whether an error answer (status 400 or above) from `url` for the main frame is kept out of
  // the view: that navigation is not committed and the page stays as it was. Empty: every answer
  // is shown.
  UrlPredicate refuses_error_from;
  // Whether the user may zoom the view (Ctrl+plus, Ctrl+minus, Ctrl+0, Ctrl+wheel); its zoom is
  // kept with the window's placement.
  bool zoomable = false;
  // The label of an existing webview whose web process this one shares (one process less to
  // start and to hold); empty: a process of its own.
  std::optional<std::string> share_process_with;
};

// A rectangle in logical pixels, on the screen.
struct LogicalRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  friend bool operator==(const LogicalRect&, const LogicalRect&) = default;
};

// What pages may read about the main window, taken at one moment.
struct WindowState {
  std::string title;
  double scale = 1.0;  // physical pixels per logical pixel
  LogicalRect inner;   // the client area
  LogicalRect outer;   // the window with whatever frame the window manager adds
  bool maximized = false;
  bool minimized = false;
  bool fullscreen = false;
  bool focused = false;
  bool visible = false;
};

// What became of a download a page started. `name` is the file's name in `folder` (for a refused
// one, the name the page suggested).
struct DownloadEvent {
  enum class Kind { Finished, Failed, Refused };
  Kind kind = Kind::Finished;
  std::string name;
  std::filesystem::path folder;
};
using DownloadHandler = std::function<void(const DownloadEvent&)>;

// What happens to the main window, as its event handler sees it.
enum class WindowEvent { Resized, ScaleChanged, FocusGained, FocusLost, CloseRequested };
using WindowEventHandler = std::function<void(WindowEvent)>;

// One page-side invocation, as the permission check and the command handler see it.
struct Invocation {
  std::string name;
  nlohmann::json args;  // always an object
  std::string window_label;
  std::string webview_label;
  std::string page_url;  // the page's current address when the call arrived
};

// Settles an invocation exactly once: a JSON result, or a rejection with the error text.
using Settle = std::function<void(std::expected<nlohmann::json, std::string>)>;
using InvokeHandler = std::function<void(const Invocation&, Settle)>;

// A question for the user: a title for the dialog, the question itself, a line that explains it,
// and the label of the button that says yes (with an underscore before its access key).
struct Question {
  std::string title;
  std::string text;
  std::string detail;
  std::string accept;
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Main thread only, at start-up: the window, hidden.
  virtual std::expected<void, std::string> create_window(const WindowSpec& spec) = 0;
  virtual std::expected<void, std::string> add_webview(const WebviewSpec& spec) = 0;
  virtual std::expected<void, std::string> show_window() = 0;

  // Receives every page-side invocation of every webview.
  virtual void set_invoke_handler(InvokeHandler handler) = 0;

  virtual bool has_webview(std::string_view label) const = 0;
  virtual void eval(std::string_view label, std::string_view script) = 0;  // missing label: nothing
  virtual void show_webview(std::string_view label) = 0;
  virtual void hide_webview(std::string_view label) = 0;
  virtual void focus_webview(std::string_view label) = 0;
  virtual void close_webview(std::string_view label) = 0;
  virtual void load_url(std::string_view label, std::string_view url) = 0;
  virtual std::optional<std::string> webview_url(std::string_view label) const = 0;

  // Sizes every webview to the window's client area at (0, 0).
  virtual void fit_webviews() = 0;
  virtual std::optional<LogicalSize> client_size() const = 0;

  // Unminimizes, shows and focuses the window.
  virtual void present_window() = 0;
  virtual void hide_window() = 0;
  // Whether the window has the keyboard focus now.
  virtual bool has_focus() const = 0;
  // Asks for the user's attention while `on`: the launcher's count of 1 and the urgency hint
  // where the desktop offers them. `overlay` is the small badge image for desktops that draw one
  // over the window's icon.
  virtual void set_attention(bool on, const RgbaImage& overlay) = 0;

  // Window functions offered to pages.
  virtual void minimize() = 0;
  virtual void toggle_maximize() = 0;
  virtual bool is_maximized() const = 0;
  virtual void start_dragging() = 0;
  // Asks for the window to close, as the window manager's close does: the event handler decides.
  virtual void request_close() = 0;
  // Read-only queries and the title, for pages; before the window exists the state is all zeros.
  virtual WindowState window_state() const = 0;
  virtual void set_title(std::string_view title) = 0;
  // The version of the webview engine under the window, e.g. "2.50.6".
  virtual std::string engine_version() const = 0;
  // Opens the web inspector of the webview `label`, or closes it when it is open.
  virtual void toggle_devtools(std::string_view label) = 0;
  // Receives every event of the main window, on the main thread.
  virtual void set_window_event_handler(WindowEventHandler handler) = 0;
  // Receives what became of every download, on the main thread. Downloads are saved in the user's
  // Downloads folder whether or not a handler is set.
  virtual void set_download_handler(DownloadHandler) {}

  // Hands an address to the desktop's default handler (the default browser for http and https).
  // Best effort: failures are ignored.
  virtual void open_external(std::string_view url) = 0;

  // Shows the desktop's folder chooser with `title`, owned by the window, without blocking the
  // event loop; `done` runs on the main thread when it closes, with the chosen folder or nothing
  // when it was cancelled.
  virtual void pick_folder(std::string_view title,
                           std::function<void(std::optional<std::string>)> done) = 0;
  // Asks the user a yes-or-no question in a dialog of the window's own, without blocking the
  // event loop; `done` runs on the main thread with true only when the user chose `accept`.
  // Closing the dialog, or pressing Enter, is "Cancel", the default answer.
  virtual void ask(const Question& question, std::function<void(bool)> done) = 0;
  // Opens a folder with the desktop's default handler (the file manager). False when no way of
  // opening it worked.
  virtual bool open_folder(const std::string& path) = 0;

  // Any thread: runs `task` on the main thread soon.
  virtual void post_to_main(std::function<void()> task) = 0;

  // Ends the event loop; run() then returns `code`.
  virtual void quit(int code) = 0;
};

}  // namespace tovisk::platform
