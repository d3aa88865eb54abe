// The event loop of the origin server and the pool of threads that take turns leading it. The
// leader waits on epoll for new connections and for the first bytes of each, ends a connection
// whose first bytes do not come within the read limit, and answers a static request itself as far
// as the socket takes the answer at once. At a connection that has to wait on the page it hands
// the loop to an idle thread of the pool (or a new one) and becomes that connection's worker
// (origin/connection.h).
//
// Thread: the pool's own detached threads, for the rest of the process. The loop's state is
// touched only by the thread leading it; leadership passes under the pool's mutex.
#pragma once

#include <cstdint>
#include <string>

#include "origin/origin_server.h"

namespace tovisk::origin {

// The epoll data that marks the listener; a connection's data is its serial and descriptor.
inline constexpr std::uint64_t kListenerEvent = ~std::uint64_t{0};

// Starts the pool's first thread, which leads the event loop on `epoll_fd`, where the
// non-blocking `listener` is registered with kListenerEvent. `ui_prefix` is the UI folder followed
// by "/" (empty for the current folder). False when no thread can be started.
bool start_event_loop(int listener, int epoll_fd, std::string ui_prefix, ApiRoute api,
                      OriginLimits limits, OriginLogger log);

}  // namespace tovisk::origin
