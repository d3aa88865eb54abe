// The runner thread: it keeps one WebSocket connection to the service, the runner channel, and
// re-establishes it for ever. Each attempt reads the token from disk, builds the channel address,
// connects, then reads, answers and forwards messages until the connection ends; every ending
// other than a reconnect is logged and followed by a wait of up to five seconds that an enrollment
// cuts short.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string_view>

#include "runner/client/facilities.h"
#include "runner/client/runner_state.h"

namespace tovisk::runner {

// The length of one read: a tick of the connection loop when nothing arrives.
inline constexpr std::chrono::milliseconds kReceiveTick{100};
// Idle time after which a heartbeat goes out.
inline constexpr std::chrono::seconds kHeartbeatInterval{15};
// The wait after a failed attempt: up to kRetrySteps sleeps of kRetryStep.
inline constexpr std::chrono::milliseconds kRetryStep{500};
inline constexpr int kRetrySteps = 10;

inline constexpr std::string_view kTooltipIdle = "Tovisk";
inline constexpr std::string_view kTooltipBuilding = "Building";

// Why an attempt or a connection ended.
enum class EndReason {
  NoAppDir,
  NoToken,
  BadApiUrl,
  SignedOut,
  Unreachable,
  ConnectFailed,
  Reconnect,
  ReadFailed,
  SendFailed,
  Closed,
};

// The text logged after "tovisk runner: ".
std::string_view reason_text(EndReason reason);

// One connection attempt, from reading the token to the end of the connection. `generation` is the
// connection generation the attempt belongs to; a change ends it with Reconnect, and so does a stop
// request on `stop`. `facilities` must have its defaults filled in.
EndReason run_attempt(RunnerState& state, const RunnerFacilities& facilities,
                      std::uint64_t generation, std::stop_token stop);

// The runner thread's body: attempts, logs and waits until `stop` is requested (never, in the
// shell). `facilities` must have its defaults filled in.
void run_runner(RunnerState& state, const RunnerFacilities& facilities, std::stop_token stop);

}  // namespace tovisk::runner
