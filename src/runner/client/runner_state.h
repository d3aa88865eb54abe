// The runner state every part of the runner link shares: one instance per process, created at
// start-up and kept until the process ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

namespace tovisk::runner {

// Stop requests for build commands and previews. A request stops every command running when it
// is made, and none started later; made while none runs, it stops the next command to start
// instead, before anything is started (and only that one).
class BuildStops {
 public:
  // Any thread.
  void request() {
    std::lock_guard lock(mutex_);
    if (running_ > 0) {
      epoch_.fetch_add(1);
    } else {
      pending_ = true;
    }
  }

  // A request waits for the next command.
  bool pending() const {
    std::lock_guard lock(mutex_);
    return pending_;
  }

  // A command is about to start: nothing when a waiting request stops it (the request is taken),
  // else the ticket `stopped` checks. Each ticket is ended with `end`.
  std::optional<std::uint64_t> begin() {
    std::lock_guard lock(mutex_);
    if (pending_) {
      pending_ = false;
      return std::nullopt;
    }
    ++running_;
    return epoch_.load();
  }

  // A request came after the ticket was taken.
  bool stopped(std::uint64_t ticket) const { return epoch_.load() != ticket; }

  void end() {
    std::lock_guard lock(mutex_);
    --running_;
  }

  bool any_running() const {
    std::lock_guard lock(mutex_);
    return running_ > 0;
  }

 private:
  mutable std::mutex mutex_;
  std::atomic<std::uint64_t> epoch_{0};
  int running_ = 0;
  bool pending_ = false;
};

struct RunnerState {
  // Incremented by every ensure-the-runner step; the runner thread reconnects when it changes.
  std::atomic<std::uint64_t> generation{0};
  // Set once the runner thread has been started; it is started at most once per process.
  std::atomic<bool> started{false};
  // An engine is running. Written by the engines.
  std::atomic<bool> engines_busy{false};
  // Asked by op `stop`, the tray and runner_stop; taken by the build command runner.
  BuildStops stops;
  // The picked folder a resolved folder lies in: what a command for that folder may reach (its
  // jail's project). Set once before the runner starts; without it a folder is its own project.
  std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)> project_of;

  // The project of a resolved folder, as above.
  std::filesystem::path project_for(const std::filesystem::path& folder) const {
    if (project_of) {
      if (auto project = project_of(folder)) return *project;
    }
    return folder;
  }

  // An engine or a build command is running: read by runner_status and by the runner thread for
  // the tray tooltip.
  bool build_busy() const { return engines_busy.load() || stops.any_running(); }
};

}  // namespace tovisk::runner
