// The splash that covers the web app until it reports ready, and the offline page that covers it
// while the service cannot be reached.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/desktop.h"
#include "util/clock.h"
#include "util/thread_check.h"

namespace tovisk::shell {

using namespace std::chrono_literals;

inline constexpr auto kMinimumSplash = 150ms;
inline constexpr auto kSplashFailSafe = 14s;
inline constexpr auto kSplashFade = 120ms;
inline constexpr auto kWatcherFirstDelay = 2s;
inline constexpr auto kWatcherInterval = 6s;
inline constexpr auto kProbeConnectLimit = 2s;
inline constexpr auto kProbeReadLimit = 2s;

inline constexpr std::string_view kSplashFadeScript = "document.documentElement.classList.add('out')";
inline constexpr std::string_view kOfflineFailScript =
    "document.documentElement.classList.add('fail')";

// Blocking: true when the address answers HTTP at all, whatever the status.
using Prober = std::function<bool(const std::string& url)>;
// Starts `task` on a new detached thread.
using Spawner = std::function<void(std::function<void()>)>;

// The real probe: GET with 2 s to connect and 2 s per read; only http and https addresses.
bool probe_reachable(const std::string& url);
void spawn_detached(std::function<void()> task);

// Main thread: every method is called there. The probes run on threads of their own and post
// their results back; the timers post theirs too.
class SplashController {
 public:
  struct Deps {
    platform::Desktop& desktop;
    Clock& clock;
    Prober probe = probe_reachable;
    Spawner spawn = spawn_detached;
    std::function<std::string()> api_base;  // read at each single or retry probe
  };

  explicit SplashController(Deps deps) : d_(std::move(deps)) {}

  // Start-up: record the splash start time and start the 14 s fail-safe.
  void start_splash_timer();
  // Start-up: the watcher thread, probing `api_base` every 6 s after a first 2 s.
  void start_watcher(std::string api_base);

  // Main thread. The web app said it is ready.
  void page_ready();
  // Main thread. Only the first call does anything.
  void reveal();

  // Main thread. Results of a probe.
  void on_probe_result(bool reachable);
  void on_retry_result(bool reachable);
  // Probe the API base once on a new thread, then post the (retry) result.
  void start_single_probe();
  void start_retry_probe();

  void enter_offline();
  void leave_offline();

  bool revealed() const {
    TOVISK_CHECK_ON_THREAD(thread_);
    return revealed_;
  }
  bool offline() const {
    TOVISK_CHECK_ON_THREAD(thread_);
    return offline_;
  }
  bool page_is_ready() const {
    TOVISK_CHECK_ON_THREAD(thread_);
    return page_ready_;
  }

  // The navigation handler of the `offline` webview.
  bool on_offline_navigate(const std::string& url);

 private:
  Deps d_;
  // All main thread, like every member function.
  std::optional<Clock::time_point> start_;
  bool page_ready_ = false;
  bool revealed_ = false;
  bool offline_ = false;
  TOVISK_THREAD_CHECKER(thread_);
};

}  // namespace tovisk::shell
