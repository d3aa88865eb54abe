// The desktop's screens, the pointer on them and the desktop's light or dark preference, as pages
// may read them. The GTK implementation lives in platform/gtk/screens.cpp.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace tovisk::platform {

// A point on the desktop in logical pixels.
struct ScreenPoint {
  int x = 0;
  int y = 0;
  friend bool operator==(const ScreenPoint&, const ScreenPoint&) = default;
};

// One monitor: its whole area and the part windows may use (without panels), in logical pixels.
struct Monitor {
  std::string name;  // the connector or model, e.g. "HDMI-1"; may be empty
  LogicalRect area;
  LogicalRect work_area;
  double scale = 1.0;  // physical pixels per logical pixel
  bool primary = false;
};

// Main thread. Empty when there is no display.
std::vector<Monitor> monitors();
// Main thread. Nothing when the pointer is not on this display.
std::optional<ScreenPoint> cursor_position();
// Main thread: whether the desktop asks applications for a dark appearance.
bool prefers_dark();

}  // namespace tovisk::platform
