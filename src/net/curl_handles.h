// libcurl as the HTTP client holds it: curl's header (included here, for the client's files only),
// owning wrappers of its handles, its one-time set-up, the close-on-exec sockets, and the handles
// each thread keeps for its exchanges: a multi handle whose sockets and timer a Watch records,
// and an easy handle, lent to one exchange at a time.
//
// Thread: the thread running the exchange. The kept handles belong to their thread and are
// cleaned up when it ends; only curl's global set-up is shared, and it runs once.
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

// Each thread keeps one multi handle and one easy handle for its exchanges, made the first time
// the thread needs them and cleaned up when the thread ends: making a multi handle for every
// exchange costs a socket pair and two scans of the descriptor table, and a fresh easy handle its
// allocations, which a small request through the gateway feels. After an exchange that went
// well the easy handle goes back to curl's defaults, so nothing set for one exchange reaches the
// next; after any failure it is cleaned up and the next exchange gets a new one, since libcurl
// does not always come back from a failed transfer to a handle that takes every option again. An
// exchange started from inside another one's handler on the same thread gets handles of its own,
// as every exchange used to.
class HandleLease {
 public:
  HandleLease();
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
};

}  // namespace tovisk::net
