// Where the main window was and how it looked when it was last used: its size, whether it was
// maximized, where it stood (where the display server tells an app), and the page's zoom. Kept in
// a small file in the data folder and applied at the next start, within the monitors there are
// then.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.h"

namespace tovisk::platform {

struct Placement {
  int width = 0;
  int height = 0;
  // The window's top-left corner on the screen; absent where the display server places windows
  // itself (Wayland) or where the saved place lies on no monitor now.
  std::optional<int> x;
  std::optional<int> y;
  bool maximized = false;
  double zoom = 1.0;  // the app page's zoom level, one of kZoomLevels

  friend bool operator==(const Placement&, const Placement&) = default;
};

// The zoom levels browsers step through, from 50 % to 300 %.
inline constexpr double kZoomLevels[] = {0.5, 0.67, 0.75, 0.8, 0.9, 1.0, 1.1,
                                         1.25, 1.5, 1.75, 2.0, 2.5, 3.0};

// The next level up (`direction` > 0) or down (< 0) from `current`, or 100 % (0). A level between
// two steps goes to the nearer one in that direction; the ends stay where they are.
double zoom_step(double current, int direction);

// The placement a file holds; nothing when the text is not one (broken, cut short, sizes that are
// not positive, a zoom outside the levels' range), so that the window then takes its default.
std::optional<Placement> parse_placement(std::string_view text);
std::string placement_text(const Placement& placement);

// `saved` made to fit the monitors' work areas: the size no larger than the largest area and no
// smaller than `min_size`; the position kept only when the window's top row (where its title bar
// is) lies on a monitor with enough of it to grab, and then the size no larger than that monitor's.
// With no monitors the size is only kept at least `min_size`.
Placement fit_placement(Placement saved, const std::vector<LogicalRect>& work_areas,
                        LogicalSize min_size);

}  // namespace tovisk::platform
