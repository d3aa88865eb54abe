// The runner state every part of the runner link shares: one instance per process, created at
// start-up and kept until the process ends.
#pragma once

#include <atomic>
#include <cstdint>

namespace tovisk::runner {

struct RunnerState {
  // Incremented by every ensure-the-runner step; the runner thread reconnects when it changes.
  std::atomic<std::uint64_t> generation{0};
  // Set once the runner thread has been started; it is started at most once per process.
  std::atomic<bool> started{false};
  // An engine or a build command is running. Written by the engines and the build command runner,
  // read by runner_status and by the runner thread for the tray tooltip.
  std::atomic<bool> build_busy{false};
  // The user or the service asked to stop the current build. The build command runner consumes it
  // with an exchange.
  std::atomic<bool> stop_request{false};
};

}  // namespace tovisk::runner
