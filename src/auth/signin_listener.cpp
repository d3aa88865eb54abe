#include "auth/signin_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tovisk::auth {

std::expected<SigninListener, std::string> SigninListener::bind() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return std::unexpected(std::string("sign-in listener: socket: ") + std::strerror(errno));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    std::string err = std::string("sign-in listener: bind: ") + std::strerror(errno);
    ::close(fd);
    return std::unexpected(std::move(err));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::string err = std::string("sign-in listener: local address: ") + std::strerror(errno);
    ::close(fd);
    return std::unexpected(std::move(err));
  }
  return SigninListener(fd, ntohs(addr.sin_port));
}

SigninListener::SigninListener(SigninListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

SigninListener::~SigninListener() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

int SigninListener::release() { return std::exchange(fd_, -1); }

}  // namespace tovisk::auth
