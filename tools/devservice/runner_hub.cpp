/*
 * Holds the state tests use to drive runner WebSocket connections: the accepted tokens, the forced
 * upgrade answer, live connections keyed by id with weak handles, and a bounded, sequence-numbered
 * event log. Sessions report attempts, opens, messages, control frames and ends through the
 * methods here. Each appends an event under mutex_ and then notifies changed_ after unlocking,
 * which wakes wait_event. Tests read the log through events_since and wait_event, and pick a
 * connection to drive through connection(). shutdown makes every waiter return.
 */
#include "runner_hub.h"

#include <random>
#include <string_view>
#include <utility>

#include "store.h"
#include "webapp_files.h"

namespace tovisk::devservice {
namespace {

std::string random_token() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device device;
  std::string token;
  // 32 hex characters, each taken from the low four bits of a separate random_device draw.
  for (int i = 0; i < 32; ++i) token += kHex[device() & 0x0F];
  return token;
}

// The first "token" query parameter, form-decoded.
std::optional<std::string> token_of(const std::string& target) {
  // Unlike parse_query, this compares the name undecoded and stops at the first "token" pair. A
  // bare "token" yields an empty string. A value that fails to decode gives nullopt without trying
  // later pairs.
  const auto mark = target.find('?');
  if (mark == std::string::npos) return std::nullopt;
  std::string_view rest(target);
  rest.remove_prefix(mark + 1);
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) != "token") continue;
    std::string value;
    if (eq != std::string_view::npos && !percent_decode(pair.substr(eq + 1), value, true)) {
      return std::nullopt;
    }
    return value;
  }
  return std::nullopt;
}

bool matches(const nlohmann::json& event, const std::string& kind,
             std::optional<std::uint64_t> connection) {
  // An empty kind matches every kind, and no connection matches every connection. Every event
  // built in this file has both members, so `at` finds them.
  if (!kind.empty() && event.at("kind") != kind) return false;
  return !connection || event.at("connection") == *connection;
}

}  // namespace

bool is_runner_channel_path(const std::string& path) {
  return path == "/runner/ws" || path == "/_api/runner/ws";
}

std::int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A wanted token is used verbatim, otherwise a random one is issued.
std::string RunnerHub::issue_token(const std::optional<std::string>& wanted) {
  std::string token = wanted ? *wanted : random_token();
  std::lock_guard lock(mutex_);
  tokens_.insert(token);
  return token;
}

void RunnerHub::revoke_tokens(const std::optional<std::string>& token) {
  std::lock_guard lock(mutex_);
  // No token clears them all; a named token removes only that one.
  if (token) {
    tokens_.erase(*token);
  } else {
    tokens_.clear();
  }
}

void RunnerHub::set_upgrade_mode(int status, bool hang) {
  std::lock_guard lock(mutex_);
  upgrade_status_ = status;
  upgrade_hang_ = hang;
}

UpgradeDecision RunnerHub::on_upgrade(const Request& request) {
  const auto token = token_of(request.target);
  nlohmann::json headers = nlohmann::json::array();
  // The header pairs are collected before locking, as [name, value] arrays in the order received.
  for (const auto& [name, value] : request.headers) headers.push_back({name, value});

  UpgradeDecision decision;
  {
    std::lock_guard lock(mutex_);
    // Every attempt gets a fresh connection id, including ones that are refused.
    decision.connection = next_connection_++;
    // Precedence: hanging, then a forced status, then a known token, then 401. With a forced 503,
    // even a valid token is refused with 503.
    if (upgrade_hang_) {
      decision.answer = UpgradeAnswer::Hang;
    } else if (upgrade_status_ != 0) {
      decision.answer = UpgradeAnswer::Refuse;
      decision.status = upgrade_status_;
    } else if (token && tokens_.contains(*token)) {
      decision.answer = UpgradeAnswer::Accept;
    } else {
      decision.answer = UpgradeAnswer::Refuse;
      decision.status = 401;
    }
    // The event's answer is "hang", 101 for an accepted upgrade, or the refusal status.
    nlohmann::json answer = decision.answer == UpgradeAnswer::Hang ? nlohmann::json("hang")
                            : decision.answer == UpgradeAnswer::Accept
                                ? nlohmann::json(101)
                                : nlohmann::json(decision.status);
    nlohmann::json event = {{"kind", "attempt"},
                            {"connection", decision.connection},
                            {"method", request.method},
                            {"target", request.target},
                            {"version", request.version},
                            {"headers", std::move(headers)},
                            {"token", token ? nlohmann::json(*token) : nlohmann::json(nullptr)},
                            {"answer", std::move(answer)}};
    if (decision.answer == UpgradeAnswer::Hang) {
      // A held attempt is not logged here. HeldUpgrade publishes it through attach once it can be
      // dropped, so nothing is notified yet.
      decision.held_attempt = std::move(event);
      return decision;
    }
    add_event(std::move(event));
  }
  changed_.notify_all();
  return decision;
}

void RunnerHub::attach(std::uint64_t connection, std::weak_ptr<RunnerConnection> control,
                       nlohmann::json event) {
  // A null event, the default, only registers the control handle.
  const bool publish = !event.is_null();
  {
    std::lock_guard lock(mutex_);
    live_[connection] = std::move(control);
    if (publish) add_event(std::move(event));
  }
  if (publish) changed_.notify_all();
}

void RunnerHub::opened(std::uint64_t connection) {
  {
    std::lock_guard lock(mutex_);
    add_event({{"kind", "open"}, {"connection", connection}});
  }
  changed_.notify_all();
}

void RunnerHub::set_counting(bool counting) {
  std::lock_guard lock(mutex_);
  counting_ = counting;
  // Counters reset whether counting is switched on or off.
  counted_ = 0;
  first_counted_ns_ = 0;
  last_counted_ns_ = 0;
}

void RunnerHub::received(std::uint64_t connection, std::string data, bool binary) {
  {
    std::lock_guard lock(mutex_);
    // While counting, text frames are only tallied with their first and last arrival times. Three
    // text frames give counted 3, first_ns from the first frame and last_ns from the third. Binary
    // frames are still logged.
    if (counting_ && !binary) {
      last_counted_ns_ = monotonic_ns();
      if (counted_++ == 0) first_counted_ns_ = last_counted_ns_;
      return;  // nobody waits on counted frames: no notification either
    }
    add_event({{"kind", "message"},
               {"connection", connection},
               {"binary", binary},
               {"text", std::move(data)}});
  }
  changed_.notify_all();
}

void RunnerHub::control_frame(std::uint64_t connection, std::string_view kind, std::string payload,
                              int code) {
  {
    std::lock_guard lock(mutex_);
    nlohmann::json event = {
        {"kind", kind}, {"connection", connection}, {"payload", std::move(payload)}};
    // Only close frames carry a code; pings and pongs carry just their payload.
    if (kind == "close_frame") event["code"] = code;
    add_event(std::move(event));
  }
  changed_.notify_all();
}

void RunnerHub::ended(std::uint64_t connection, const std::string& how) {
  {
    std::lock_guard lock(mutex_);
    // Removed from the live map before the closed event is added, so a waiter woken by it no
    // longer finds the connection live.
    live_.erase(connection);
    add_event({{"kind", "closed"}, {"connection", connection}, {"how", how}});
  }
  changed_.notify_all();
}

std::pair<std::uint64_t, std::shared_ptr<RunnerConnection>> RunnerHub::connection(
    std::optional<std::uint64_t> id) {
  std::lock_guard lock(mutex_);
  // A requested id comes back with nullptr when it is unknown or its session is gone.
  if (id) {
    const auto it = live_.find(*id);
    if (it == live_.end()) return {*id, nullptr};
    return {*id, it->second.lock()};
  }
  // Reverse order of the ordered map gives the highest id whose session still exists. {0, nullptr}
  // means none does.
  for (auto it = live_.rbegin(); it != live_.rend(); ++it) {
    if (auto control = it->second.lock()) return {it->first, std::move(control)};
  }
  return {0, nullptr};
}

// The caller must hold mutex_. Past kMaxEvents the oldest event is discarded, so early sequence
// numbers can vanish from the log.
std::uint64_t RunnerHub::add_event(nlohmann::json event) {
  const std::uint64_t seq = next_seq_++;
  event["seq"] = seq;
  event["steady_ns"] = monotonic_ns();
  events_.push_back(std::move(event));
  if (events_.size() > kMaxEvents) events_.pop_front();
  return seq;
}

nlohmann::json RunnerHub::events_since(std::uint64_t since) const {
  std::lock_guard lock(mutex_);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& event : events_) {
    // Strictly greater than since, so since=0 returns everything still held. Events are copied out
    // under the lock.
    if (event.at("seq").get<std::uint64_t>() > since) out.push_back(event);
  }
  return out;
}

std::pair<RunnerWaitOutcome, nlohmann::json> RunnerHub::wait_event(
    const std::string& kind, std::optional<std::uint64_t> connection, std::uint64_t since,
    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  // `checked` remembers the highest sequence already examined without a match, so each event is
  // tested once across wakeups, and spurious wakeups only rescan.
  std::uint64_t checked = since;
  for (;;) {
    if (shutting_down_) return {RunnerWaitOutcome::ShuttingDown, nullptr};
    for (const auto& event : events_) {
      const auto seq = event.at("seq").get<std::uint64_t>();
      if (seq <= checked) continue;
      if (matches(event, kind, connection)) return {RunnerWaitOutcome::Found, event};
      checked = seq;
    }
    // After a timeout the lock is held again, and one last scan catches events added between the
    // previous scan and the deadline.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      for (const auto& event : events_) {
        if (event.at("seq").get<std::uint64_t>() > checked && matches(event, kind, connection)) {
          return {RunnerWaitOutcome::Found, event};
        }
      }
      return {RunnerWaitOutcome::TimedOut, nullptr};
    }
  }
}

nlohmann::json RunnerHub::state() const {
  std::lock_guard lock(mutex_);
  nlohmann::json live = nlohmann::json::array();
  for (const auto& [id, control] : live_) {
    // Ids whose sessions are already destroyed but not yet ended are left out.
    if (!control.expired()) live.push_back(id);
  }
  return {{"live", std::move(live)},
          {"tokens", tokens_.size()},
          {"upgrade", {{"status", upgrade_status_}, {"hang", upgrade_hang_}}},
          {"last_seq", next_seq_ - 1},
          {"counting",
           {{"on", counting_},
            {"counted", counted_},
            {"first_ns", first_counted_ns_},
            {"last_ns", last_counted_ns_}}}};
}

void RunnerHub::shutdown() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so a waiter cannot miss it between its flag check and its wait.
    shutting_down_ = true;
  }
  changed_.notify_all();
}

}  // namespace tovisk::devservice
