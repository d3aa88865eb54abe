#include "platform/window_placement.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include <nlohmann/json.hpp>

namespace tovisk::platform {
namespace {

// How much of the window's top row must lie on a monitor for the saved position to be kept: enough
// to see the title bar and to drag the window by it.
constexpr int kGrabWidth = 120;
constexpr int kGrabHeight = 32;

bool top_row_on(const LogicalRect& area, int x, int y, int width) {
  const int left = std::max(x, area.x);
  const int right = std::min(x + width, area.x + area.width);
  return right - left >= std::min(kGrabWidth, width) && y >= area.y &&
         y + kGrabHeight <= area.y + area.height;
}

}  // namespace

double zoom_step(double current, int direction) {
  if (direction == 0) return 1.0;
  constexpr double kSame = 0.001;
  if (direction > 0) {
    for (const double level : kZoomLevels) {
      if (level > current + kSame) return level;
    }
    return std::size(kZoomLevels) > 0 ? kZoomLevels[std::size(kZoomLevels) - 1] : current;
  }
  for (auto it = std::rbegin(kZoomLevels); it != std::rend(kZoomLevels); ++it) {
    if (*it < current - kSame) return *it;
  }
  return kZoomLevels[0];
}

std::optional<Placement> parse_placement(std::string_view text) {
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto integer = [&json](const char* key) -> std::optional<int> {
    const auto it = json.find(key);
    if (it == json.end() || !it->is_number_integer()) return std::nullopt;
    const auto value = it->get<long long>();
    if (value < -1'000'000 || value > 1'000'000) return std::nullopt;
    return static_cast<int>(value);
  };
  Placement placement;
  const auto width = integer("width");
  const auto height = integer("height");
  if (!width || !height || *width <= 0 || *height <= 0) return std::nullopt;
  placement.width = *width;
  placement.height = *height;
  const auto x = integer("x");
  const auto y = integer("y");
  if (x.has_value() != y.has_value()) return std::nullopt;
  placement.x = x;
  placement.y = y;
  if (const auto it = json.find("maximized"); it != json.end()) {
    if (!it->is_boolean()) return std::nullopt;
    placement.maximized = it->get<bool>();
  }
  if (const auto it = json.find("zoom"); it != json.end()) {
    if (!it->is_number()) return std::nullopt;
    const double zoom = it->get<double>();
    if (!std::isfinite(zoom) || zoom < kZoomLevels[0] - 0.001 ||
        zoom > kZoomLevels[std::size(kZoomLevels) - 1] + 0.001) {
      return std::nullopt;
    }
    placement.zoom = zoom;
  }
  return placement;
}

std::string placement_text(const Placement& placement) {
  nlohmann::json json = {{"width", placement.width},
                         {"height", placement.height},
                         {"maximized", placement.maximized},
                         {"zoom", placement.zoom}};
  if (placement.x && placement.y) {
    json["x"] = *placement.x;
    json["y"] = *placement.y;
  }
  return json.dump() + "\n";
}

Placement fit_placement(Placement saved, const std::vector<LogicalRect>& work_areas,
                        LogicalSize min_size) {
  const auto fit_size = [&saved, min_size](const LogicalRect& area) {
    saved.width = std::min(saved.width, std::max(area.width, min_size.width));
    saved.height = std::min(saved.height, std::max(area.height, min_size.height));
  };
  saved.width = std::max(saved.width, min_size.width);
  saved.height = std::max(saved.height, min_size.height);
  if (work_areas.empty()) {
    return saved;
  }
  if (saved.x && saved.y) {
    const auto home = std::find_if(work_areas.begin(), work_areas.end(), [&](const LogicalRect& a) {
      return top_row_on(a, *saved.x, *saved.y, saved.width);
    });
    if (home != work_areas.end()) {
      fit_size(*home);
      return saved;
    }
  }
  saved.x.reset();
  saved.y.reset();
  const auto largest = std::max_element(work_areas.begin(), work_areas.end(),
                                        [](const LogicalRect& a, const LogicalRect& b) {
                                          return static_cast<long long>(a.width) * a.height <
                                                 static_cast<long long>(b.width) * b.height;
                                        });
  fit_size(*largest);
  return saved;
}

}  // namespace tovisk::platform
