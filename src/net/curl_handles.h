// libcurl as the HTTP client holds it: curl's header (included here, for the client's files only),
// owning wrappers of its handles, its one-time set-up, the close-on-exec sockets, and the handles
// each thread keeps for its exchanges: a multi handle whose sockets and timer a Watch records,
// and an easy handle, lent to one exchange at a time.
//
// Thread: the thread running the exchange. A thread's own handles belong to it and are cleaned up
// when it ends; the handles of kept connections belong to the exchange that leased them until it
// returns them to their pool. curl's global set-up runs once; the shared data (names, TLS
// sessions) is guarded by its locks.
#pragma once

#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

namespace tovisk::net {

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// curl_global_init must run once before any handle exists and must not race with itself.
bool global_init();

// libcurl opens its sockets without close-on-exec; a socket open while the web engine starts a
// helper process would be inherited by it. Every socket of an exchange is opened here instead.
curl_socket_t open_socket_cloexec(void* /*data*/, curlsocktype purpose, curl_sockaddr* address);

// The sockets and the timer a multi handle asks its owner to watch (CURLMOPT_SOCKETFUNCTION and
// CURLMOPT_TIMERFUNCTION). Waiting on these ourselves and telling curl which socket is ready lets
// curl go straight to reading or writing, where curl_multi_perform would first ask poll again.
struct Watch {
  struct Socket {
    curl_socket_t fd;
    short events;  // POLLIN and/or POLLOUT
  };
  // One connection, two while attempts race, and the resolver's own socket: a few at most. A
  // fixed table keeps allocations (and their failures) out of curl's callbacks.
  static constexpr std::size_t kMostSockets = 8;
  std::array<Socket, kMostSockets> sockets{};
  std::size_t socket_count = 0;
  std::optional<Clock::time_point> timer;  // when curl wants to run its timers; none: no timer

  [[nodiscard]] bool watches(curl_socket_t fd) const {
    const auto end = sockets.begin() + static_cast<std::ptrdiff_t>(socket_count);
    return std::any_of(sockets.begin(), end,
                       [fd](const Socket& socket) { return socket.fd == fd; });
  }

  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* self);
};

// The data every easy handle of the process shares, whatever thread runs it: resolved names and
// TLS sessions, so that a connection opened on one thread resumes the TLS session of a connection
// another thread opened to the same server. Each kind of data has a lock of its own, taken and
// released by curl through the share's lock callbacks. Connections are not in it: curl does not
// support sharing its connection cache between threads that run transfers at the same time;
// kept connections move between threads with the multi handle that holds them (HandleLease).
CURLSH* shared_data();

// Each thread keeps one multi handle and one easy handle for its exchanges, made the first time
// the thread needs them and cleaned up when the thread ends: making a multi handle for every
// exchange costs a socket pair and two scans of the descriptor table, and a fresh easy handle its
// allocations, which a small request through the gateway feels. After an exchange that went
// well the easy handle goes back to curl's defaults, so nothing set for one exchange reaches the
// next; after any failure it is cleaned up and the next exchange gets a new one, since libcurl
// does not always come back from a failed transfer to a handle that takes every option again. An
// exchange started from inside another one's handler on the same thread gets handles of its own,
// as every exchange used to.
//
// An exchange on a kept connection (Connections::Kept) leases instead, from one pool of the
// process, a multi handle whose connection cache holds the connection an earlier such exchange
// left open, with its own easy handle: the most recently returned one, or a new one when none is
// idle. A handle set is used by one exchange at a time and moves between threads only through
// the pool's lock. It goes back to the pool after an exchange that went well, connection and
// all; after a failure it is cleaned up, closing its connection.
class HandleLease {
 public:
  explicit HandleLease(bool kept_connection = false);
  ~HandleLease();
  HandleLease(const HandleLease&) = delete;
  HandleLease& operator=(const HandleLease&) = delete;

  [[nodiscard]] CURLM* multi() const { return multi_; }
  [[nodiscard]] CURL* easy() const { return easy_; }
  [[nodiscard]] Watch& watch() const { return *watch_; }
  void succeeded() { succeeded_ = true; }

 private:
  Watch own_watch_;
  MultiHandle own_multi_;
  EasyHandle own_easy_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  Watch* watch_ = nullptr;
  bool kept_ = false;
  bool succeeded_ = false;
  struct PooledHandles;
  std::unique_ptr<PooledHandles> pooled_;  // the lease of a kept connection's handles
};

}  // namespace tovisk::net
