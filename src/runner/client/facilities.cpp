#include "runner/client/facilities.h"

#include <system_error>
#include <thread>
#include <utility>

#include "util/log.h"

namespace tovisk::runner {
namespace {

const Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

void start_detached(std::function<void()> work) {
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error&) {
    // Out of threads: the work is given up, as a send that never happened.
  }
}

}  // namespace

RunnerFacilities with_defaults(RunnerFacilities facilities) {
  if (!facilities.connect) {
    facilities.connect = [](const std::string& url, const net::WsConnectOptions& options) {
      return net::connect_websocket(url, options);
    };
  }
  if (facilities.clock == nullptr) {
    facilities.clock = &system_clock();
  }
  if (!facilities.sleep) {
    facilities.sleep = [](std::chrono::milliseconds duration) {
      std::this_thread::sleep_for(duration);
    };
  }
  if (!facilities.log) {
    facilities.log = [](std::string_view text) { log_line("runner", text); };
  }
  if (!facilities.start_worker) {
    facilities.start_worker = start_detached;
  }
  if (!facilities.start_runner_thread) {
    facilities.start_runner_thread = [](std::function<void(std::stop_token)> body) {
      // Never joined: the runner runs until the process ends.
      std::thread([body = std::move(body)] { body(std::stop_token()); }).detach();
    };
  }
  return facilities;
}

}  // namespace tovisk::runner
