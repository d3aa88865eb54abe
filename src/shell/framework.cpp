#include "shell/framework.h"

#include <array>
#include <cmath>
#include <ranges>

#include "shell/framework_table.h"
#include "shell/permissions.h"
#include "util/config.h"
#include "util/log.h"

namespace tovisk::shell {
namespace {

using enum ArgType;
using enum Presence;
using Result = FunctionResult;

constexpr std::size_t kMaxEventName = 256;

// The webviews events travel between: the shell's own, whichever of them exist.
constexpr std::array<std::string_view, 3> kEventTargets = {config::kAppView, config::kSplashView,
                                                           config::kOfflineView};

constexpr std::array<ArgShape, 1> kTitleArgs = {{{"title", String}}};
constexpr std::array<ArgShape, 1> kListenArgs = {{{"event", String}}};
constexpr std::array<ArgShape, 2> kEmitArgs = {
    {{"event", String}, {"payload", Json, OptionalNullable}}};
constexpr std::array<ArgShape, 3> kEmitToArgs = {
    {{"target", String}, {"event", String}, {"payload", Json, OptionalNullable}}};

nlohmann::json size_of(const platform::LogicalRect& rect, double scale) {
  return {{"width", physical(rect.width, scale)}, {"height", physical(rect.height, scale)}};
}
nlohmann::json position_of(const platform::LogicalRect& rect, double scale) {
  return {{"x", physical(rect.x, scale)}, {"y", physical(rect.y, scale)}};
}

// A window action that answers nothing.
template <void (platform::Desktop::*Act)()>
Result action(const Reach& r) {
  (r.desktop.*Act)();
  return done();
}

// One rectangle of the window's state in one of the forms above.
template <platform::LogicalRect platform::WindowState::*Rect,
          nlohmann::json (*Form)(const platform::LogicalRect&, double)>
Result geometry(const Reach& r) {
  const platform::WindowState state = r.desktop.window_state();
  return Form(state.*Rect, state.scale);
}

// A query whose answer is fixed by how the shell makes its window: frameless (the pages draw the
// title bar), resizable down to its minimum size, closable, minimizable and maximizable, never
// kept above other windows, and never disabled. Pages cannot change any of these.
template <bool Answer>
Result fixed(const Reach&) {
  return Answer;
}

Result checked_event_name(const Reach& r) {
  if (!is_valid_event_name(r.text("event"))) {
    return fail("invalid event name");
  }
  return done();
}

nlohmann::json payload_of(const Reach& r) {
  const auto* payload = r.optional("payload");
  return payload == nullptr ? nlohmann::json(nullptr) : *payload;
}

Result set_open_at_login(const Reach& r, bool on) {
  if (r.services.login_items == nullptr) {
    return fail("open at login is not available");
  }
  if (!r.services.login_items->set(on)) {
    return fail("Couldn't change opening at login.");
  }
  return done();
}

// The application's events a page may listen for. The only one the framework has is the back
// button of a phone; the desktop never raises it, so a listener here waits for ever.
constexpr std::array<std::string_view, 1> kAppEvents = {"back-button"};

Result checked_app_event(const Reach& r) {
  if (std::ranges::find(kAppEvents, r.text("event")) == kAppEvents.end()) {
    return fail("unknown application event");
  }
  return done();
}

constexpr std::array<FrameworkFunction, 30> kWindowFunctions = {{
    // Actions.
    {{"window:minimize", {}}, action<&platform::Desktop::minimize>},
    {{"window:toggle_maximize", {}}, action<&platform::Desktop::toggle_maximize>},
    // What a double click on a drag region does; the window is always resizable, so it is the
    // same as toggle_maximize.
    {{"window:internal_toggle_maximize", {}}, action<&platform::Desktop::toggle_maximize>},
    {{"window:start_dragging", {}}, action<&platform::Desktop::start_dragging>},
    {{"window:close", {}}, action<&platform::Desktop::request_close>},
    {{"window:set_title", kTitleArgs},
     [](const Reach& r) {
       r.desktop.set_title(r.text("title"));
       return done();
     }},
    // Queries.
    {{"window:title", {}}, [](const Reach& r) -> Result { return r.desktop.window_state().title; }},
    {{"window:scale_factor", {}},
     [](const Reach& r) -> Result { return r.desktop.window_state().scale; }},
    {{"window:inner_size", {}}, geometry<&platform::WindowState::inner, size_of>},
    {{"window:outer_size", {}}, geometry<&platform::WindowState::outer, size_of>},
    {{"window:inner_position", {}}, geometry<&platform::WindowState::inner, position_of>},
    {{"window:outer_position", {}}, geometry<&platform::WindowState::outer, position_of>},
    {{"window:is_maximized", {}},
     [](const Reach& r) -> Result { return r.desktop.is_maximized(); }},
    {{"window:is_minimized", {}},
     [](const Reach& r) -> Result { return r.desktop.window_state().minimized; }},
    {{"window:is_fullscreen", {}},
     [](const Reach& r) -> Result { return r.desktop.window_state().fullscreen; }},
    {{"window:is_focused", {}},
     [](const Reach& r) -> Result { return r.desktop.window_state().focused; }},
    {{"window:is_visible", {}},
     [](const Reach& r) -> Result { return r.desktop.window_state().visible; }},
    {{"window:is_decorated", {}}, fixed<false>},
    {{"window:is_resizable", {}}, fixed<true>},
    {{"window:is_closable", {}}, fixed<true>},
    {{"window:is_maximizable", {}}, fixed<true>},
    {{"window:is_minimizable", {}}, fixed<true>},
    {{"window:is_enabled", {}}, fixed<true>},
    {{"window:is_always_on_top", {}}, fixed<false>},
    // The phone systems' names of the window's activity and scene; a desktop has neither.
    {{"window:activity_name", {}}, [](const Reach&) -> Result { return nullptr; }},
    {{"window:scene_identifier", {}}, [](const Reach&) -> Result { return nullptr; }},
    {{"window:get_all_windows", {}},
     [](const Reach&) -> Result { return nlohmann::json::array({config::kMainWindow}); }},
    // Open at login.
    {{"autostart:enable", {}}, [](const Reach& r) { return set_open_at_login(r, true); }},
    {{"autostart:disable", {}}, [](const Reach& r) { return set_open_at_login(r, false); }},
    {{"autostart:is_enabled", {}},
     [](const Reach& r) -> Result {
       if (r.services.login_items == nullptr) {
         return fail("open at login is not available");
       }
       return r.services.login_items->registered();
     }},
}};

constexpr std::array<FrameworkFunction, 8> kAppFunctions = {{
    {{"app:name", {}}, [](const Reach&) -> Result { return std::string(config::kProductName); }},
    {{"app:version", {}}, [](const Reach&) -> Result { return std::string(config::version()); }},
    {{"app:identifier", {}},
     [](const Reach&) -> Result { return std::string(config::kIdentifier); }},
    {{"app:framework_version", {}},
     [](const Reach& r) -> Result { return r.desktop.engine_version(); }},
    {{"app:bundle_type", {}},
     [](const Reach& r) -> Result {
       if (!r.services.bundle_type) return nullptr;
       return *r.services.bundle_type;
     }},
    // Desktops hold as many windows as an application makes (the shell makes one, and pages may
    // not make more).
    {{"app:supports_multiple_windows", {}}, [](const Reach&) -> Result { return true; }},
    // Listeners live in the page, as for events; these calls let the permission set and the
    // list of known events decide.
    {{"app:register_listener", kListenArgs}, checked_app_event},
    {{"app:remove_listener", kListenArgs}, checked_app_event},
}};

constexpr std::array<FrameworkFunction, 4> kEventFunctions = {{
    // The shell keeps no list of listeners: a page's listeners live in the page, and listen and
    // unlisten pass through here so that the permission set and the name rule decide whether a
    // page may listen at all.
    {{"event:listen", kListenArgs}, checked_event_name},
    {{"event:unlisten", kListenArgs}, checked_event_name},
    {{"event:emit", kEmitArgs},
     [](const Reach& r) -> Result {
       if (auto ok = checked_event_name(r); !ok) return ok;
       for (const auto target : kEventTargets) {
         deliver_event(r.desktop, target, r.text("event"), payload_of(r), r.call.webview_label);
       }
       return done();
     }},
    {{"event:emit_to", kEmitToArgs},
     [](const Reach& r) -> Result {
       if (auto ok = checked_event_name(r); !ok) return ok;
       const std::string& target = r.text("target");
       if (std::ranges::find(kEventTargets, target) == kEventTargets.end()) {
         return fail("unknown event target");
       }
       deliver_event(r.desktop, target, r.text("event"), payload_of(r), r.call.webview_label);
       return done();
     }},
}};

// The whole table, family after family, built once.
const std::vector<const FrameworkFunction*>& table() {
  static const std::vector<const FrameworkFunction*> all = [] {
    std::vector<const FrameworkFunction*> out;
    for (const auto family :
         {window_functions(), screen_functions(), webview_functions(), app_functions(),
          event_functions(), path_functions(), notification_functions(), tray_functions(),
          image_functions(), menu_functions()}) {
      for (const auto& f : family) out.push_back(&f);
    }
    return out;
  }();
  return all;
}

}  // namespace

std::span<const FrameworkFunction> window_functions() { return kWindowFunctions; }
std::span<const FrameworkFunction> app_functions() { return kAppFunctions; }
std::span<const FrameworkFunction> event_functions() { return kEventFunctions; }

const FrameworkFunction* find_framework_function(std::string_view name) {
  const auto& all = table();
  const auto it = std::ranges::find(all, name, [](const auto* f) { return f->shape.name; });
  return it == all.end() ? nullptr : *it;
}

int physical(int logical, double scale) { return static_cast<int>(std::lround(logical * scale)); }

void deliver_event(platform::Desktop& desktop, std::string_view target, std::string_view event,
                   const nlohmann::json& payload, std::string_view source) {
  const auto url = desktop.webview_url(target);
  if (!desktop.has_webview(target) || !url || !is_permitted_address(*url)) {
    return;
  }
  desktop.eval(target, event_dispatch_script(event, payload, source));
}

std::vector<std::string_view> framework_function_names() {
  std::vector<std::string_view> names;
  for (const auto* f : table()) names.push_back(f->shape.name);
  return names;
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxEventName) {
    return false;
  }
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

std::string event_dispatch_script(std::string_view event, const nlohmann::json& payload,
                                  std::string_view source) {
  const nlohmann::json message = {
      {"event", std::string(event)}, {"payload", payload}, {"source", std::string(source)}};
  const std::string text =
      message.dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace);
  return R"js((function(){var i=window.__TOVISK_IPC__;if(i&&typeof i.__deliverEvent==="function"){i.__deliverEvent()js" +
         text + ");}})();";
}

FrameworkRouter::FrameworkRouter(platform::Desktop& desktop, const CommandTable& commands)
    : desktop_(desktop), commands_(commands), state_(std::make_unique<FrameworkState>()) {}

FrameworkRouter::~FrameworkRouter() = default;

void FrameworkRouter::attach(FrameworkServices services) {
  TOVISK_CHECK_ON_THREAD(thread_);
  services_ = std::move(services);
}

void FrameworkRouter::handle(const platform::Invocation& call, platform::Settle settle) {
  TOVISK_CHECK_ON_THREAD(thread_);
  if (!is_call_allowed(call.name, call.window_label, call.webview_label, call.page_url)) {
    settle(std::unexpected(std::string(kRefusal)));
    return;
  }
  const FrameworkFunction* function = find_framework_function(call.name);
  if (function == nullptr) {
    commands_.dispatch(call, std::move(settle));
    return;
  }
  if (auto ok = check_arguments(function->shape, call.args); !ok) {
    settle(std::unexpected(ok.error()));
    return;
  }
  const Reach reach{desktop_, services_, *state_, call};
  if (function->start != nullptr) {
    function->start(reach, std::move(settle));
    return;
  }
  settle(function->run(reach));
}

}  // namespace tovisk::shell
