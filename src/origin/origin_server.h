// The local origin: a small HTTP/1.1 server on 127.0.0.1 that serves the shipped web app from the
// UI folder and hands every request whose target begins with "/_api" to the API gateway.
//
// One request per connection and "Connection: close" on every answer. The accept loop has a
// thread of its own; every open connection is handled by a thread of its own, taken from a pool
// of idle workers when one is waiting and started otherwise, so nothing bounds the number of
// connections served at once. The server runs until the process ends.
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
};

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

  // Starts the accept loop on a detached thread that runs for the rest of the process. Without a
  // logger, errors go to standard error as "tovisk origin: <error>".
  void start(std::filesystem::path ui_dir, ApiHandler api, Limits limits = {},
             OriginLogger log = {}) &&;

 private:
  OriginServer(int listener, std::uint16_t port) : listener_(listener), port_(port) {}

  int listener_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tovisk::origin
