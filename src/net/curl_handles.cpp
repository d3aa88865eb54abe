#include "net/curl_handles.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <charconv>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace tovisk::net {
namespace {

using std::chrono::milliseconds;

// The descriptors of this process that an exec would pass on.
std::vector<int> inheritable_sockets() {
  std::vector<int> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    const std::string name = entry.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    struct stat info {};
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0 && ::fstat(fd, &info) == 0 &&
        S_ISSOCK(info.st_mode)) {
      found.push_back(fd);
    }
  }
  return found;
}

// A multi handle whose own descriptors are close-on-exec, reporting to `watch`. libcurl (7.88
// here) opens a socket pair in every multi handle, for curl_multi_wakeup, without close-on-exec
// and with no way to ask otherwise; the sockets that appeared while the handle was made get the
// flag at once.
CURLM* new_multi_handle(Watch& watch) {
  const std::vector<int> before = inheritable_sockets();
  CURLM* multi = curl_multi_init();
  for (const int fd : inheritable_sockets()) {
    if (std::find(before.begin(), before.end(), fd) == before.end()) {
      ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
  }
  if (multi) {
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Watch::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, &watch);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Watch::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, &watch);
  }
  return multi;
}

// What this thread keeps for its exchanges and lends through HandleLease (curl_handles.h).
struct ThreadHandles {
  Watch watch;  // before the multi handle, which refers to it until it is cleaned up
  MultiHandle multi;
  EasyHandle easy;
  bool in_use = false;
};
thread_local ThreadHandles thread_handles;

// One lock for each kind of data curl keeps in the share object.
std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

void lock_shared(CURL* /*easy*/, curl_lock_data data, curl_lock_access /*access*/, void*) {
  share_locks.at(static_cast<std::size_t>(data)).lock();
}
void unlock_shared(CURL* /*easy*/, curl_lock_data data, void*) {
  share_locks.at(static_cast<std::size_t>(data)).unlock();
}

// The handles of one kept connection: a multi handle whose cache keeps the connection between
// exchanges, and the easy handle that runs them.
struct KeptHandles {
  Watch watch;  // before the multi handle, which refers to it until it is cleaned up
  MultiHandle multi;
  EasyHandle easy;
};

// Idle kept connections, the most recently used last. Up to kMostIdle stay; a set returned
// beyond that is cleaned up. Created once and never destroyed, so that a thread still running at
// exit never meets a pool that is gone.
class KeptPool {
 public:
  static constexpr std::size_t kMostIdle = 32;

  std::unique_ptr<KeptHandles> take() {
    {
      const std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        std::unique_ptr<KeptHandles> handles = std::move(idle_.back());
        idle_.pop_back();
        return handles;
      }
    }
    auto handles = std::make_unique<KeptHandles>();
    handles->multi.reset(new_multi_handle(handles->watch));
    handles->easy.reset(curl_easy_init());
    if (!handles->multi || !handles->easy) return nullptr;
    // One connection per set: the one its exchanges keep using.
    curl_multi_setopt(handles->multi.get(), CURLMOPT_MAXCONNECTS, 1L);
    return handles;
  }

  void give_back(std::unique_ptr<KeptHandles> handles) {
    const std::lock_guard lock(mutex_);
    if (idle_.size() < kMostIdle) idle_.push_back(std::move(handles));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<KeptHandles>> idle_;
};

KeptPool& kept_pool() {
  static auto* pool = new KeptPool;
  return *pool;
}

}  // namespace

struct HandleLease::PooledHandles {
  std::unique_ptr<KeptHandles> handles;
};

// curl_global_init must run once before any handle exists and must not race with itself.
bool global_init() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

namespace {
// libcurl wants its global set-up done before the program has other threads: it sets up OpenSSL,
// which other threads use too (the WebSocket client). So it runs as the program loads, on the
// main thread. Done at the first exchange instead, it ran on whichever thread that was, beside
// the others, and left that thread holding OpenSSL state of its own until it ended: a program
// that ended while such a thread did was reported as leaking it.
[[maybe_unused]] const bool initialized_at_load = global_init();
}  // namespace

CURLSH* shared_data() {
  static CURLSH* const share = [] {
    CURLSH* made = curl_share_init();
    if (!made) return made;
    curl_share_setopt(made, CURLSHOPT_LOCKFUNC, &lock_shared);
    curl_share_setopt(made, CURLSHOPT_UNLOCKFUNC, &unlock_shared);
    curl_share_setopt(made, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(made, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return made;
  }();
  return share;
}

curl_socket_t open_socket_cloexec(void* /*data*/, curlsocktype purpose, curl_sockaddr* address) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

int Watch::on_socket(CURL* /*easy*/, curl_socket_t fd, int what, void* self, void* /*socketp*/) {
  auto& watch = *static_cast<Watch*>(self);
  const auto begin = watch.sockets.begin();
  const auto end = std::remove_if(begin, begin + static_cast<std::ptrdiff_t>(watch.socket_count),
                                  [fd](const Socket& socket) { return socket.fd == fd; });
  watch.socket_count = static_cast<std::size_t>(end - begin);
  if (what == CURL_POLL_REMOVE) return 0;
  if (watch.socket_count == kMostSockets) return -1;
  short events = 0;
  if (what & CURL_POLL_IN) events |= POLLIN;
  if (what & CURL_POLL_OUT) events |= POLLOUT;
  watch.sockets[watch.socket_count++] = Socket{fd, events};
  return 0;
}

int Watch::on_timer(CURLM* /*multi*/, long timeout_ms, void* self) {
  auto& timer = static_cast<Watch*>(self)->timer;
  if (timeout_ms < 0) {
    timer.reset();
  } else {
    timer = Clock::now() + milliseconds(timeout_ms);
  }
  return 0;
}

HandleLease::HandleLease(bool kept_connection) {
  if (kept_connection) {
    auto pooled = std::make_unique<PooledHandles>();
    pooled->handles = kept_pool().take();
    if (pooled->handles) {
      multi_ = pooled->handles->multi.get();
      easy_ = pooled->handles->easy.get();
      watch_ = &pooled->handles->watch;
      pooled_ = std::move(pooled);
    }
    return;
  }
  ThreadHandles& kept = thread_handles;
  if (!kept.in_use) {
    if (!kept.multi) kept.multi.reset(new_multi_handle(kept.watch));
    if (!kept.easy) kept.easy.reset(curl_easy_init());
    if (kept.multi && kept.easy) {
      kept.in_use = true;
      kept_ = true;
      multi_ = kept.multi.get();
      easy_ = kept.easy.get();
      watch_ = &kept.watch;
      return;
    }
  }
  own_multi_.reset(new_multi_handle(own_watch_));
  own_easy_.reset(curl_easy_init());
  multi_ = own_multi_.get();
  easy_ = own_easy_.get();
  watch_ = &own_watch_;
}

HandleLease::~HandleLease() {
  if (pooled_) {
    if (succeeded_) {
      curl_easy_reset(easy_);
      kept_pool().give_back(std::move(pooled_->handles));
    }
    return;
  }
  if (kept_) {
    if (succeeded_) {
      curl_easy_reset(easy_);
    } else {
      thread_handles.easy.reset();
    }
    thread_handles.in_use = false;
  }
}

}  // namespace tovisk::net
