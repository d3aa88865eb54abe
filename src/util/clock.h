// Time as the shell's rules see it. Rules about time take a Clock so tests can drive it instead of
// sleeping; the real clock starts a detached thread per delayed task, as the shell's timers are
// plain sleeping threads.
#pragma once

#include <chrono>
#include <functional>

namespace tovisk {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // Runs `task` on another thread after `delay`. The task must be safe to run at any later time.
  virtual void run_after(duration delay, std::function<void()> task) = 0;
};

class SystemClock final : public Clock {
 public:
  time_point now() const override;
  void run_after(duration delay, std::function<void()> task) override;
};

}  // namespace tovisk
