// The kept window placement: reading the file back, fitting it to the monitors there are now, and
// the zoom steps.
#include "platform/window_placement.h"

#include <gtest/gtest.h>

namespace tovisk::platform {
namespace {

// The smallest size fit_placement may return; the small-monitor case below is raised to exactly
// this.
constexpr LogicalSize kMin{800, 560};

// x and y left empty mean no saved position, which is how the expected results spell "placed by
// the desktop".
Placement placed(int width, int height, std::optional<int> x = {}, std::optional<int> y = {},
                 bool maximized = false, double zoom = 1.0) {
  Placement p;
  p.width = width;
  p.height = height;
  p.x = x;
  p.y = y;
  p.maximized = maximized;
  p.zoom = zoom;
  return p;
}

TEST(WindowPlacement, TextRoundTripsAndBrokenFilesMeanTheDefault) {
  // A negative x and all the optional fields must survive the text round trip unchanged.
  const Placement full = placed(1400, 900, -1900, 40, true, 1.25);
  EXPECT_EQ(parse_placement(placement_text(full)), full);
  const Placement unplaced = placed(1000, 700);
  EXPECT_EQ(parse_placement(placement_text(unplaced)), unplaced);

  // Every entry must give nullopt rather than a partly filled placement: missing height, a
  // non-positive, quoted or fractional size, x without y, a non-boolean maximized, zoom out of
  // range, an oversized width, or text after the object.
  for (const char* broken : {"", "{", "[]", "null", "{\"width\":1000}",
                             "{\"width\":0,\"height\":700}", "{\"width\":-5,\"height\":700}",
                             "{\"width\":\"1000\",\"height\":700}",
                             "{\"width\":1000.5,\"height\":700}",
                             "{\"width\":1000,\"height\":700,\"x\":3}",
                             "{\"width\":1000,\"height\":700,\"maximized\":1}",
                             "{\"width\":1000,\"height\":700,\"zoom\":9}",
                             "{\"width\":1000,\"height\":700,\"zoom\":0.1}",
                             "{\"width\":99999999999,\"height\":700}",
                             "{\"width\":1000,\"height\":700} trailing"}) {
    EXPECT_EQ(parse_placement(broken), std::nullopt) << broken;
  }
}

TEST(WindowPlacement, FitsTheMonitorsThereAreNow) {
  // Side-by-side work areas: the second starts at x 1920 and is 1280 by 1000, so a window saved at
  // x 1950 lands on it and is cut to 1280 by 1000 while keeping its position.
  const std::vector<LogicalRect> two{{0, 0, 1920, 1050}, {1920, 0, 1280, 1000}};
  struct Case {
    const char* what;
    Placement saved;
    std::vector<LogicalRect> areas;
    Placement expected;
  };
  // Worked cases: x 3300 lies past 1920 + 1280 = 3200, so no monitor holds it and the size falls
  // back to the largest area. x -950 with width 1000 leaves only 50 pixels visible, so the
  // position is dropped.
  const Case cases[] = {
      {"kept where it was", placed(1200, 800, 100, 50), two,
       placed(1200, 800, 100, 50)},
      {"on the second monitor, shrunk to it", placed(1800, 1040, 1950, 0),
       two, placed(1280, 1000, 1950, 0)},
      {"its monitor is gone: placed by the desktop, sized to the largest",
       placed(2500, 1400, 3300, 10), two,
       placed(1920, 1050)},
      {"title bar above every monitor", placed(1000, 700, 100, -200), two,
       placed(1000, 700)},
      {"only a sliver on screen", placed(1000, 700, -950, 100), two,
       placed(1000, 700)},
      {"never below the minimum, even on a small monitor",
       placed(300, 200, {}, {}, true, 1.5), {{0, 0, 640, 480}},
       placed(800, 560, {}, {}, true, 1.5)},
      {"no monitors known", placed(5000, 4000, 7, 8), {},
       placed(5000, 4000, 7, 8)},
  };
  for (const Case& c : cases) {
    // With an empty area list, the saved placement comes back untouched, however large it is.
    EXPECT_EQ(fit_placement(c.saved, c.areas, kMin), c.expected) << c.what;
  }
}

TEST(WindowPlacement, ZoomStepsLikeABrowserAndStopsAtTheEnds) {
  EXPECT_DOUBLE_EQ(zoom_step(1.0, +1), 1.1);
  EXPECT_DOUBLE_EQ(zoom_step(1.0, -1), 0.9);
  // A direction of 0 resets to 1.0 from any level.
  EXPECT_DOUBLE_EQ(zoom_step(2.5, 0), 1.0);
  EXPECT_DOUBLE_EQ(zoom_step(3.0, +1), 3.0);
  EXPECT_DOUBLE_EQ(zoom_step(0.5, -1), 0.5);
  EXPECT_DOUBLE_EQ(zoom_step(1.2, +1), 1.25);  // between two steps: the next one that way
  EXPECT_DOUBLE_EQ(zoom_step(1.2, -1), 1.1);
  // The steps cap only ends the loop if zoom_step never reaches 3.0. Seven steps from 1.0 fix the
  // number of levels in between.
  double level = 1.0;
  int steps = 0;
  while (level < 3.0 && steps < 20) {
    level = zoom_step(level, +1);
    ++steps;
  }
  EXPECT_EQ(steps, 7);
}

}  // namespace
}  // namespace tovisk::platform
