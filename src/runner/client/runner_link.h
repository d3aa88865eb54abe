// Enrolling this computer and the runner it starts: the process-wide runner state, the token file,
// the ensure-the-runner and start-if-enrolled steps, and the logic of the commands runner_enroll,
// runner_status and runner_stop.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "runner/client/facilities.h"
#include "runner/client/runner_state.h"

namespace tovisk::runner {

// The one error text of runner_enroll.
inline constexpr std::string_view kEnrollFailed = "Couldn't save this computer.";

// Created once at start-up and kept for the life of the process: the runner thread refers to it.
class RunnerLink {
 public:
  explicit RunnerLink(RunnerFacilities facilities);
  RunnerLink(const RunnerLink&) = delete;
  RunnerLink& operator=(const RunnerLink&) = delete;

  RunnerState& state() { return state_; }
  const RunnerState& state() const { return state_; }

  // The operations the channel dispatches to. Filled once during start-up, before the runner
  // thread can start; read-only afterwards.
  RunnerOperations& operations() { return facilities_.operations; }

  // Bumps the connection generation and starts the runner thread unless it was started before;
  // a running thread sees the new generation and reconnects with the token now on disk.
  void ensure_runner();

  // At start-up: when the application data folder resolves and holds a `runner-token` file
  // (whatever its content), ensures the runner. Otherwise the runner waits for an enrollment.
  void start_if_enrolled();

  // Saves the trimmed token (an empty one included) and ensures the runner. Any failure gives
  // kEnrollFailed and changes nothing.
  std::expected<void, std::string> enroll(std::string_view token);

  // Whether an engine or a build command runs (not whether the channel is connected).
  bool build_busy() const;

  // Stops every build: sets the stop request, stops every engine, resets the tray tooltip.
  void stop_builds();

 private:
  RunnerState state_;
  RunnerFacilities facilities_;
};

// The commands, as the command table calls them.
// runner_enroll {token}: null, or the error "Couldn't save this computer.".
std::expected<void, std::string> runner_enroll(RunnerLink& link, std::string_view token);
// runner_status: the build-busy flag.
bool runner_status(const RunnerLink& link);
// runner_stop: null.
void runner_stop(RunnerLink& link);

}  // namespace tovisk::runner
