// The test endpoints of the runner channel, under /__runner/:
//
//   POST /__runner/token     {"token"?: s}           register a token (random when absent)
//   POST /__runner/revoke    {"token"?: s}           forget one token, or all of them
//   POST /__runner/upgrade   {"status": n, "hang"?: b}
//                            how later upgrades are answered: 0 checks the token, another status
//                            refuses with it, hang reads the request and never answers
//   POST /__runner/count     {"on": b}               count text frames instead of recording them
//                                                    (resets the count; see "counting" in state)
//   POST /__runner/send      {"text": s | "message": any, "binary"?: b, "connection"?: id}
//   POST /__runner/ping      {"payload"?: s, "connection"?: id}
//   POST /__runner/pong      {"payload"?: s, "connection"?: id}
//   POST /__runner/close     {"code"?: n, "reason"?: s, "connection"?: id}
//   POST /__runner/drop      {"connection"?: id}     close the TCP connection (or a held upgrade)
//   GET  /__runner/events?since=N                    every event after N, oldest first
//   GET  /__runner/wait?kind=K&connection=C&since=N&timeout_ms=T
//                            the first later event of that kind (and connection); 408 on time-out
//   GET  /__runner/state                              live connections, token count, upgrade mode,
//                                                    counting {on, counted, first_ns, last_ns}
//
// Events carry "seq", "kind", "connection" and "steady_ns" (the monotonic clock, in nanoseconds),
// and by kind: attempt (method, target, version, headers, token, answer), open, message (text,
// binary), ping / pong (payload), close_frame (code, payload), closed (how). The levers act on the
// newest live connection unless "connection" names one; without one they answer 409.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "message.h"
#include "runner_hub.h"

namespace tovisk::devservice {

using Query = std::vector<std::pair<std::string, std::string>>;

bool is_runner_control_path(const std::string& path);
bool runner_control_may_block(const std::string& path);

Response handle_runner_control(const Request& request, const std::string& path, const Query& query,
                               RunnerHub& hub);

}  // namespace tovisk::devservice
