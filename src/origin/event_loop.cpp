#include "origin/event_loop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "origin/connection.h"
#include "origin/request_head.h"
#include "origin/static_serving.h"
#include "platform/socket_peer.h"

namespace tovisk::origin {
namespace {

// A worker with no connection to serve for this long ends; a burst of connections leaves no
// crowd of idle threads behind for long.
constexpr std::chrono::seconds kIdleWorkerLifetime{60};
// At most this many workers wait for connections; the rest of a burst's workers end as soon as
// they are done, so the thread count comes back down with the burst.
constexpr std::size_t kMaxIdleWorkers = 16;
// The stack of a worker. glibc keeps the stacks of ended threads for new ones up to 40 MiB in
// all; at the usual default of 8 MiB that is five stacks, and a burst's workers would map and
// unmap a stack each (and flush every core's TLB doing so). A worker's deepest calls are the
// gateway's libcurl and TLS work, far below this.
constexpr std::size_t kWorkerStackSize = std::size_t{1} << 20;

// A connection handed to a worker, with what its work needs: either the first read of a request
// that may wait on the page (a body to read, the gateway), or an answer the event loop began
// whose rest would have to wait for room in the socket.
struct Job {
  int fd = -1;
  std::string first_read;
  std::unique_ptr<AnswerSink> unfinished;
};

// A connection whose first bytes have not come yet. Every connection gets the same read limit
// from the moment it is accepted, so the loop's deadlines come in the order the connections did.
struct Waiting {
  std::chrono::steady_clock::time_point deadline;
  int fd;
  std::uint32_t serial;
};

// The most events one wait of the loop takes.
constexpr int kLoopEvents = 64;

// What the event loop owns: its epoll instance, the round of events it is working through, the
// connections waiting for their first bytes and the buffers of the answers it gives itself. Only
// the thread leading the loop touches it; leadership passes under the server's mutex.
struct EventLoop {
  int epoll_fd = -1;
  std::array<epoll_event, kLoopEvents> events{};
  int event_count = 0;
  int next_event = 0;
  // A connection that has to wait on the page, found by the leader for itself to serve.
  std::optional<Job> found;
  std::uint32_t next_serial = 1;
  std::deque<Waiting> deadlines;
  // For each descriptor number the serial of the connection waiting on it, 0 for none: a
  // deadline whose connection was already answered (and its number reused) is passed over.
  std::vector<std::uint32_t> waiting;
  std::size_t waiting_count = 0;
  std::unique_ptr<char[]> first_read = std::make_unique_for_overwrite<char[]>(kFirstReadLimit);
  AnswerBuffers buffers;
};

// Everything the threads of the pool share. It lives as long as the process: each thread holds
// it, and one of them always leads the event loop.
class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(int listener, int epoll_fd, std::string ui_prefix, ApiRoute api, OriginLimits limits,
         OriginLogger log)
      : listener_(listener),
        ui_prefix_(std::move(ui_prefix)),
        api_(std::move(api)),
        log_(std::move(log)),
        read_limit_(limits.read),
        budget_(limits.connections) {
    loop_.epoll_fd = epoll_fd;
  }

  // Starts the first thread of the pool, which leads the event loop. False when no thread can
  // be started.
  bool start() { return start_thread(); }

 private:
  // Connections one wake-up accepts before the loop turns to the requests that came meanwhile.
  static constexpr int kAcceptBatch = 32;

  // Milliseconds until the earliest deadline (rounded up), -1 without one.
  static int next_timeout(EventLoop& loop) {
    while (!loop.deadlines.empty()) {
      const Waiting& front = loop.deadlines.front();
      if (loop.waiting[static_cast<std::size_t>(front.fd)] == front.serial) {
        const auto left = front.deadline - std::chrono::steady_clock::now();
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, 60000));
      }
      loop.deadlines.pop_front();
    }
    return -1;
  }

  // The connection in this slot no longer waits for its first bytes.
  static void stop_waiting(EventLoop& loop, std::uint32_t& slot) {
    slot = 0;
    --loop.waiting_count;
  }

  // Ends the connections whose first bytes did not come within the read limit.
  void expire(EventLoop& loop) {
    const auto now = std::chrono::steady_clock::now();
    while (!loop.deadlines.empty() && loop.deadlines.front().deadline <= now) {
      const Waiting front = loop.deadlines.front();
      loop.deadlines.pop_front();
      auto& waiting = loop.waiting[static_cast<std::size_t>(front.fd)];
      if (waiting == front.serial) {
        stop_waiting(loop, waiting);
        log_("read timed out");
        end_connection(front.fd);
      }
    }
  }

  void accept_ready(EventLoop& loop) {
    for (int i = 0; i < kAcceptBatch; ++i) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) {
        // Accept errors are not reported. When the process is out of descriptors or memory, a
        // short pause keeps the loop from spinning until some connection ends.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          return;
        }
        if (errno == EINTR || errno == ECONNABORTED) {
          continue;
        }
        return;  // nothing more to accept now
      }
      // A connection from another local account's program (or from a peer nobody owns) is
      // closed unanswered before it counts against the budget: the origin serves this user's
      // webview, and another account must not be able to use up its connections.
      if (!platform::peer_is_this_user(connection)) {
        ::close(connection);
        continue;
      }
      // Over the budget the connection is closed before anything is read: holding it would
      // cost a descriptor (and, once its request came, a thread), which is exactly what such a
      // burst tries to use up. A burst gives one log line.
      if (open_.load(std::memory_order_relaxed) >= budget_) {
        ::close(connection);
        if (!refusing_.exchange(true, std::memory_order_relaxed)) {
          log_("too many connections (" + std::to_string(budget_) +
               " open); new ones are closed until some end");
        }
        continue;
      }
      refusing_.store(false, std::memory_order_relaxed);
      open_.fetch_add(1, std::memory_order_relaxed);
      // The request is hardly ever there yet when its connection is accepted (a read tried at
      // once found it for about 3 in 100 connections): epoll says when it comes.
      await_first_bytes(loop, connection);
    }
  }

  void await_first_bytes(EventLoop& loop, int fd) {
    const auto index = static_cast<std::size_t>(fd);
    if (loop.waiting.size() <= index) {
      loop.waiting.resize(std::max(index + 1, loop.waiting.size() * 2));
    }
    const std::uint32_t serial = loop.next_serial++;
    if (loop.next_serial == 0) {
      loop.next_serial = 1;
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.u64 = (std::uint64_t{serial} << 32) | static_cast<std::uint32_t>(fd);
    if (::epoll_ctl(loop.epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
      log_(errno_text(errno));
      end_connection(fd);
      return;
    }
    loop.waiting[index] = serial;
    ++loop.waiting_count;
    // Deadlines of answered connections go when they reach the front. Behind one connection
    // that stays silent they would pile up for the whole read limit at the rate requests come:
    // past twice the waiting connections, only the ones still waiting are kept.
    if (loop.deadlines.size() >= 2 * loop.waiting_count + 1024) {
      std::erase_if(loop.deadlines, [&loop](const Waiting& entry) {
        return loop.waiting[static_cast<std::size_t>(entry.fd)] != entry.serial;
      });
    }
    loop.deadlines.push_back({std::chrono::steady_clock::now() + read_limit_, fd, serial});
  }

  void first_bytes_ready(EventLoop& loop, std::uint64_t data) {
    const int fd = static_cast<int>(data & 0xffffffffU);
    const auto serial = static_cast<std::uint32_t>(data >> 32);
    auto& waiting = loop.waiting[static_cast<std::size_t>(fd)];
    if (waiting != serial) {
      return;  // ended by its deadline in this same round
    }
    const ssize_t n = read_some(fd, loop.first_read.get(), kFirstReadLimit, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      epoll_event event{};
      event.events = EPOLLIN | EPOLLONESHOT;
      event.data.u64 = data;
      if (::epoll_ctl(loop.epoll_fd, EPOLL_CTL_MOD, fd, &event) == 0) {
        return;  // its deadline still stands
      }
      stop_waiting(loop, waiting);
      log_(errno_text(errno));
      end_connection(fd);
      return;
    }
    stop_waiting(loop, waiting);
    if (n < 0) {
      log_(read_error(errno));
      end_connection(fd);
      return;
    }
    if (n == 0) {
      end_connection(fd);  // the page went away before asking anything
      return;
    }
    answer_in_loop(loop, fd, std::string_view(loop.first_read.get(), static_cast<std::size_t>(n)));
  }

  // Answers a static request whose whole head came in the first read, as far as the socket takes
  // the answer without waiting. Whatever may wait on the page goes to a worker: the API, a body
  // still to come, the rest of an answer.
  void answer_in_loop(EventLoop& loop, int fd, std::string_view first_read) {
    std::expected<void, std::string> outcome;
    try {
      HeadResult parsed = parse_request_head(first_read);
      if (!parsed.head) {
        log_(parsed.error);
        end_connection(fd);
        return;
      }
      const ParsedHead& head = *parsed.head;
      if (head.target.starts_with("/_api") ||
          head.content_length > first_read.size() - head.body_offset) {
        hand_over(loop,
                  Job{.fd = fd, .first_read = std::string(first_read), .unfinished = nullptr});
        return;
      }
      AnswerSink sink(fd, false);
      outcome = answer_static(head, sink, loop.buffers, ui_prefix_);
      if (outcome && sink.unfinished()) {
        hand_over(loop, Job{.fd = fd,
                            .first_read = {},
                            .unfinished = std::make_unique<AnswerSink>(std::move(sink))});
        return;
      }
    } catch (const std::exception& e) {
      outcome = std::unexpected(std::string(e.what()));
    }
    if (!outcome) {
      log_(outcome.error());
    }
    end_connection(fd);
  }

  // Counted out before the close, so that whoever sees the connection end also finds its place
  // in the budget free again.
  void end_connection(int fd) {
    open_.fetch_sub(1, std::memory_order_relaxed);
    ::close(fd);
  }

  // The connection at hand has to wait on the page: the thread leading the loop serves it
  // itself, so it goes on at once instead of waiting for another thread to wake up, and
  // leadership passes to an idle thread (or a new one) before it does.
  static void hand_over(EventLoop& loop, Job job) { loop.found.emplace(std::move(job)); }

  // One thread of the pool. The threads take turns leading the event loop: the leader waits on
  // epoll and answers what does not wait; when it comes to a connection that has to wait on
  // the page it hands the loop on and serves that connection. A thread that is done leads again
  // if nobody does, or serves a connection left queued, or else waits to be needed; at most
  // `kMaxIdleWorkers` wait, each for at most `kIdleWorkerLifetime`. (A thread serving a
  // connection is that connection's worker in connection.h and static_serving.h.)
  void run() {
    block_sigpipe();
    WorkerBuffers buffers;
    std::unique_lock lock(mutex_);
    for (;;) {
      std::optional<Job> job;
      if (!leading_) {
        leading_ = true;
        lock.unlock();
        job.emplace(lead_until_handed_on(lock));
      } else if (!queue_.empty()) {
        job.emplace(std::move(queue_.front()));
        queue_.pop_front();
      } else {
        if (idle_ >= kMaxIdleWorkers) {
          return;
        }
        ++idle_;
        const bool needed = ready_.wait_for(lock, kIdleWorkerLifetime,
                                            [this] { return !leading_ || !queue_.empty(); });
        --idle_;
        if (!needed) {
          return;
        }
        continue;
      }
      lock.unlock();
      serve(*job, buffers);
      job.reset();
      lock.lock();
    }
  }

  // Gives up leading the loop to an idle thread or a new one. Called and returning with the
  // lock held; false, still leading, when there is neither.
  bool pass_leadership(std::unique_lock<std::mutex>& lock) {
    leading_ = false;
    if (idle_ > 0) {
      ready_.notify_one();
      return true;
    }
    lock.unlock();
    const bool started = start_thread();
    lock.lock();
    // The new thread leads once it runs, unless a thread done with its connection came first.
    if (started || leading_) {
      return true;
    }
    leading_ = true;
    return false;
  }

  // Leads the event loop until it comes to a connection that has to wait on the page and
  // another thread takes the loop over; returns that connection with the lock held. While no
  // other thread can lead, such connections wait for the next thread that is free.
  Job lead_until_handed_on(std::unique_lock<std::mutex>& lock) {
    for (;;) {
      Job job = lead();
      lock.lock();
      if (pass_leadership(lock)) {
        return job;
      }
      try {
        queue_.push_back(std::move(job));
      } catch (const std::bad_alloc&) {
        log_("out of memory");
        end_connection(job.fd);
      }
      lock.unlock();
    }
  }

  // Leads the event loop until it comes to a connection that has to wait on the page.
  Job lead() {
    EventLoop& loop = loop_;
    for (;;) {
      while (loop.next_event < loop.event_count) {
        const std::uint64_t data =
            loop.events[static_cast<std::size_t>(loop.next_event++)].data.u64;
        if (data == kListenerEvent) {
          accept_ready(loop);
        } else {
          first_bytes_ready(loop, data);
        }
        if (loop.found) {
          Job job = std::move(*loop.found);
          loop.found.reset();
          return job;
        }
      }
      expire(loop);
      const int n =
          ::epoll_wait(loop.epoll_fd, loop.events.data(), kLoopEvents, next_timeout(loop));
      loop.event_count = std::max(n, 0);
      loop.next_event = 0;
    }
  }

  bool start_thread() {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
      return false;
    }
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, kWorkerStackSize);
    // A failure here must not unwind into the loop, which holds a connection already taken.
    std::unique_ptr<std::shared_ptr<Server>> self;
    try {
      self = std::make_unique<std::shared_ptr<Server>>(shared_from_this());
    } catch (const std::bad_alloc&) {
      pthread_attr_destroy(&attributes);
      return false;
    }
    pthread_t thread{};
    const bool started = pthread_create(&thread, &attributes, &Server::run_thread, self.get()) == 0;
    if (started) {
      (void)self.release();  // the thread owns it now
    }
    pthread_attr_destroy(&attributes);
    return started;
  }

  static void* run_thread(void* server) {
    const std::unique_ptr<std::shared_ptr<Server>> self(
        static_cast<std::shared_ptr<Server>*>(server));
    (*self)->run();
    return nullptr;
  }

  void serve(Job& job, WorkerBuffers& buffers) {
    std::expected<void, std::string> outcome;
    try {
      outcome = job.unfinished ? job.unfinished->finish()
                               : answer_request(job.fd, job.first_read, api_, ui_prefix_, buffers);
    } catch (const std::exception& e) {
      outcome = std::unexpected(std::string(e.what()));
    }
    if (!outcome) {
      log_(outcome.error());
    }
    job.unfinished.reset();
    end_connection(job.fd);
  }

  const int listener_;
  const std::string ui_prefix_;  // the UI folder followed by "/" (empty for the current folder)
  const ApiRoute api_;
  const OriginLogger log_;
  const std::chrono::milliseconds read_limit_;
  const std::size_t budget_;           // connections open at once
  std::atomic<std::size_t> open_{0};   // accepted and not yet closed
  std::atomic<bool> refusing_{false};  // set while a burst past the budget is being closed

  EventLoop loop_;  // touched only by the thread leading it

  std::mutex mutex_;
  std::condition_variable ready_;
  bool leading_ = false;   // a thread leads the loop
  std::deque<Job> queue_;  // connections found while no other thread could lead
  std::size_t idle_ = 0;   // threads waiting to be needed
};

}  // namespace

bool start_event_loop(int listener, int epoll_fd, std::string ui_prefix, ApiRoute api,
                      OriginLimits limits, OriginLogger log) {
  auto server = std::make_shared<Server>(listener, epoll_fd, std::move(ui_prefix), std::move(api),
                                         limits, std::move(log));
  return server->start();
}

}  // namespace tovisk::origin
