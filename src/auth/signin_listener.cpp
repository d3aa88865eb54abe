#include "auth/signin_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/tcp.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "auth/claim_token.h"
#include "util/text.h"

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

CallbackAnswer answer_callback(std::string_view request_bytes) {
  const std::string text = text::lossy_utf8(request_bytes);
  std::string_view line(text);
  if (const auto lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
  }
  if (line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  // The second white-space-separated token is the request target.
  std::string_view target;
  int index = 0;
  std::size_t at = 0;
  while (at < line.size()) {
    const auto start = line.find_first_not_of(" \t\v\f", at);
    if (start == std::string_view::npos) {
      break;
    }
    const auto end = std::min(line.find_first_of(" \t\v\f", start), line.size());
    if (++index == 2) {
      target = line.substr(start, end - start);
      break;
    }
    at = end;
  }
  CallbackAnswer answer;
  answer.token = extract_claim_token("http://127.0.0.1" + std::string(target));
  const std::string_view status = answer.token ? "200 OK" : "404 Not Found";
  const std::string_view body = answer.token ? kSuccessPage : kNotFoundPage;
  answer.response.reserve(160 + body.size());
  answer.response.append("HTTP/1.1 ").append(status).append("\r\n");
  answer.response.append("Content-Type: text/html; charset=utf-8\r\n");
  answer.response.append("Connection: close\r\n");
  answer.response.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
  answer.response.append(body);
  return answer;
}

void start_signin_loop(SigninListener listener, std::function<void(const std::string&)> on_token,
                       std::chrono::milliseconds read_limit) {
  const int fd = listener.release();
  std::thread([fd, on_token = std::move(on_token), read_limit] {
    for (;;) {
      const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        continue;  // accept errors are passed over
      }
      timeval limit{};
      limit.tv_sec = static_cast<time_t>(read_limit.count() / 1000);
      limit.tv_usec = static_cast<suseconds_t>((read_limit.count() % 1000) * 1000);
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::array<char, 4096> buffer{};
      const ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
      if (n < 0) {
        ::close(client);  // nothing within the limit, or the client went away: no answer
        continue;
      }
      const CallbackAnswer answer =
          answer_callback(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      (void)::send(client, answer.response.data(), answer.response.size(), MSG_NOSIGNAL);
      ::close(client);
      if (answer.token && on_token) {
        on_token(*answer.token);
      }
    }
  }).detach();
}

}  // namespace tovisk::auth
