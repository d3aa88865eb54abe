// The local origin: a small HTTP/1.1 server on 127.0.0.1 that serves the shipped web app from the
// UI folder and hands every request whose target begins with "/_api" to the API gateway.
//
// One request per connection and "Connection: close" on every answer. The threads of one pool
// take turns leading an event loop, which accepts connections, waits for the first bytes of each
// and answers static requests itself as far as the socket takes the answer without waiting. A
// connection that has to wait on the page (a request for the gateway, a body still to be read, an
// answer larger than the socket takes at once) is served by the thread that found it, which first
// hands the loop to an idle thread of the pool or a new one; so every such connection has a
// thread of its own. The number of connections open at once is bounded by a budget well below
// the process's descriptor limit: past it a new connection is closed at once, so a local client
// that opens connections without end cannot use up the descriptors (and threads) the rest of the
// shell needs. The server runs until the process ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "origin/http_exchange.h"
#include "origin/request_head.h"  // IWYU pragma: export
#include "origin/static_files.h"  // IWYU pragma: export

namespace tovisk::origin {

// Socket time limits of one connection. `read` bounds every wait for request bytes, `write`
// every wait for the page to take answer bytes.
struct OriginLimits {
  std::chrono::milliseconds read{30000};
  std::chrono::milliseconds write{120000};
  // Connections open at once; 0 chooses connection_budget() of the descriptor limit at start.
  std::size_t connections = 0;
};

// The default budget of open connections for a soft descriptor limit: a quarter of the limit,
// at most kMaxConnections, so that three quarters stay for the webviews, the sign-in listener,
// the probes and the runner whatever a local client does.
inline constexpr std::size_t kMaxConnections = 512;
std::size_t connection_budget(std::uint64_t descriptor_limit);

// Receives the error text of every connection that ends without an answer.
using OriginLogger = std::function<void(std::string_view error)>;

class OriginServer {
 public:
  using Limits = OriginLimits;

  // Listens on 127.0.0.1 at a port the system chooses. The error text names what failed.
  static std::expected<OriginServer, std::string> bind();

  OriginServer(OriginServer&& other) noexcept;
  OriginServer& operator=(OriginServer&& other) noexcept;
  OriginServer(const OriginServer&) = delete;
  OriginServer& operator=(const OriginServer&) = delete;
  ~OriginServer();  // closes the listener when the server was never started

  [[nodiscard]] std::uint16_t port() const { return port_; }

  // Starts the pool's first thread, which leads the event loop; the pool's threads are detached
  // and one of them leads the loop for the rest of the process. Without a logger, errors go to
  // standard error as "tovisk origin: <error>".
  // Every "/_api" request is first judged on its head by `api.admit`, then handed to
  // `api.handle` with its body.
  void start(std::filesystem::path ui_dir, ApiRoute api, Limits limits = {},
             OriginLogger log = {}) &&;

 private:
  OriginServer(int listener, std::uint16_t port) : listener_(listener), port_(port) {}

  int listener_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tovisk::origin
