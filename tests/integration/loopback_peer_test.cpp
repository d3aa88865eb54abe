// The shell's loopback servers serve this computer's current user only. A child process that has
// dropped to the account `nobody` connects to the real sign-in listener and the real origin
// server: its connections are closed without an answer and take no place from this user's, whose
// requests are answered meanwhile. Also the platform's answer itself: who owns the peer socket of
// an accepted connection. The tests need root (to become `nobody`); without it they are skipped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/signin_gate.h"
#include "auth/signin_listener.h"
#include "origin/origin_server.h"
#include "platform/socket_peer.h"
#include "support/temp_dir.h"
#include "util/clock.h"

namespace {

using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
// The child's exit status when it could not become `nobody`.
constexpr int kCannotDrop = 77;

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const timeval guard{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  return fd;
}

// Sends `request` and returns every byte answered until the server closes, or nothing when the
// server kept the connection open for the guard's 10 s.
std::optional<std::string> ask(std::uint16_t port, const std::string& request) {
  const int fd = connect_to(port);
  if (fd < 0) return std::nullopt;
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      answer.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      ::close(fd);
      return std::nullopt;  // still open: not what any test here expects
    }
    break;  // closed (or reset)
  }
  ::close(fd);
  return answer;
}

// Whether the server closed this connection (end of stream or reset) without sending a byte,
// waiting up to `patience` for it to do so.
bool closed_unanswered(int fd, std::chrono::milliseconds patience) {
  pollfd polled{.fd = fd, .events = POLLIN, .revents = 0};
  if (::poll(&polled, 1, static_cast<int>(patience.count())) <= 0) return false;
  char byte = 0;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// A child process that runs as `nobody`. `body` runs after the drop; it may tell the parent it is
// ready (ready()) and wait until the parent lets it go (wait_for_release()). Its return value is
// the child's exit status.
class AsNobody {
 public:
  explicit AsNobody(const std::function<int(AsNobody&)>& body) {
    int ready[2];
    int release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      ready_ = ready[1];
      release_ = release[0];
      // Room for the connections a test holds, while still allowed to raise it.
      rlimit limit{};
      if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kNogroup, kNogroup, kNogroup) != 0 ||
          ::setresuid(kNobody, kNobody, kNobody) != 0 || ::geteuid() != kNobody) {
        ::_exit(kCannotDrop);
      }
      ::_exit(body(*this));
    }
    ::close(ready[1]);
    ::close(release[0]);
    ready_ = ready[0];
    release_ = release[1];
  }
  ~AsNobody() {
    release();
    wait();
    if (ready_ >= 0) ::close(ready_);
  }

  // In the child: tells the parent it is ready.
  void ready() const {
    const char byte = 'r';
    (void)::write(ready_, &byte, 1);
  }
  // In the child: waits until the parent releases it (or ends).
  void wait_for_release() const {
    char byte = 0;
    (void)::read(release_, &byte, 1);
  }

  // In the parent: waits until the child is ready; false when it ended first.
  bool wait_ready() const {
    char byte = 0;
    return pid_ > 0 && ::read(ready_, &byte, 1) == 1;
  }
  // In the parent: lets the child go on.
  void release() {
    if (release_ >= 0) {
      ::close(release_);
      release_ = -1;
    }
  }
  // In the parent: the child's exit status (-1 when it did not exit normally).
  int wait() {
    if (status_ || pid_ <= 0) return status_.value_or(-1);
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_ || !WIFEXITED(status)) {
      status_ = -1;
    } else {
      status_ = WEXITSTATUS(status);
    }
    return *status_;
  }

 private:
  pid_t pid_ = -1;
  int ready_ = -1;
  int release_ = -1;
  std::optional<int> status_;
};

#define SKIP_UNLESS_ROOT()                                                                      \
  if (::geteuid() != 0) {                                                                       \
    GTEST_SKIP() << "needs root: a client of another local account is a child that drops to " \
                    "`nobody` with setresuid, which only root may do";                          \
  }

// The child's exit statuses for one connection.
enum Outcome : int { kClosedUnanswered = 0, kAnswered = 1, kNoConnection = 2, kHeldOpen = 3 };

// In the child: connects, sends `request`, and says what became of it.
int try_request(std::uint16_t port, const std::string& request) {
  const int fd = connect_to(port);
  if (fd < 0) return kNoConnection;
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char byte = 0;
  const ssize_t n = ::recv(fd, &byte, 1, 0);
  ::close(fd);
  if (n > 0) return kAnswered;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kHeldOpen;
  return kClosedUnanswered;
}

// In the child: opens `count` connections that send nothing, tells the parent, and waits to be let
// go; then the number of them the server had closed without an answer is the exit status (capped
// at 255 by the caller's choice of `count`).
int hold_idle(AsNobody& self, std::uint16_t port, int count) {
  std::vector<int> held;
  for (int i = 0; i < count; ++i) {
    const int fd = connect_to(port);
    if (fd >= 0) held.push_back(fd);
  }
  self.ready();
  self.wait_for_release();
  int closed = 0;
  for (const int fd : held) {
    if (closed_unanswered(fd, 5s)) ++closed;
    ::close(fd);
  }
  return closed == count ? 0 : 1;
}

// The sign-in listener and its gate, for the rest of the process (its thread outlives the test).
struct RunningListener {
  explicit RunningListener(std::chrono::milliseconds read_limit = tovisk::auth::kCallbackReadLimit) {
    auto bound = tovisk::auth::SigninListener::bind();
    EXPECT_TRUE(bound);
    port = bound->port();
    tovisk::auth::start_signin_loop(
        std::move(*bound), *gate, [this](const std::string& token, tovisk::auth::SigninGate::Verdict) {
          std::lock_guard lock(mutex);
          tokens.push_back(token);
          changed.notify_all();
        },
        read_limit);
  }
  std::size_t delivered(std::size_t at_least, std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, patience, [&] { return tokens.size() >= at_least; });
    return tokens.size();
  }
  tovisk::SystemClock* clock = new tovisk::SystemClock;
  tovisk::auth::SigninGate* gate = new tovisk::auth::SigninGate(*clock);
  std::uint16_t port = 0;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> tokens;
};

std::string callback() {
  return std::string("GET /ok?token=") + kToken + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

TEST(LoopbackPeer, TheOwnerOfThePeerSocketIsWhoeverMadeIt) {
  SKIP_UNLESS_ROOT();
  // A listener of this test's own, to accept the connections and ask about their peers.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size), 0);
  const std::uint16_t port = ntohs(a.sin_port);

  // This user's own connection.
  const int mine = connect_to(port);
  const int mine_accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_EQ(tovisk::platform::loopback_peer_owner(mine_accepted), ::geteuid());
  EXPECT_TRUE(tovisk::platform::peer_is_this_user(mine_accepted));

  // Another account's.
  AsNobody other([port](AsNobody& self) {
    const int fd = connect_to(port);
    self.ready();
    self.wait_for_release();
    ::close(fd);
    return 0;
  });
  if (!other.wait_ready()) GTEST_SKIP() << "the child could not become nobody";
  const int theirs = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_EQ(tovisk::platform::loopback_peer_owner(theirs), kNobody);
  EXPECT_FALSE(tovisk::platform::peer_is_this_user(theirs));

  // Once the peer has closed its socket nobody owns it: refused, however it is reported.
  other.release();
  EXPECT_EQ(other.wait(), 0);
  EXPECT_EQ(tovisk::platform::loopback_peer_owner(theirs), std::nullopt);
  EXPECT_FALSE(tovisk::platform::peer_is_this_user(theirs));
  ::close(mine);
  EXPECT_EQ(tovisk::platform::loopback_peer_owner(mine_accepted), std::nullopt);
  ::close(mine_accepted);
  ::close(theirs);

  // Not a connection at all.
  EXPECT_EQ(tovisk::platform::loopback_peer_owner(listener), std::nullopt);
  ::close(listener);
}

TEST(LoopbackPeer, TheSignInListenerAnswersThisUserOnly) {
  SKIP_UNLESS_ROOT();
  RunningListener listener;
  // Another account's callback: closed without an answer, and no token is delivered.
  AsNobody other([port = listener.port](AsNobody&) { return try_request(port, callback()); });
  const int outcome = other.wait();
  if (outcome == kCannotDrop) GTEST_SKIP() << "the child could not become nobody";
  EXPECT_EQ(outcome, kClosedUnanswered);
  // This user's callback is answered and delivered.
  const auto answer = ask(listener.port, callback());
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << *answer;
  EXPECT_EQ(listener.delivered(1, 5s), 1u);
  EXPECT_EQ(listener.delivered(2, 200ms), 1u);
}

TEST(LoopbackPeer, AnotherAccountsIdleConnectionsTakeNoPlaceAtTheSignInListener) {
  SKIP_UNLESS_ROOT();
  // A read limit far longer than the test, so that only a lack of room could close this user's.
  RunningListener listener(10min);
  // This user's 31 idle connections and, later, a callback fill the 32 places exactly.
  std::vector<int> mine;
  for (int i = 0; i < 31; ++i) mine.push_back(connect_to(listener.port));
  // Then far more idle connections from the other account than the listener keeps waiting: were
  // they counted, this user's, the longest waiting, would be dropped to make room.
  AsNobody other([port = listener.port](AsNobody& self) { return hold_idle(self, port, 100); });
  if (!other.wait_ready()) GTEST_SKIP() << "the child could not become nobody";
  const auto answer = ask(listener.port, callback());
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << *answer;
  for (std::size_t i = 0; i < mine.size(); ++i) {
    EXPECT_FALSE(closed_unanswered(mine[i], 0ms)) << "this user's idle connection " << i;
    ::close(mine[i]);
  }
  other.release();
  EXPECT_EQ(other.wait(), 0) << "some of the other account's connections were not closed";
}

// The origin server on a small UI folder, for the rest of the process.
std::uint16_t start_origin(const std::filesystem::path& ui, std::size_t budget) {
  std::filesystem::create_directories(ui / "assets");
  std::ofstream(ui / "index.html") << "<!doctype html><div id=\"root\"></div>\n";
  auto bound = tovisk::origin::OriginServer::bind();
  EXPECT_TRUE(bound);
  const std::uint16_t port = bound->port();
  tovisk::origin::OriginLimits limits;
  limits.connections = budget;
  std::move(*bound).start(
      ui,
      [](const tovisk::origin::PageRequest&, tovisk::origin::PageConnection&) {
        return std::expected<void, std::string>{};
      },
      limits,
      [](std::string_view) {});
  return port;
}

const std::string kPageRequest = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

TEST(LoopbackPeer, TheOriginServerAnswersThisUserOnly) {
  SKIP_UNLESS_ROOT();
  tovisk::testing::TempDir dir;
  const std::uint16_t port = start_origin(dir.path() / "ui", 512);
  AsNobody other([port](AsNobody&) { return try_request(port, kPageRequest); });
  const int outcome = other.wait();
  if (outcome == kCannotDrop) GTEST_SKIP() << "the child could not become nobody";
  EXPECT_EQ(outcome, kClosedUnanswered);
  const auto answer = ask(port, kPageRequest);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << answer->substr(0, 200);
}

// The attack: another account held 520 idle connections to the origin server (past its budget
// of 512), and the page's requests got no answer.
TEST(LoopbackPeer, AnotherAccountsIdleConnectionsDoNotUseUpTheOriginsBudget) {
  SKIP_UNLESS_ROOT();
  tovisk::testing::TempDir dir;
  const std::uint16_t port = start_origin(dir.path() / "ui", 512);
  AsNobody other([port](AsNobody& self) { return hold_idle(self, port, 520); });
  if (!other.wait_ready()) GTEST_SKIP() << "the child could not become nobody";
  for (int i = 0; i < 3; ++i) {
    const auto answer = ask(port, kPageRequest);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << answer->substr(0, 200);
  }
  other.release();
  EXPECT_EQ(other.wait(), 0) << "some of the other account's connections were not closed";
}

}  // namespace
