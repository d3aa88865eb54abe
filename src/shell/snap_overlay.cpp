/*
 * Places the invisible region over the page's maximize button and tells every page when the
 * pointer enters or leaves it; SnapHover keeps the last state so that repeated reports send
 * nothing.
 */
#include "shell/snap_overlay.h"

#include <algorithm>
#include <cmath>

#include "util/config.h"

namespace tovisk::shell {

platform::SnapOverlayRect snap_overlay_rect(int client_width, double scale) {
  // Zero, negative or NaN scale counts as 1, since the negated test is true for all three.
  if (!(scale > 0)) {
    scale = 1.0;
  }
  const auto scaled = [scale](int v) { return static_cast<int>(std::lround(v * scale)); };
  const int offset = scaled(kSnapRightOffset);
  int x = client_width - offset;
  // Example: at scale 1.5 the offset is 138, so a 100-pixel client gives x = 0, not −38.
  if (x < 1) {
    x = 0;
  }
  return {x, 0, std::max(scaled(kSnapButtonWidth), 1), std::max(scaled(kSnapButtonHeight), 1)};
}

std::string snap_hover_script(bool inside) {
  return std::string(R"(window.dispatchEvent(new CustomEvent("tovisk:snap-hover",{detail:)") +
         (inside ? "true" : "false") + "}))";
}

void SnapHover::set(bool inside) {
  TOVISK_CHECK_ON_THREAD(thread_);
  if (inside_ == inside) {
    return;
  }
  inside_ = inside;
  const std::string script = snap_hover_script(inside);
  for (const auto label : {config::kAppView, config::kSplashView, config::kOfflineView}) {
    desktop_.eval(label, script);
  }
}

}  // namespace tovisk::shell
