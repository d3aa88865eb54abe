// An optional TLS listener in front of the stand-in: it completes the TLS handshake with the
// given certificate and relays the plain bytes to and from the stand-in's own HTTP listener, so
// every route is reachable over https too. It runs on a thread of its own. Beast and Asio's SSL
// stay inside tls_front.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace tovisk::devservice {

class TlsFront {
 public:
  // Binds a free port on `host` and starts serving; throws std::runtime_error when the
  // certificate or key cannot be loaded or the port cannot be bound.
  TlsFront(const std::filesystem::path& certificate_chain, const std::filesystem::path& key,
           const std::string& host, std::uint16_t plain_port);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  // e.g. "https://127.0.0.1:40124".
  std::string base_url() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovisk::devservice
