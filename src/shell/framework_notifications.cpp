// Notifications pages show through the shell: shown at once through the desktop's notification
// service, under the application's name, whatever the window's focus, and never as reply
// notifications (the reply indicator stays the shell's own). Linux schedules nothing, so nothing
// is ever pending; channels and action types are the phone systems' and are only kept.
#include <array>
#include <climits>
#include <cmath>

#include "shell/framework_table.h"
#include "util/log.h"

namespace tovisk::shell {
namespace {

using enum ArgType;
using enum Presence;
using Result = FunctionResult;
using nlohmann::json;

// The framework's notification ids are 32-bit signed numbers.
bool is_notification_id(const json& v) {
  if (!v.is_number()) return false;
  const double d = v.get<double>();
  return std::isfinite(d) && d == std::floor(d) && d >= INT_MIN && d <= INT_MAX;
}

// One notification's options: `title` a string, `body` a string or null, `id` a 32-bit whole
// number when present. The error names the field.
std::expected<void, std::string> check_options(const json& o) {
  if (!o.is_object()) return std::unexpected("a notification must be an object");
  if (!o.contains("title") || !o["title"].is_string()) {
    return std::unexpected("title must be a string");
  }
  if (o.contains("body") && !o["body"].is_null() && !o["body"].is_string()) {
    return std::unexpected("body must be a string");
  }
  if (o.contains("id") && !o["id"].is_null() && !is_notification_id(o["id"])) {
    return std::unexpected("id must be a whole number of 32 bits");
  }
  return {};
}

// Shows one notification whose options were checked; its id (the page's, or one of the shell's).
std::int64_t show(const Reach& r, const json& o) {
  FrameworkState& s = r.state;
  const std::string& owner = r.call.webview_label;
  const std::uint64_t key = s.next_notification_key++;
  std::int64_t id = 0;
  if (o.contains("id") && !o["id"].is_null()) {
    id = static_cast<std::int64_t>(o["id"].get<double>());
  } else {
    // An id of the shell's is one this page has not shown a notification under.
    id = static_cast<std::int64_t>(key);
    while (s.active_notifications.contains({owner, id})) ++id;
  }
  // The same id again replaces the notification this page showed under it.
  if (const auto it = s.active_notifications.find({owner, id}); it != s.active_notifications.end()) {
    r.services.withdraw_notification(it->second.key);
    s.active_notifications.erase(it);
  }
  const std::string body = o.contains("body") && o["body"].is_string() ? o["body"].get<std::string>() : "";
  if (auto shown = r.services.show_notification(key, o["title"].get_ref<const std::string&>(), body);
      !shown) {
    // As for the shell's own notifications: a service that cannot show one is logged, not
    // reported to the page.
    log_line("notify", shown.error());
    return id;
  }
  json kept = {{"id", id}, {"title", o["title"]}, {"body", body}};
  s.active_notifications[{owner, id}] = {key, std::move(kept), owner};
  return id;
}

Result unavailable() { return fail("notifications are not available"); }
bool available(const Reach& r) {
  return r.services.show_notification && r.services.withdraw_notification;
}

// Withdraws the page's shown notifications with these ids; ids it does not know are no error.
void withdraw_ids(const Reach& r, const std::vector<std::int64_t>& ids) {
  for (const auto id : ids) {
    const auto it = r.state.active_notifications.find({r.call.webview_label, id});
    if (it == r.state.active_notifications.end()) continue;
    r.services.withdraw_notification(it->second.key);
    r.state.active_notifications.erase(it);
  }
}

constexpr std::array<ArgShape, 3> kNotifyArgs = {
    {{"title", String}, {"body", String, OptionalNullable}, {"id", Json, OptionalNullable}}};
constexpr std::array<ArgShape, 1> kBatchArgs = {{{"notifications", Array}}};
constexpr std::array<ArgShape, 1> kIdListArgs = {{{"notifications", Array}}};
constexpr std::array<ArgShape, 2> kChannelArgs = {{{"id", String}, {"name", String}}};
constexpr std::array<ArgShape, 1> kIdArgs = {{{"id", String}}};
constexpr std::array<ArgShape, 1> kTypesArgs = {{{"types", Array}}};
constexpr std::array<ArgShape, 1> kListenerArgs = {{{"event", String}}};

// The events of notifications a page may listen for.
constexpr std::array<std::string_view, 2> kNotificationEvents = {"actionPerformed", "notification"};

Result notify(const Reach& r) {
  if (auto ok = check_options(r.call.args); !ok) return fail(ok.error());
  if (!available(r)) return unavailable();
  show(r, r.call.args);
  return done();
}

Result batch(const Reach& r) {
  const json& list = r.call.args.at("notifications");
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (auto ok = check_options(list[i]); !ok) {
      return fail("notification " + std::to_string(i) + ": " + ok.error());
    }
  }
  if (!available(r)) return unavailable();
  for (const auto& o : list) show(r, o);
  return done();
}

// Ids as numbers ([1, 2]) or as objects ({"id": 1}), as cancel and remove_active take them.
std::expected<std::vector<std::int64_t>, std::string> ids_of(const Reach& r) {
  std::vector<std::int64_t> ids;
  for (const auto& v : r.call.args.at("notifications")) {
    const json& id = v.is_object() && v.contains("id") ? v["id"] : v;
    if (!is_notification_id(id)) return std::unexpected("notifications must be notification ids");
    ids.push_back(static_cast<std::int64_t>(id.get<double>()));
  }
  return ids;
}

Result withdraw_listed(const Reach& r) {
  auto ids = ids_of(r);
  if (!ids) return fail(ids.error());
  if (!available(r)) return unavailable();
  withdraw_ids(r, *ids);
  return done();
}

Result withdraw_all(const Reach& r) {
  if (!available(r)) return unavailable();
  std::vector<std::int64_t> ids;
  for (const auto& [where, shown] : r.state.active_notifications) {
    if (shown.owner == r.call.webview_label) ids.push_back(where.second);
  }
  withdraw_ids(r, ids);
  return done();
}

Result active(const Reach& r) {
  json out = json::array();
  for (const auto& [where, shown] : r.state.active_notifications) {
    if (shown.owner == r.call.webview_label) out.push_back(shown.options);
  }
  return out;
}

Result create_channel(const Reach& r) {
  json channel = r.call.args;
  r.state.channels[r.text("id")] = std::move(channel);
  return done();
}

Result checked_listener(const Reach& r) {
  if (std::ranges::find(kNotificationEvents, r.text("event")) == kNotificationEvents.end()) {
    return fail("unknown notification event");
  }
  return done();
}

Result register_action_types(const Reach& r) {
  const json& types = r.call.args.at("types");
  for (const auto& t : types) {
    if (!t.is_object() || !t.contains("id") || !t["id"].is_string() ||
        (t.contains("actions") && !t["actions"].is_array())) {
      return fail("an action type is an object with a string id and an array of actions");
    }
  }
  r.state.action_types = types;
  return done();
}

constexpr std::array<FrameworkFunction, 17> kNotificationFunctions = {{
    // The shell may always show notifications.
    {{"notification:is_permission_granted", {}}, [](const Reach&) -> Result { return true; }},
    {{"notification:request_permission", {}}, [](const Reach&) -> Result { return "granted"; }},
    {{"notification:permission_state", {}}, [](const Reach&) -> Result { return "granted"; }},
    {{"notification:notify", kNotifyArgs}, notify},
    // As notify, answering the notification's id.
    {{"notification:show", kNotifyArgs},
     [](const Reach& r) -> Result {
       if (auto ok = check_options(r.call.args); !ok) return fail(ok.error());
       if (!available(r)) return unavailable();
       return show(r, r.call.args);
     }},
    {{"notification:batch", kBatchArgs}, batch},
    // Nothing waits to be shown on Linux, so cancelling takes back the shown notifications
    // with those ids.
    {{"notification:cancel", kIdListArgs}, withdraw_listed},
    {{"notification:cancel_all", {}}, withdraw_all},
    {{"notification:get_pending", {}}, [](const Reach&) -> Result { return json::array(); }},
    {{"notification:get_active", {}}, active},
    {{"notification:remove_active", kIdListArgs}, withdraw_listed},
    {{"notification:create_channel", kChannelArgs}, create_channel},
    {{"notification:delete_channel", kIdArgs},
     [](const Reach& r) -> Result {
       r.state.channels.erase(r.text("id"));
       return done();
     }},
    {{"notification:list_channels", {}},
     [](const Reach& r) -> Result {
       json out = json::array();
       for (const auto& [id, channel] : r.state.channels) out.push_back(channel);
       return out;
     }},
    {{"notification:register_action_types", kTypesArgs}, register_action_types},
    // Listeners live in the page; the desktop reports no actions or arrivals, so they wait.
    {{"notification:register_listener", kListenerArgs}, checked_listener},
    {{"notification:remove_listener", kListenerArgs}, checked_listener},
}};

}  // namespace

std::span<const FrameworkFunction> notification_functions() { return kNotificationFunctions; }

}  // namespace tovisk::shell
