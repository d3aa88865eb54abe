// A TCP relay on 127.0.0.1 that stands for a network between a client and a server: every byte
// reaches the other side a fixed delay after it arrived, in each direction, so a round trip takes
// twice the delay. The first bytes the client sends on a connection wait one round trip more: a
// client on a real network waits that long for the TCP handshake before it can send anything,
// while on loopback its connect completes at once. Bandwidth is not limited. TLS passes through
// untouched (the relay never looks at the bytes).
//
//   delay_proxy TARGET_PORT DELAY_MS
//
// Prints its own port on standard output, then "connections=N" on standard error whenever it
// accepts one, and runs until it is killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Piece {
  Clock::time_point due;
  std::string bytes;  // empty: the sender closed its side
};

// Both descriptors of one relayed connection; closed when both directions are done.
struct Pair {
  int client = -1;
  int server = -1;
  std::atomic<int> directions{2};
  void done() {
    if (--directions == 0) {
      ::close(client);
      ::close(server);
    }
  }
};

bool write_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Moves bytes from `from` to `to`, each piece `delay` after it was read (the first one `extra`
// later still), in order.
void pump(std::shared_ptr<Pair> pair, int from, int to, milliseconds delay, milliseconds extra) {
  std::deque<Piece> queue;
  bool ended = false;
  bool first = true;
  std::string buffer(256 * 1024, '\0');
  for (;;) {
    const Clock::time_point now = Clock::now();
    bool failed = false;
    while (!queue.empty() && queue.front().due <= now) {
      if (queue.front().bytes.empty()) {
        ::shutdown(to, SHUT_WR);
        pair->done();
        return;
      }
      if (!write_all(to, queue.front().bytes)) {
        failed = true;
        break;
      }
      queue.pop_front();
    }
    if (failed) {
      ::shutdown(from, SHUT_RDWR);
      ::shutdown(to, SHUT_RDWR);
      pair->done();
      return;
    }
    int wait_ms = -1;
    if (!queue.empty()) {
      wait_ms = static_cast<int>(
          std::chrono::ceil<milliseconds>(queue.front().due - Clock::now()).count());
      if (wait_ms < 0) wait_ms = 0;
    }
    if (ended) {
      std::this_thread::sleep_for(milliseconds(wait_ms));
      continue;
    }
    pollfd polled{.fd = from, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&polled, 1, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    const Clock::time_point arrived = Clock::now();
    if (n <= 0) {
      ended = true;
      queue.push_back(Piece{arrived + delay, std::string()});
      continue;
    }
    queue.push_back(Piece{arrived + delay + (first ? extra : milliseconds(0)),
                          std::string(buffer.data(), static_cast<std::size_t>(n))});
    first = false;
  }
  pair->done();
}

int listen_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 512) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s TARGET_PORT DELAY_MS\n", argv[0]);
    return 2;
  }
  const auto target = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const milliseconds delay(std::atoi(argv[2]));
  std::uint16_t port = 0;
  const int listener = listen_loopback(port);
  std::printf("%u\n", static_cast<unsigned>(port));
  std::fflush(stdout);
  unsigned long accepted = 0;
  for (;;) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int server = connect_loopback(target);
    if (server < 0) {
      ::close(client);
      continue;
    }
    const int on = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::fprintf(stderr, "connections=%lu\n", ++accepted);
    auto pair = std::make_shared<Pair>();
    pair->client = client;
    pair->server = server;
    std::thread(pump, pair, client, server, delay, 2 * delay).detach();
    std::thread(pump, pair, server, client, delay, milliseconds(0)).detach();
  }
}
