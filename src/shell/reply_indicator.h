// The "reply waiting" indicator: a red dot on the tray icon, the tray's tooltip and the window's
// attention request, on from the first unfocused reply until the user comes back to the window.
#pragma once

#include <optional>
#include <string_view>

#include "platform/desktop.h"
#include "platform/desktop_integration.h"
#include "util/thread_check.h"

namespace tovisk::shell {

inline constexpr std::string_view kTooltipIdle = "Tovisk";
inline constexpr std::string_view kTooltipReplyWaiting = "Tovisk — reply waiting";

// `base` with a red dot and a white rim in its top-right corner. The dot's radius is
// max(0.22 × min(W, H), 4) around (W − r − 1, r + 1); a pixel is tested at its integer
// coordinates: d² ≤ r² is red (232, 17, 35, 255), r² < d² ≤ (r + 1.2)² is white, others keep
// their colour.
platform::RgbaImage with_reply_dot(const platform::RgbaImage& base);

// The 16 × 16 badge drawn over the window's icon: transparent but for the red disc
// (x − 7.5)² + (y − 7.5)² ≤ 36.
platform::RgbaImage reply_overlay_image();

// Main thread: every change comes from there (the notification rules, the window's focus, the
// tray's and the menu's "open the window"), so the state, the tray image and tooltip and the
// window's attention request change together, in the order of the calls. A caller on another
// thread posts to the main thread first.
class ReplyIndicator {
 public:
  // `tray_icon` is the tray's normal image; without one the tray image is left alone.
  ReplyIndicator(platform::Desktop& desktop, platform::Tray& tray,
                 std::optional<platform::RgbaImage> tray_icon);
  ReplyIndicator(const ReplyIndicator&) = delete;
  ReplyIndicator& operator=(const ReplyIndicator&) = delete;

  // Only a change of state touches the tray and the window.
  void set(bool on);
  bool on() const {
    TOVISK_CHECK_ON_THREAD(thread_);
    return on_;
  }

 private:
  platform::Desktop& desktop_;
  platform::Tray& tray_;
  std::optional<platform::RgbaImage> normal_;
  std::optional<platform::RgbaImage> dotted_;
  platform::RgbaImage overlay_;
  bool on_ = false;
  TOVISK_THREAD_CHECKER(thread_);
};

// Main thread. Unminimizes, shows and focuses the main window, then turns the indicator off.
void show_main_window(platform::Desktop& desktop, ReplyIndicator& indicator);

}  // namespace tovisk::shell
