// The reachability probe against real sockets on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "shell/splash.h"

namespace {

// Listens on an ephemeral port; each connection gets `answer` (or nothing) after reading a head.
class OneShotServer {
 public:
  // Binds to port 0 so the kernel picks a free port. A single thread serves exactly one
  // connection. With `answer_at_all` false, the thread holds the connection open until the
  // destructor sets `stop_`, so the client never sees a byte.
  explicit OneShotServer(std::string answer, bool answer_at_all = true)
      : answer_(std::move(answer)), answer_at_all_(answer_at_all) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    // The port was left at zero for bind, so getsockname is the only way to learn which port the
    // kernel chose.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      // accept fails when the destructor shuts the listening socket down before any client came,
      // and the thread then simply ends.
      if (c < 0) return;
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      if (answer_at_all_) {
        (void)::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      } else {
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ::close(c);
    });
  }
  // Order matters: `stop_` ends the silent loop, shutdown wakes an accept still blocked, and only
  // then can join return.
  ~OneShotServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/_api"; }

 private:
  std::string answer_;
  bool answer_at_all_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Returns a port nothing listens on: bound to port 0 only to learn a free number, then released,
// so a connection to it is refused.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);  // bound but never listening, then released: connections are refused
  return ntohs(a.sin_port);
}

}  // namespace

// Any HTTP status line counts, so a 500 or a 404 still means the service is there.
TEST(Probe, AnyHttpAnswerIsReachable) {
  for (const char* answer : {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
                             "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\n\r\noops!",
                             "HTTP/1.1 404 Not Found\r\n\r\n"}) {
    OneShotServer server(answer);
    EXPECT_TRUE(tovisk::shell::probe_reachable(server.url())) << answer;
  }
}

TEST(Probe, NoAnswerIsUnreachable) {
  EXPECT_FALSE(tovisk::shell::probe_reachable("http://127.0.0.1:" + std::to_string(closed_port())));
  EXPECT_FALSE(tovisk::shell::probe_reachable("ftp://127.0.0.1/"));
  EXPECT_FALSE(tovisk::shell::probe_reachable("not a url"));
  EXPECT_FALSE(tovisk::shell::probe_reachable("/relative/_api"));
  // Answers promptly but with no HTTP status line, which must not count as reachable.
  OneShotServer garbage("this is not http\r\n\r\n");
  EXPECT_FALSE(tovisk::shell::probe_reachable(garbage.url()));
}

// The silent server keeps the connection open without replying, so this test ends only because the
// probe gives up on its own read limit.
TEST(Probe, AServerThatNeverAnswersIsUnreachableAfterTheReadLimit) {
  OneShotServer silent("", /*answer_at_all=*/false);
  EXPECT_FALSE(tovisk::shell::probe_reachable(silent.url()));
}
