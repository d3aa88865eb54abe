// The loopback listener that receives the browser's sign-in callback. Start-up binds it before the
// window exists, because its port goes into the main webview's user agent.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace tovisk::auth {

class SigninListener {
 public:
  // Binds 127.0.0.1 on an ephemeral port and reads the port back.
  static std::expected<SigninListener, std::string> bind();

  SigninListener(SigninListener&& other) noexcept;
  SigninListener& operator=(SigninListener&&) = delete;
  SigninListener(const SigninListener&) = delete;
  ~SigninListener();

  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }
  // Hands the socket to whoever runs the accept loop; this object no longer closes it.
  int release();

 private:
  SigninListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tovisk::auth
