/*
 * Creates the loopback listening socket and, on start, prepares it for the event loop. start fills
 * in a default connection budget and logger, gives the listener no-delay and the read and write
 * time limits, makes it non-blocking and registers it with a new epoll instance under
 * kListenerEvent before handing both descriptors to start_event_loop. OriginServer owns the
 * listener only between bind() and start(). A move passes the descriptor along and leaves -1
 * behind, so a moved-from server closes nothing. Each setup failure inside start closes the
 * listener and reports through the logger.
 */
#include "origin/origin_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "origin/connection.h"
#include "origin/event_loop.h"
#include "util/log.h"

namespace tovisk::origin {
namespace {

// Splits a millisecond count into seconds and microseconds: 1500 ms gives 1 s and 500000 µs, and 0
// or a negative count gives 0 s and 1000 µs.
timeval to_timeval(std::chrono::milliseconds limit) {
  // A zero timeval would switch the limit off; the shortest limit is one millisecond.
  const auto ms = std::max<std::chrono::milliseconds::rep>(limit.count(), 1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return tv;
}

}  // namespace

// A quarter of the limit clamped to [1, kMaxConnections]: 1024 descriptors give 256, 65536 give
// 16384 clamped to 512, and 3 give 0 raised to 1.
std::size_t connection_budget(std::uint64_t descriptor_limit) {
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(descriptor_limit / 4, 1, kMaxConnections));
}

std::expected<OriginServer, std::string> OriginServer::bind() {
  // SOCK_CLOEXEC keeps the listener out of any program the process later executes.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return std::unexpected("cannot create a socket: " + errno_text(errno));
  }
  // Builds the error text before closing, since close may overwrite errno.
  const auto fail = [fd](std::string_view what) {
    const std::string text = std::string(what) + errno_text(errno);
    ::close(fd);
    return std::unexpected(text);
  };
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port; getsockname below reads which one it chose.
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail("cannot bind 127.0.0.1:0: ");
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    return fail("cannot listen on 127.0.0.1: ");
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail("cannot read the listening port: ");
  }
  return OriginServer(fd, ntohs(address.sin_port));
}

// Leaves -1 in the source so its destructor does not close the descriptor now held here.
OriginServer::OriginServer(OriginServer&& other) noexcept
    : listener_(std::exchange(other.listener_, -1)), port_(other.port_) {}

OriginServer& OriginServer::operator=(OriginServer&& other) noexcept {
  if (this != &other) {
    // Closes the descriptor this object held before taking over the other's.
    if (listener_ >= 0) {
      ::close(listener_);
    }
    listener_ = std::exchange(other.listener_, -1);
    port_ = other.port_;
  }
  return *this;
}

OriginServer::~OriginServer() {
  if (listener_ >= 0) {
    ::close(listener_);
  }
}

void OriginServer::start(std::filesystem::path ui_dir, ApiRoute api, Limits limits,
                         OriginLogger log) && {
  if (limits.connections == 0) {
    rlimit descriptors{};
    // An unreadable or unlimited soft limit falls back to kMaxConnections * 4 = 2048, which gives
    // a budget of exactly kMaxConnections.
    const std::uint64_t soft =
        ::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY
            ? descriptors.rlim_cur
            : kMaxConnections * 4;
    limits.connections = connection_budget(soft);
  }
  if (!log) {
    log = [](std::string_view error) { log_line("origin", error); };
  }
  // Ends the prefix with '/': "/opt/ui" becomes "/opt/ui/", while an empty folder stays empty.
  std::string ui_prefix = ui_dir.string();
  if (!ui_prefix.empty() && ui_prefix.back() != '/') {
    ui_prefix.push_back('/');
  }
  // Takes the descriptor out of the object, so the destructor no longer closes it; from here this
  // function is responsible for it.
  const int listener = std::exchange(listener_, -1);
  // Every connection waits on the page with blocking calls bounded by these time limits (the
  // loop's own reads and writes do not wait), and writes what it has at once: the gateway's
  // pieces, the last segment of a file. An accepted socket takes them from the listener.
  const int on = 1;
  const timeval read_limit = to_timeval(limits.read);
  const timeval write_limit = to_timeval(limits.write);
  if (::setsockopt(listener, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
      ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &read_limit, sizeof read_limit) != 0 ||
      ::setsockopt(listener, SOL_SOCKET, SO_SNDTIMEO, &write_limit, sizeof write_limit) != 0) {
    log("cannot start: " + errno_text(errno));
    ::close(listener);
    return;
  }
  // The loop takes connections from the listener without ever waiting on it.
  const int flags = ::fcntl(listener, F_GETFL);
  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kListenerEvent;
  // The checks run in order and stop at the first failure, so the errno in the log belongs to the
  // call that failed.
  if (flags < 0 || ::fcntl(listener, F_SETFL, flags | O_NONBLOCK) != 0 || epoll_fd < 0 ||
      ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listener, &event) != 0) {
    log("cannot start: " + errno_text(errno));
    if (epoll_fd >= 0) {
      ::close(epoll_fd);
    }
    ::close(listener);
    return;
  }
  if (!start_event_loop(listener, epoll_fd, std::move(ui_prefix), std::move(api), limits, log)) {
    log("cannot start: no thread for the event loop");
  }
}

}  // namespace tovisk::origin
