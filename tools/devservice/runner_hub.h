// The stand-in's side of the runner channel, without Beast: which tokens it accepts, how it
// answers the next upgrade requests, what every runner connection sent and did, and the levers
// tests pull on the live connections (send, ping, close, drop). The WebSocket sessions
// (runner_channel.cpp) and the control endpoints (runner_routes.cpp) meet here.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "message.h"

namespace tovisk::devservice {

// A live runner connection (or an upgrade held unanswered) as the hub drives it. Every call is
// handed to the connection's own executor and returns at once.
class RunnerConnection {
 public:
  virtual ~RunnerConnection() = default;
  virtual void send_text(std::string text) = 0;
  virtual void send_binary(std::string data) = 0;
  virtual void ping(std::string payload) = 0;
  virtual void pong(std::string payload) = 0;
  virtual void close(std::uint16_t code, std::string reason) = 0;
  virtual void drop() = 0;  // closes the TCP connection without a closing handshake
};

enum class UpgradeAnswer { Accept, Refuse, Hang };

struct UpgradeDecision {
  UpgradeAnswer answer = UpgradeAnswer::Refuse;
  int status = 401;              // when Refuse
  std::uint64_t connection = 0;  // the id this attempt is known by
  // When Hang: the attempt's event, published only once the held connection is attached, so
  // that whoever sees the attempt can already pull its levers.
  nlohmann::json held_attempt;
};

enum class RunnerWaitOutcome { Found, TimedOut, ShuttingDown };

class RunnerHub {
 public:
  static constexpr std::size_t kMaxEvents = 100'000;

  // Registers a token the upgrade accepts: `wanted` as given, or a new random one. Returns it.
  std::string issue_token(const std::optional<std::string>& wanted);
  // Forgets one token, or every token.
  void revoke_tokens(const std::optional<std::string>& token);

  // How later upgrade requests are answered: 0 checks the token (101 or 401), another status
  // refuses with it, and `hang` reads the request and never answers.
  void set_upgrade_mode(int status, bool hang);

  // Called by the transport for each upgrade request on the runner path: records it and decides.
  UpgradeDecision on_upgrade(const Request& request);

  // Counting mode, for throughput runs: text frames are only counted (with the times of the first
  // and the last) instead of being recorded as events. Switching resets the count.
  void set_counting(bool counting);

  // Called by the sessions.
  // Makes the connection's levers available, then publishes `event` when there is one.
  void attach(std::uint64_t connection, std::weak_ptr<RunnerConnection> control,
              nlohmann::json event = nullptr);
  void opened(std::uint64_t connection);
  void received(std::uint64_t connection, std::string data, bool binary);
  void control_frame(std::uint64_t connection, std::string_view kind, std::string payload,
                     int code);
  void ended(std::uint64_t connection, const std::string& how);

  // The live connection with the given id, or the newest one.
  std::pair<std::uint64_t, std::shared_ptr<RunnerConnection>> connection(
      std::optional<std::uint64_t> id);

  // Events (attempt, open, message, ping, pong, close_frame, closed) after `since`, oldest first.
  nlohmann::json events_since(std::uint64_t since) const;
  // Waits for the first event after `since` of the kind (any kind when empty), and of the
  // connection when given.
  std::pair<RunnerWaitOutcome, nlohmann::json> wait_event(const std::string& kind,
                                                          std::optional<std::uint64_t> connection,
                                                          std::uint64_t since,
                                                          std::chrono::milliseconds timeout);
  nlohmann::json state() const;

  void shutdown();

 private:
  std::uint64_t add_event(nlohmann::json event);  // under the lock

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string, std::less<>> tokens_;
  int upgrade_status_ = 0;
  bool upgrade_hang_ = false;
  std::uint64_t next_connection_ = 1;
  std::map<std::uint64_t, std::weak_ptr<RunnerConnection>> live_;
  std::deque<nlohmann::json> events_;
  std::uint64_t next_seq_ = 1;
  bool shutting_down_ = false;
  bool counting_ = false;
  std::uint64_t counted_ = 0;
  std::int64_t first_counted_ns_ = 0;
  std::int64_t last_counted_ns_ = 0;
};

// True for the paths at which the runner channel lives: /runner/ws below the API prefix or the
// root.
bool is_runner_channel_path(const std::string& path);

// Nanoseconds of the monotonic clock, comparable between processes on one machine.
std::int64_t monotonic_ns();

}  // namespace tovisk::devservice
