/*
 * Draws the reply images and switches the tray icon, tooltip and taskbar attention between idle
 * and reply-waiting. The images are made once in the constructor; set only swaps them, and does
 * nothing when the state is unchanged. show_main_window ties bringing the window forward to
 * clearing the indicator.
 */
#include "shell/reply_indicator.h"

#include <algorithm>
#include <cstddef>

namespace tovisk::shell {
namespace {

constexpr std::uint8_t kRed[4] = {232, 17, 35, 255};
constexpr std::uint8_t kWhite[4] = {255, 255, 255, 255};

void put(platform::RgbaImage& image, int x, int y, const std::uint8_t (&colour)[4]) {
  // Callers keep x and y inside the image, and `rgba` holds four bytes per pixel in rows of
  // `width`.
  const std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) +
                          static_cast<std::size_t>(x)) *
                         4;
  std::copy(std::begin(colour), std::end(colour), image.rgba.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

platform::RgbaImage with_reply_dot(const platform::RgbaImage& base) {
  platform::RgbaImage out = base;
  const double w = base.width;
  const double h = base.height;
  // The dot's radius is 22% of the shorter side, at least 4: a 32×32 icon gives r = 7.04 and
  // centre (23.96, 8.04), 1 px in from the top-right corner.
  const double r = std::max(0.22 * std::min(w, h), 4.0);
  const double cx = w - r - 1.0;
  const double cy = r + 1.0;
  // A squared radius of r + 1.2 leaves a white rim about 1.2 px wide around the red dot.
  const double rim = (r + 1.2) * (r + 1.2);
  for (int y = 0; y < base.height; ++y) {
    for (int x = 0; x < base.width; ++x) {
      const double dx = x - cx;
      const double dy = y - cy;
      const double d2 = dx * dx + dy * dy;
      // Pixels outside the rim keep their values from the copy of `base`.
      if (d2 <= r * r) {
        put(out, x, y, kRed);
      } else if (d2 <= rim) {
        put(out, x, y, kWhite);
      }
    }
  }
  return out;
}

platform::RgbaImage reply_overlay_image() {
  // A transparent 16×16 image whose red disc of radius 6 is centred between the middle pixels at
  // 7.5.
  platform::RgbaImage out{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 0)};
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      const double dx = x - 7.5;
      const double dy = y - 7.5;
      if (dx * dx + dy * dy <= 36.0) {
        put(out, x, y, kRed);
      }
    }
  }
  return out;
}

ReplyIndicator::ReplyIndicator(platform::Desktop& desktop, platform::Tray& tray,
                               std::optional<platform::RgbaImage> tray_icon)
    : desktop_(desktop), tray_(tray), normal_(std::move(tray_icon)), overlay_(reply_overlay_image()) {
  // Without a tray icon `dotted_` stays empty, and set changes only the tooltip and attention.
  if (normal_) {
    dotted_ = with_reply_dot(*normal_);
  }
}

void ReplyIndicator::set(bool on) {
  TOVISK_CHECK_ON_THREAD(thread_);
  // A repeated set(true) redraws nothing and leaves the tooltip and attention alone.
  if (on_ == on) {
    return;
  }
  on_ = on;
  if (normal_) {
    tray_.set_icon(on ? *dotted_ : *normal_);
  }
  tray_.set_tooltip(on ? kTooltipReplyWaiting : kTooltipIdle);
  // The overlay image is passed for both turning attention on and turning it off.
  desktop_.set_attention(on, overlay_);
}

void show_main_window(platform::Desktop& desktop, ReplyIndicator& indicator) {
  // The window is presented first, then the indicator is cleared.
  desktop.present_window();
  indicator.set(false);
}

}  // namespace tovisk::shell
