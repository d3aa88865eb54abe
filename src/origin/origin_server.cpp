#include "origin/origin_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "util/log.h"

namespace tovisk::origin {
namespace {

// Further reads of a request body take at most this many bytes at a time.
constexpr std::size_t kBodyReadSize = 8192;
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
// Files up to this size are read into the worker's small buffer and go out with the head in one
// send; larger ones go from the page cache with sendfile, so no connection holds a copy.
constexpr std::size_t kSmallFileLimit = 16384;

std::string errno_text(int error) {
  std::string text = std::system_category().message(error);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// A socket time limit shows up as EAGAIN on a blocking socket.
std::string read_error(int error) {
  return error == EAGAIN || error == EWOULDBLOCK ? "read timed out" : errno_text(error);
}

std::string write_error(int error) {
  return error == EAGAIN || error == EWOULDBLOCK ? "write timed out" : errno_text(error);
}

timeval to_timeval(std::chrono::milliseconds limit) {
  // A zero timeval would switch the limit off; the shortest limit is one millisecond.
  const auto ms = std::max<std::chrono::milliseconds::rep>(limit.count(), 1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return tv;
}

// Reads once; -1 with errno on failure. An interrupted read is repeated. `flags` as for recv
// (MSG_DONTWAIT: the event loop never waits).
ssize_t read_some(int fd, char* buffer, std::size_t capacity, int flags = 0) {
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, capacity, flags);
    if (n >= 0 || errno != EINTR) {
      return n;
    }
  }
}

// Appends the pieces, in order, to `out`.
void append_pieces(std::string& out, const iovec* pieces, int count) {
  for (; count > 0; ++pieces, --count) {
    out.append(static_cast<const char*>(pieces->iov_base), pieces->iov_len);
  }
}

// Sends every byte of the pieces, in order, or fails with the reason. `flags` are added to
// MSG_NOSIGNAL (MSG_MORE: more bytes follow at once, hold back a partial segment). With `rest`,
// the socket is non-blocking: what it does not take at once is appended to `rest` instead of
// waited for. Without it, a socket that stays full past its send time limit is an error.
std::expected<void, std::string> send_all(int fd, iovec* pieces, int count, int flags = 0,
                                          std::string* rest = nullptr) {
  while (count > 0) {
    if (pieces->iov_len == 0) {
      ++pieces;
      --count;
      continue;
    }
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | flags);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (rest != nullptr && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        append_pieces(*rest, pieces, count);
        return {};
      }
      return std::unexpected(write_error(errno));
    }
    auto sent = static_cast<std::size_t>(n);
    while (count > 0 && sent >= pieces->iov_len) {
      sent -= pieces->iov_len;
      ++pieces;
      --count;
    }
    if (count > 0) {
      pieces->iov_base = static_cast<char*>(pieces->iov_base) + sent;
      pieces->iov_len -= sent;
    }
  }
  return {};
}

// sendfile has no MSG_NOSIGNAL: a page that went away raises SIGPIPE, whose default action ends
// the process. Every thread that sends keeps the signal blocked, so such a write only fails with
// EPIPE, and takes back the signal it left pending on the thread.
void block_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void take_pending_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  const timespec now{};
  while (::sigtimedwait(&set, nullptr, &now) == SIGPIPE) {
  }
}

// A file of the UI folder opened for serving.
struct OpenedFile {
  int fd = -1;
  bool regular = false;  // the path names an existing regular file (even when it cannot be opened)
  int open_error = 0;    // why an existing regular file could not be opened
  std::size_t size = 0;

  OpenedFile() = default;
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  ~OpenedFile() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

// Where an answer goes. A worker's socket blocks, each wait bounded by the send time limit. An
// event loop's socket never blocks: whatever it does not take at once (the rest of the bytes, the
// rest of the file) is kept here, and a worker finishes the answer.
class AnswerSink {
 public:
  AnswerSink(int fd, bool blocking) : fd_(fd), blocking_(blocking) {}
  // An unfinished answer moves from the loop's stack to the worker's job.
  AnswerSink(AnswerSink&& other) noexcept
      : fd_(other.fd_),
        blocking_(other.blocking_),
        nonblocking_(other.nonblocking_),
        rest_(std::move(other.rest_)),
        file_(std::move(other.file_)) {
    other.file_.fd = -1;
  }
  AnswerSink(const AnswerSink&) = delete;
  AnswerSink& operator=(const AnswerSink&) = delete;
  AnswerSink& operator=(AnswerSink&&) = delete;
  ~AnswerSink() {
    if (file_.fd >= 0) {
      ::close(file_.fd);
    }
  }

  std::expected<void, std::string> send(iovec* pieces, int count, int flags = 0) {
    if (blocking_) {
      return send_all(fd_, pieces, count, flags);
    }
    if (!rest_.empty()) {  // the socket is full already: the bytes queue up behind the rest
      append_pieces(rest_, pieces, count);
      return {};
    }
    return send_all(fd_, pieces, count, flags | MSG_DONTWAIT, &rest_);
  }

  // Sends the file's first `file.size` bytes after everything sent so far, and takes the file
  // over. A file that shrank since it was opened cannot fill the length already announced: the
  // connection ends there and the page sees a short body.
  std::expected<void, std::string> send_file(OpenedFile& file, std::string_view name) {
    file_.fd = std::exchange(file.fd, -1);
    file_.name.assign(name);
    file_.offset = 0;
    file_.size = static_cast<off_t>(file.size);
    // sendfile has no flag for not waiting: the loop's socket stays blocking for everything
    // else.
    if (!blocking_) {
      if (::fcntl(fd_, F_SETFL, O_NONBLOCK) != 0) {  // an accepted socket has no other flags
        return std::unexpected(errno_text(errno));
      }
      nonblocking_ = true;
    }
    if (!rest_.empty()) {
      return {};  // the loop's socket is full: it all waits for a worker
    }
    return pump_file();
  }

  // Some of the answer is still to be sent.
  [[nodiscard]] bool unfinished() const { return !rest_.empty() || file_.fd >= 0; }

  // Sends what the event loop kept, on the worker's blocking socket.
  std::expected<void, std::string> finish() {
    if (nonblocking_ && ::fcntl(fd_, F_SETFL, 0) != 0) {
      return std::unexpected(errno_text(errno));
    }
    blocking_ = true;
    iovec piece{rest_.data(), rest_.size()};
    if (auto sent = send_all(fd_, &piece, 1, file_.fd >= 0 ? MSG_MORE : 0); !sent) {
      return sent;
    }
    rest_.clear();
    return file_.fd >= 0 ? pump_file() : std::expected<void, std::string>{};
  }

 private:
  // Sends the file from its offset on. A blocking socket waits for room (each call at most the
  // send time limit, returning what it sent when the limit ends a stall part-way); a non-blocking
  // one keeps the file where the socket filled up.
  std::expected<void, std::string> pump_file() {
    while (file_.offset < file_.size) {
      const ssize_t n = ::sendfile(fd_, file_.fd, &file_.offset,
                                   static_cast<std::size_t>(file_.size - file_.offset));
      if (n < 0) {
        const int error = errno;
        if (error == EINTR) {
          continue;
        }
        if (!blocking_ && (error == EAGAIN || error == EWOULDBLOCK)) {
          return {};
        }
        if (error == EPIPE) {
          take_pending_sigpipe();
        }
        return std::unexpected(write_error(error));
      }
      if (n == 0) {
        return std::unexpected(file_.name +
                               " shrank while being sent: " + std::to_string(file_.offset) +
                               " of " + std::to_string(file_.size) + " bytes");
      }
    }
    ::close(std::exchange(file_.fd, -1));
    return {};
  }

  int fd_;
  bool blocking_;
  bool nonblocking_ = false;  // the loop set O_NONBLOCK on the socket for sendfile
  std::string rest_;          // bytes the non-blocking socket did not take, in order
  struct {
    int fd = -1;  // while some of the file is still to be sent
    std::string name;
    off_t offset = 0;
    off_t size = 0;
  } file_;
};

// The connection back to the page as the gateway and the error answers see it.
class SocketConnection final : public PageConnection {
 public:
  explicit SocketConnection(AnswerSink& sink) : sink_(sink) {}

  std::expected<void, std::string> write_all(std::string_view bytes) override {
    iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
    return sink_.send(&piece, 1);
  }

 private:
  AnswerSink& sink_;
};

// What a thread keeps between connections so that serving a request allocates little.
struct AnswerBuffers {
  std::unique_ptr<char[]> small_file = std::make_unique_for_overwrite<char[]>(kSmallFileLimit);
  std::string path;
  std::string head;
};

// Opens the path when it names a regular file. Opening first and asking the open file saves a
// separate look-up; only when opening fails does a plain stat tell "missing" from "unreadable".
// O_NONBLOCK keeps a named pipe in the folder from blocking the open.
void open_regular(const std::string& path, OpenedFile& file) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int error = errno;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      file.regular = true;
      file.open_error = error;
    }
    return;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return;
  }
  file.fd = fd;
  file.regular = true;
  file.size = static_cast<std::size_t>(info.st_size);
}

// Reads the whole of a small file; returns the number of bytes read (fewer than its size when it
// shrank).
std::expected<std::size_t, std::string> read_whole(const OpenedFile& file, char* buffer) {
  std::size_t filled = 0;
  while (filled < file.size) {
    const ssize_t n = ::read(file.fd, buffer + filled, file.size - filled);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(errno_text(errno));
    }
    if (n == 0) {
      break;
    }
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

void append_number(std::string& out, std::size_t value) {
  char digits[24];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
  out.append(digits, end);
}

// What a worker keeps between connections.
struct WorkerBuffers {
  std::unique_ptr<char[]> body_read = std::make_unique_for_overwrite<char[]>(kBodyReadSize);
  AnswerBuffers answer;
};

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

// The epoll data that marks the listener; a connection's data is its serial and descriptor.
constexpr std::uint64_t kListenerEvent = ~std::uint64_t{0};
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
      outcome = answer_static(head, sink, loop.buffers);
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
  // connection is that connection's worker elsewhere in this file.)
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
      outcome = job.unfinished ? job.unfinished->finish() : handle(job.fd, job.first_read, buffers);
    } catch (const std::exception& e) {
      outcome = std::unexpected(std::string(e.what()));
    }
    if (!outcome) {
      log_(outcome.error());
    }
    job.unfinished.reset();
    end_connection(job.fd);
  }

  // Answers the request whose first read a loop handed over. An error means the connection
  // ends without an answer.
  std::expected<void, std::string> handle(int fd, std::string_view first_read,
                                          WorkerBuffers& buffers) {
    HeadResult parsed = parse_request_head(first_read);
    if (!parsed.head) {
      return std::unexpected(std::move(parsed.error));
    }
    const ParsedHead& head = *parsed.head;
    const std::string_view body_start = first_read.substr(head.body_offset);

    AnswerSink sink(fd, true);
    SocketConnection connection(sink);
    if (head.target.starts_with("/_api")) {
      PageRequest request;
      request.method = head.method;
      request.target = head.target;
      request.headers.reserve(head.headers.size());
      for (const auto& [name, value] : head.headers) {
        request.headers.emplace_back(name, value);
      }
      // The gate is checked on the head: a request that will not be forwarded never has its
      // body held, whatever length it announces.
      const ApiVerdict verdict = api_.admit ? api_.admit(request) : ApiVerdict::Forward;
      if (verdict != ApiVerdict::Forward) {
        if (auto drained = discard_body(fd, body_start.size(), head.content_length, buffers);
            !drained) {
          return drained;
        }
        return verdict == ApiVerdict::Forbidden
                   ? write_error_answer(connection, 403, "text/plain", "Forbidden")
                   : write_error_answer(connection, 400, "text/plain", "Bad Request");
      }
      request.body = body_start;
      while (request.body.size() < head.content_length) {
        const ssize_t more = read_some(fd, buffers.body_read.get(), kBodyReadSize);
        if (more < 0) {
          return std::unexpected(read_error(errno));
        }
        if (more == 0) {
          break;
        }
        request.body.append(buffers.body_read.get(), static_cast<std::size_t>(more));
      }
      return api_.handle(request, connection);
    }

    // A static request's body plays no part, but it is read all the same.
    if (auto drained = discard_body(fd, body_start.size(), head.content_length, buffers);
        !drained) {
      return drained;
    }
    return answer_static(head, sink, buffers.answer);
  }

  // Reads the rest of an announced body into the worker's small buffer and drops it, so the
  // answer that follows is not cut off by a reset over unread bytes, and memory stays flat.
  static std::expected<void, std::string> discard_body(int fd, std::uint64_t already,
                                                       std::uint64_t length,
                                                       WorkerBuffers& buffers) {
    std::uint64_t body_size = already;
    while (body_size < length) {
      const ssize_t more = read_some(fd, buffers.body_read.get(), kBodyReadSize);
      if (more < 0) {
        return std::unexpected(read_error(errno));
      }
      if (more == 0) {
        break;
      }
      body_size += static_cast<std::uint64_t>(more);
    }
    return {};
  }

  // The answer to a static request whose body has been read.
  std::expected<void, std::string> answer_static(const ParsedHead& head, AnswerSink& sink,
                                                 AnswerBuffers& buffers) {
    SocketConnection connection(sink);
    const bool is_head = head.method == "HEAD";
    if (!is_head && head.method != "GET") {
      return write_error_answer(connection, 405, "text/plain", "Method Not Allowed");
    }
    const StaticDecision decision = resolve_static_path(head.target);
    if (decision.outcome == StaticDecision::Outcome::BadRequest) {
      return write_error_answer(connection, 400, "text/plain", "Bad Request");
    }

    OpenedFile file;
    std::string_view served_name;
    if (decision.file) {
      buffers.path.assign(ui_prefix_).append(*decision.file);
      open_regular(buffers.path, file);
      served_name = *decision.file;
    }
    if (!file.regular) {
      if (decision.if_missing == StaticDecision::IfMissing::NotFound) {
        return write_error_answer(connection, 404, "text/plain", "Not Found");
      }
      buffers.path.assign(ui_prefix_).append("index.html");
      open_regular(buffers.path, file);
      served_name = "index.html";
      if (!file.regular) {
        return write_error_answer(connection, 503, "text/plain; charset=utf-8", "UI missing");
      }
    }
    if (file.fd < 0) {
      return std::unexpected(errno_text(file.open_error));
    }

    std::string& answer_head = buffers.head;
    const auto make_head = [&](std::size_t length) {
      answer_head.assign("HTTP/1.1 200 OK\r\nContent-Type: ");
      answer_head.append(content_type_for(served_name));
      answer_head.append("\r\nContent-Length: ");
      append_number(answer_head, length);
      answer_head.append("\r\nContent-Security-Policy: ");
      answer_head.append(kContentSecurityPolicy);
      answer_head.append("\r\nConnection: close\r\n\r\n");
    };

    // A small file is read whole, so its length is the number of bytes actually read.
    if (file.size <= kSmallFileLimit) {
      char* contents = buffers.small_file.get();
      const auto size = read_whole(file, contents);
      if (!size) {
        return std::unexpected(size.error());
      }
      make_head(*size);
      iovec pieces[2] = {{answer_head.data(), answer_head.size()}, {contents, *size}};
      return sink.send(pieces, is_head ? 1 : 2);
    }

    // A larger file goes from the page cache, its length as it was when it was opened. The head
    // is held back (MSG_MORE) until the first file bytes join it in one segment.
    make_head(file.size);
    iovec head_piece{answer_head.data(), answer_head.size()};
    if (is_head) {
      return sink.send(&head_piece, 1);
    }
    if (auto sent = sink.send(&head_piece, 1, MSG_MORE); !sent) {
      return sent;
    }
    return sink.send_file(file, served_name);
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

std::size_t connection_budget(std::uint64_t descriptor_limit) {
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(descriptor_limit / 4, 1, kMaxConnections));
}

std::expected<OriginServer, std::string> OriginServer::bind() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return std::unexpected("cannot create a socket: " + errno_text(errno));
  }
  const auto fail = [fd](std::string_view what) {
    const std::string text = std::string(what) + errno_text(errno);
    ::close(fd);
    return std::unexpected(text);
  };
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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

OriginServer::OriginServer(OriginServer&& other) noexcept
    : listener_(std::exchange(other.listener_, -1)), port_(other.port_) {}

OriginServer& OriginServer::operator=(OriginServer&& other) noexcept {
  if (this != &other) {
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
    const std::uint64_t soft =
        ::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY
            ? descriptors.rlim_cur
            : kMaxConnections * 4;
    limits.connections = connection_budget(soft);
  }
  if (!log) {
    log = [](std::string_view error) { log_line("origin", error); };
  }
  std::string ui_prefix = ui_dir.string();
  if (!ui_prefix.empty() && ui_prefix.back() != '/') {
    ui_prefix.push_back('/');
  }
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
  if (flags < 0 || ::fcntl(listener, F_SETFL, flags | O_NONBLOCK) != 0 || epoll_fd < 0 ||
      ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listener, &event) != 0) {
    log("cannot start: " + errno_text(errno));
    if (epoll_fd >= 0) {
      ::close(epoll_fd);
    }
    ::close(listener);
    return;
  }
  auto server = std::make_shared<Server>(listener, epoll_fd, std::move(ui_prefix), std::move(api),
                                         limits, log);
  if (!server->start()) {
    log("cannot start: no thread for the event loop");
  }
}

}  // namespace tovisk::origin
