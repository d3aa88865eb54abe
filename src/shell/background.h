// The main window's event handler: closing hides the window and the shell keeps running in the
// tray (with a one-time hint), focus changes keep the window-focused flag, and size or scale
// changes fit the webviews.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop.h"
#include "shell/reply_indicator.h"
#include "util/thread_check.h"

namespace tovisk::shell {

// One marker file per kind of hint in the application data folder, written once that hint was
// shown: a user who saw "Still in the tray" on one desktop has not seen "Still running" on another.
// The tray hint's marker keeps the name of the one marker earlier versions wrote, so the users who
// saw the hint then are not shown it again.
inline constexpr std::string_view kCloseHintMarker = "close-to-tray-hinted";
inline constexpr std::string_view kCloseHintTitle = "Still in the tray";
inline constexpr std::string_view kCloseHintBody =
    "Tovisk is running. Open it from the tray, or Quit to exit.";
// The same hint where no tray host shows the icon: starting the app again brings the window back.
inline constexpr std::string_view kNoTrayHintMarker = "close-to-background-hinted";
inline constexpr std::string_view kNoTrayHintTitle = "Still running";
inline constexpr std::string_view kNoTrayHintBody =
    "Tovisk keeps running in the background. Open Tovisk again to bring its window back.";
inline constexpr std::string_view kBackgroundReason =
    "Tovisk keeps your builds and replies going while its window is closed.";

struct BackgroundDeps {
  platform::Desktop& desktop;
  ReplyIndicator& indicator;
  // The application data folder, resolved afresh at each close.
  std::function<std::optional<std::filesystem::path>()> app_data_dir;
  // Shows a notification without a target, outside the notification rules; the error when the
  // desktop did not take it (no notification service), so the hint counts as unseen.
  std::function<std::expected<void, std::string>(std::string_view title, std::string_view body)>
      show_hint;
  // Starts an update check when one is due.
  std::function<void()> update_check;
  // Whether a tray host shows the icon; unset counts as shown.
  std::function<bool()> tray_shown = {};
  // Tells the desktop the shell runs on without a window (the background portal).
  std::function<void(std::string_view reason)> request_background = {};
};

// Main thread: the window's events arrive there. The focus flag is read there too (by the
// notification rules), so its atomic type orders nothing; it is what NotificationDeps takes.
class BackgroundMode {
 public:
  explicit BackgroundMode(BackgroundDeps deps) : deps_(std::move(deps)) {}

  void on_window_event(platform::WindowEvent event);

  const std::atomic<bool>& window_focused() const {
    TOVISK_CHECK_ON_THREAD(thread_);
    return window_focused_;
  }

 private:
  void on_close();

  BackgroundDeps deps_;
  std::atomic<bool> window_focused_{false};
  // Which hints this run has shown, or found remembered: an unwritable marker still hints only
  // once a run.
  bool tray_hint_shown_ = false;
  bool no_tray_hint_shown_ = false;
  bool background_requested_ = false;  // once a run: the portal remembers the answer
  TOVISK_THREAD_CHECKER(thread_);
};

}  // namespace tovisk::shell
