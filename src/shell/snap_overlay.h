// The invisible region laid over the page's maximize button: where it goes, and telling the pages
// when the pointer enters or leaves it so that they can draw the button's hover state.
#pragma once

#include <memory>
#include <string>

#include "platform/desktop.h"
#include "platform/desktop_integration.h"
#include "util/thread_check.h"

namespace tovisk::shell {

// The page draws 46 x 36 caption buttons (CSS pixels); the maximize button is the second from the
// right.
inline constexpr int kSnapButtonWidth = 46;
inline constexpr int kSnapButtonHeight = 36;
inline constexpr int kSnapRightOffset = 92;

// The region in device pixels for a client area `client_width` device pixels wide, at `scale`
// device pixels per CSS pixel of the page (the display's scale times the page's zoom): the sizes
// above times the scale, each rounded; x = 0 when the window is narrower than the offset; at least
// 1 x 1.
platform::SnapOverlayRect snap_overlay_rect(int client_width, double scale);

// The script that tells a page about a hover change.
std::string snap_hover_script(bool inside);

// The hover state; only a change reaches the pages. Main thread: the snap region reports the
// pointer from the window's events.
class SnapHover {
 public:
  explicit SnapHover(platform::Desktop& desktop) : desktop_(desktop) {}
  void set(bool inside);

 private:
  platform::Desktop& desktop_;
  bool inside_ = false;
  TOVISK_THREAD_CHECKER(thread_);
};

}  // namespace tovisk::shell
