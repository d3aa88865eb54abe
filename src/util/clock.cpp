/*
 * now() reads the steady clock, and each run_after call starts its own detached thread that sleeps
 * for the delay and then runs the task.
 */
#include "util/clock.h"

#include <thread>

namespace tovisk {

Clock::time_point SystemClock::now() const { return std::chrono::steady_clock::now(); }

void SystemClock::run_after(duration delay, std::function<void()> task) {
  std::thread([delay, task = std::move(task)] {
    std::this_thread::sleep_for(delay);
    task();
  }).detach();
}

}  // namespace tovisk
