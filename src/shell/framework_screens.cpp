// Windows' screen queries (theme, monitors, the pointer) and the webviews of the main window.
// Pages get sizes and positions in physical pixels: logical pixels times the scale of the monitor
// (or window) they are on, rounded.
#include <array>

#include "shell/framework_table.h"
#include "util/config.h"

namespace tovisk::shell {
namespace {

using enum ArgType;
using enum Presence;
using Result = FunctionResult;
using nlohmann::json;

// The shell's webviews, in their stacking order.
constexpr std::array<std::string_view, 3> kWebviews = {config::kAppView, config::kSplashView,
                                                       config::kOfflineView};

// Pages receive positions as {"x", "y"} and sizes as {"width", "height"}; callers convert to
// physical pixels before building them.
json point(int x, int y) { return {{"x", x}, {"y", y}}; }
json extent(int width, int height) { return {{"width", width}, {"height", height}}; }

// Every field uses the same scale. At scale 1.5, a logical rect at x 100 with width 1280 becomes x
// 150 and width 1920, rounded as physical() does.
platform::LogicalRect physical_rect(const platform::LogicalRect& r, double scale) {
  return {physical(r.x, scale), physical(r.y, scale), physical(r.width, scale),
          physical(r.height, scale)};
}

// The test is half-open, so a point on a shared edge belongs to one monitor only. For example, x =
// 1920 falls outside a monitor at x 0 with width 1920 and inside one that starts at 1920.
bool contains(const platform::LogicalRect& r, int x, int y) {
  return x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height;
}

// The full area and the work area are both scaled by this monitor's own factor. An empty name
// becomes JSON null.
json monitor_json(const platform::Monitor& m) {
  const auto area = physical_rect(m.area, m.scale);
  const auto work = physical_rect(m.work_area, m.scale);
  return {{"name", m.name.empty() ? json(nullptr) : json(m.name)},
          {"position", point(area.x, area.y)},
          {"size", extent(area.width, area.height)},
          {"scaleFactor", m.scale},
          {"workArea", {{"position", point(work.x, work.y)}, {"size", extent(work.width, work.height)}}}};
}

// Without a monitors service the list is empty. The lookups then answer null and
// available_monitors answers an empty array.
std::vector<platform::Monitor> all_monitors(const Reach& r) {
  return r.services.monitors ? r.services.monitors() : std::vector<platform::Monitor>{};
}

// The monitor holding the point, given in logical pixels; null when none does.
json monitor_at_logical(const Reach& r, int x, int y) {
  // Monitors are tried in the service's order and the first that holds the point wins, so an
  // overlap goes to the earlier monitor.
  for (const auto& m : all_monitors(r)) {
    if (contains(m.area, x, y)) return monitor_json(m);
  }
  return nullptr;
}

constexpr std::array<ArgShape, 2> kPointArgs = {{{"x", Number}, {"y", Number}}};
constexpr std::array<ArgShape, 1> kLabelArgs = {{{"label", String, OptionalNullable}}};

// The theme is "light" unless the service exists and reports a dark preference.
Result theme(const Reach& r) {
  return (r.services.prefers_dark && r.services.prefers_dark()) ? "dark" : "light";
}

// The window is on the monitor that holds its middle.
Result current_monitor(const Reach& r) {
  // The midpoint uses the outer frame in logical pixels, with integer division. For x 100 and
  // width 801 that gives 500. The answer is null when the middle lies on no monitor.
  const platform::WindowState state = r.desktop.window_state();
  return monitor_at_logical(r, state.outer.x + state.outer.width / 2,
                            state.outer.y + state.outer.height / 2);
}

// The first monitor flagged primary wins. When none is flagged, the answer is null.
Result primary_monitor(const Reach& r) {
  for (const auto& m : all_monitors(r)) {
    if (m.primary) return monitor_json(m);
  }
  return nullptr;
}

Result available_monitors(const Reach& r) {
  json out = json::array();
  for (const auto& m : all_monitors(r)) out.push_back(monitor_json(m));
  return out;
}

// The point is in physical pixels, as the monitors' own positions are given.
Result monitor_from_point(const Reach& r) {
  // Each monitor is tested in its own physical space because scales differ between monitors. The
  // comparison is done on doubles, so fractional points also match.
  const double x = r.call.args.at("x").get<double>();
  const double y = r.call.args.at("y").get<double>();
  for (const auto& m : all_monitors(r)) {
    const auto area = physical_rect(m.area, m.scale);
    if (x >= area.x && y >= area.y && x < area.x + area.width && y < area.y + area.height) {
      return monitor_json(m);
    }
  }
  return nullptr;
}

Result cursor_position(const Reach& r) {
  const auto at = r.services.cursor_position ? r.services.cursor_position() : std::nullopt;
  if (!at) return fail("the pointer's position is not known on this desktop");
  // The scale stays 1 when the pointer is on no monitor. The loop never breaks, so with
  // overlapping areas the last matching monitor's scale is used.
  double scale = 1.0;
  for (const auto& m : all_monitors(r)) {
    if (contains(m.area, at->x, at->y)) scale = m.scale;
  }
  return point(physical(at->x, scale), physical(at->y, scale));
}

constexpr std::array<FrameworkFunction, 6> kScreenFunctions = {{
    {{"window:theme", {}}, theme},
    {{"window:current_monitor", {}}, current_monitor},
    {{"window:primary_monitor", {}}, primary_monitor},
    {{"window:available_monitors", {}}, available_monitors},
    {{"window:monitor_from_point", kPointArgs}, monitor_from_point},
    {{"window:cursor_position", {}}, cursor_position},
}};

// The webview a call names, or the caller's own.
std::expected<std::string, std::string> webview_named(const Reach& r) {
  // An absent or null label falls back to the calling page's webview. The name must be one of
  // kWebviews and must also exist on the desktop now.
  const auto* label = r.optional("label");
  std::string name = label != nullptr ? label->get<std::string>() : r.call.webview_label;
  if (std::ranges::find(kWebviews, name) == kWebviews.end() || !r.desktop.has_webview(name)) {
    return std::unexpected("webview not found: " + name);
  }
  return name;
}

// Every webview fills the window's client area from its top-left corner (the window's fit).
Result webview_position(const Reach& r) {
  // Only the name is checked here; the position is always the origin.
  if (auto name = webview_named(r); !name) return fail(name.error());
  return point(0, 0);
}

Result webview_size(const Reach& r) {
  if (auto name = webview_named(r); !name) return fail(name.error());
  // The client area is scaled by the window's scale, not by a monitor's.
  const platform::WindowState state = r.desktop.window_state();
  return extent(physical(state.inner.width, state.scale), physical(state.inner.height, state.scale));
}

constexpr std::array<FrameworkFunction, 4> kWebviewFunctions = {{
    {{"webview:get_all_webviews", {}},
     [](const Reach& r) -> Result {
       json out = json::array();
       // Webviews are listed in kWebviews order, skipping any the desktop lacks, and all are
       // reported under the main window's label.
       for (const auto label : kWebviews) {
         if (r.desktop.has_webview(label)) {
           out.push_back({{"label", label}, {"windowLabel", config::kMainWindow}});
         }
       }
       return out;
     }},
    {{"webview:internal_toggle_devtools", kLabelArgs},
     [](const Reach& r) -> Result {
       auto name = webview_named(r);
       if (!name) return fail(name.error());
       r.desktop.toggle_devtools(*name);
       return done();
     }},
    {{"webview:position", kLabelArgs}, webview_position},
    {{"webview:size", kLabelArgs}, webview_size},
}};

}  // namespace

// Both spans view static tables, so they stay valid while the program runs.
std::span<const FrameworkFunction> screen_functions() { return kScreenFunctions; }
std::span<const FrameworkFunction> webview_functions() { return kWebviewFunctions; }

}  // namespace tovisk::shell
