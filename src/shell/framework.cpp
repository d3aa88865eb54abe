#include "shell/framework.h"

#include <array>
#include <cmath>

#include "util/config.h"
#include "shell/permissions.h"

namespace tovisk::shell {
namespace {

using enum ArgType;
using enum Presence;
using Result = std::expected<nlohmann::json, std::string>;

// What one framework function may reach while it runs.
struct Reach {
  platform::Desktop& desktop;
  const FrameworkServices& services;
  const platform::Invocation& call;
};

struct FrameworkFunction {
  CommandShape shape;
  Result (*run)(const Reach&);
};

constexpr std::size_t kMaxEventName = 256;

// The webviews events travel between: the shell's own, whichever of them exist.
constexpr std::array<std::string_view, 3> kEventTargets = {config::kAppView, config::kSplashView,
                                                           config::kOfflineView};

constexpr std::array<ArgShape, 1> kTitleArgs = {{{"title", String}}};
constexpr std::array<ArgShape, 2> kToastArgs = {
    {{"title", String}, {"body", String, OptionalNullable}}};
constexpr std::array<ArgShape, 1> kListenArgs = {{{"event", String}}};
constexpr std::array<ArgShape, 2> kEmitArgs = {
    {{"event", String}, {"payload", Json, OptionalNullable}}};
constexpr std::array<ArgShape, 3> kEmitToArgs = {
    {{"target", String}, {"event", String}, {"payload", Json, OptionalNullable}}};

Result done() { return nlohmann::json(nullptr); }

const std::string& text_arg(const Reach& r, const char* key) {
  return r.call.args.at(key).get_ref<const std::string&>();
}

// Pages see sizes and positions in physical pixels, as the framework's window API gives them.
int physical(int logical, double scale) { return static_cast<int>(std::lround(logical * scale)); }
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

Result checked_event_name(const Reach& r) {
  if (!is_valid_event_name(text_arg(r, "event"))) {
    return std::unexpected(std::string("invalid event name"));
  }
  return done();
}

nlohmann::json payload_of(const Reach& r) {
  const auto it = r.call.args.find("payload");
  return it == r.call.args.end() ? nlohmann::json(nullptr) : *it;
}

// Hands the event to each target's page, when the webview exists and its page may use the
// framework; a page that may not call it does not hear from it either.
void deliver(const Reach& r, std::string_view target) {
  const auto url = r.desktop.webview_url(target);
  if (!r.desktop.has_webview(target) || !url || !is_permitted_address(*url)) {
    return;
  }
  r.desktop.eval(target,
                 event_dispatch_script(text_arg(r, "event"), payload_of(r), r.call.webview_label));
}

Result set_open_at_login(const Reach& r, bool on) {
  if (r.services.login_items == nullptr) {
    return std::unexpected(std::string("open at login is not available"));
  }
  if (!r.services.login_items->set(on)) {
    return std::unexpected(std::string("Couldn't change opening at login."));
  }
  return done();
}

constexpr std::array<FrameworkFunction, 30> kFunctions = {{
    // Window actions.
    {{"window:minimize", {}}, action<&platform::Desktop::minimize>},
    {{"window:toggle_maximize", {}}, action<&platform::Desktop::toggle_maximize>},
    {{"window:start_dragging", {}}, action<&platform::Desktop::start_dragging>},
    {{"window:close", {}}, action<&platform::Desktop::request_close>},
    {{"window:set_title", kTitleArgs},
     [](const Reach& r) {
       r.desktop.set_title(text_arg(r, "title"));
       return done();
     }},
    // Window queries.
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
    // Application.
    {{"app:name", {}}, [](const Reach&) -> Result { return std::string(config::kProductName); }},
    {{"app:version", {}}, [](const Reach&) -> Result { return std::string(config::version()); }},
    {{"app:identifier", {}},
     [](const Reach&) -> Result { return std::string(config::kIdentifier); }},
    {{"app:framework_version", {}},
     [](const Reach& r) -> Result { return r.desktop.engine_version(); }},
    // Open at login.
    {{"autostart:enable", {}}, [](const Reach& r) { return set_open_at_login(r, true); }},
    {{"autostart:disable", {}}, [](const Reach& r) { return set_open_at_login(r, false); }},
    {{"autostart:is_enabled", {}},
     [](const Reach& r) -> Result {
       if (r.services.login_items == nullptr) {
         return std::unexpected(std::string("open at login is not available"));
       }
       return r.services.login_items->registered();
     }},
    // Notifications: the shell may always show them.
    {{"notification:is_permission_granted", {}}, [](const Reach&) -> Result { return true; }},
    {{"notification:request_permission", {}}, [](const Reach&) -> Result { return "granted"; }},
    {{"notification:notify", kToastArgs},
     [](const Reach& r) -> Result {
       if (!r.services.show_toast) {
         return std::unexpected(std::string("notifications are not available"));
       }
       const auto body = r.call.args.find("body");
       r.services.show_toast(text_arg(r, "title"),
                             body == r.call.args.end() || body->is_null()
                                 ? std::string_view()
                                 : std::string_view(body->get_ref<const std::string&>()));
       return done();
     }},
    // Events. The shell keeps no list of listeners: a page's listeners live in the page, and
    // listen and unlisten pass through here so that the permission set and the name rule decide
    // whether a page may listen at all.
    {{"event:listen", kListenArgs}, checked_event_name},
    {{"event:unlisten", kListenArgs}, checked_event_name},
    {{"event:emit", kEmitArgs},
     [](const Reach& r) -> Result {
       if (auto ok = checked_event_name(r); !ok) return ok;
       for (const auto target : kEventTargets) deliver(r, target);
       return done();
     }},
    {{"event:emit_to", kEmitToArgs},
     [](const Reach& r) -> Result {
       if (auto ok = checked_event_name(r); !ok) return ok;
       const std::string& target = text_arg(r, "target");
       if (std::ranges::find(kEventTargets, target) == kEventTargets.end()) {
         return std::unexpected(std::string("unknown event target"));
       }
       deliver(r, target);
       return done();
     }},
}};

const FrameworkFunction* find_function(std::string_view name) {
  const auto it = std::ranges::find(kFunctions, name, [](const auto& f) { return f.shape.name; });
  return it == kFunctions.end() ? nullptr : &*it;
}

}  // namespace

std::vector<std::string_view> framework_function_names() {
  std::vector<std::string_view> names;
  for (const auto& f : kFunctions) names.push_back(f.shape.name);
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

void FrameworkRouter::handle(const platform::Invocation& call, platform::Settle settle) const {
  TOVISK_CHECK_ON_THREAD(thread_);
  if (!is_call_allowed(call.name, call.window_label, call.webview_label, call.page_url)) {
    settle(std::unexpected(std::string(kRefusal)));
    return;
  }
  const FrameworkFunction* function = find_function(call.name);
  if (function == nullptr) {
    commands_.dispatch(call, std::move(settle));
    return;
  }
  if (auto ok = check_arguments(function->shape, call.args); !ok) {
    settle(std::unexpected(ok.error()));
    return;
  }
  settle(function->run(Reach{desktop_, services_, call}));
}

}  // namespace tovisk::shell
