// The HTTP/1.1 transport of the stand-in: accepts connections, parses requests and hands them to
// the Router. Beast stays inside server.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tovisk::devservice {

class Router;
class Store;

class Server {
 public:
  // Binds and listens at once (SO_REUSEADDR set); throws std::runtime_error when it cannot.
  Server(Router& router, Store& store, const std::string& host, std::uint16_t port);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  // Base address of the server, e.g. "http://127.0.0.1:40123".
  std::string base_url() const;

  // Serves on `threads` I/O threads until SIGINT or SIGTERM arrives or stop() is called.
  void run(unsigned threads);
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovisk::devservice
