// Integration-test helpers for the runner link: the stand-in service started as a child process
// with its runner channel levers, and a runner wired to it with a clock, sleeper and journal the
// test controls.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runner/client/runner_link.h"
#include "runner_fakes.h"

namespace tovisk::runner::testing {

// tovisk-devservice on a free loopback port, for the life of the object.
class StandIn {
 public:
  StandIn();
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  const std::string& base_url() const { return base_url_; }  // "http://127.0.0.1:<port>"
  std::string api_base() const { return base_url_ + "/_api"; }
  std::uint16_t port() const { return port_; }

  // A control request; the answer's status and JSON body (null when the body is not JSON).
  std::pair<int, nlohmann::json> post(std::string_view path,
                                      const nlohmann::json& body = nlohmann::json::object()) const;
  nlohmann::json get(std::string_view target) const;

  std::string issue_token(const std::optional<std::string>& wanted = std::nullopt) const;
  // The first event after `since` of the kind (and connection); null when none came in time.
  nlohmann::json wait(std::string_view kind, std::uint64_t since,
                      std::optional<std::uint64_t> connection = std::nullopt,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  nlohmann::json events(std::uint64_t since = 0) const;
  std::uint64_t last_seq() const;
  // Sends a text frame to the newest runner connection; false when none is live.
  bool send(const std::string& text) const;

 private:
  pid_t pid_ = -1;
  std::string base_url_;
  std::uint16_t port_ = 0;
};

struct LiveRunnerOptions {
  // The steady clock and real sleeps instead of the test's clock and sleeper.
  bool real_time = false;
  // Wraps the real WebSocket client, e.g. to change how a connection behaves.
  Connector connect;
  // The operations the runner dispatches to. Without them, engine_start only hands its producer
  // handle to next_outbox().
  std::optional<RunnerOperations> operations{};
  // The folders the user picked. The temporary folder, where tests make their projects, unless a
  // test is about which folders the runner may work in.
  std::vector<std::filesystem::path> picked_folders{std::filesystem::temp_directory_path()};
};

// A runner linked to a stand-in, with the test's clock, sleeper and journal. The runner thread is
// stopped and joined when the object goes.
class LiveRunner {
 public:
  explicit LiveRunner(const StandIn& service, LiveRunnerOptions options = {});
  ~LiveRunner();

  RunnerLink& link() { return *link_; }
  RunnerState& state() { return link_->state(); }
  const std::filesystem::path& app_dir() const { return app_.path(); }

  // The API base the runner reads at each attempt.
  void set_api_base(std::string base);

  // The producer handle of the next engine_start worker, once the service has asked for one.
  std::optional<Outbox> next_outbox(std::chrono::milliseconds limit = std::chrono::seconds(20));

  std::vector<std::string> tooltips() const;
  // Waits until `count` more tooltips than `seen` were set; false after the limit.
  bool wait_tooltips(std::size_t seen, std::size_t count,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  SteppedClock clock;
  Journal journal;
  GatedSleeper sleeper{journal};

 private:
  TempDir app_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string api_base_;
  std::vector<std::string> tooltips_;
  std::vector<Outbox> outboxes_;
  std::unique_ptr<RunnerLink> link_;
  std::vector<std::jthread> threads_;
};

// How many threads this process has, and how many descriptors it holds open.
std::size_t thread_count();
std::size_t open_descriptor_count();

}  // namespace tovisk::runner::testing
