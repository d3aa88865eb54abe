#include "origin/origin_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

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

// Reads once; -1 with errno on failure. An interrupted read is repeated.
ssize_t read_some(int fd, char* buffer, std::size_t capacity) {
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, capacity, 0);
    if (n >= 0 || errno != EINTR) {
      return n;
    }
  }
}

// Sends every byte of the pieces, in order, or fails with the reason. `flags` are added to
// MSG_NOSIGNAL (MSG_MORE: more bytes follow at once, hold back a partial segment).
std::expected<void, std::string> send_all(int fd, iovec* pieces, int count, int flags = 0) {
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

// The connection back to the page as the gateway and the error answers see it. The socket's
// send time limit bounds every stall.
class SocketConnection final : public PageConnection {
 public:
  explicit SocketConnection(int fd) : fd_(fd) {}

  std::expected<void, std::string> write_all(std::string_view bytes) override {
    iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
    return send_all(fd_, &piece, 1);
  }

 private:
  int fd_;
};

// What a worker keeps between connections so that serving a request allocates little.
struct WorkerBuffers {
  std::unique_ptr<char[]> first_read = std::make_unique_for_overwrite<char[]>(kFirstReadLimit);
  std::unique_ptr<char[]> body_read = std::make_unique_for_overwrite<char[]>(kBodyReadSize);
  std::unique_ptr<char[]> small_file = std::make_unique_for_overwrite<char[]>(kSmallFileLimit);
  std::string path;
  std::string head;
};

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

// sendfile has no MSG_NOSIGNAL: a page that went away raises SIGPIPE, whose default action ends
// the process. Workers keep the signal blocked, so such a write only fails with EPIPE, and take
// back the signal it left pending on the thread.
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

void append_number(std::string& out, std::size_t value) {
  char digits[24];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
  out.append(digits, end);
}

// Everything the accept loop and the workers share. It lives as long as the process: the accept
// thread holds it and never ends.
class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(int listener, std::string ui_prefix, ApiRoute api, OriginLimits limits, OriginLogger log)
      : listener_(listener),
        ui_prefix_(std::move(ui_prefix)),
        api_(std::move(api)),
        log_(std::move(log)),
        read_limit_(to_timeval(limits.read)),
        write_limit_(to_timeval(limits.write)),
        budget_(limits.connections) {}

  void accept_loop() {
    // Set while connections are being turned away, so that a burst gives one log line.
    bool refusing = false;
    for (;;) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) {
        // Accept errors are not reported. When the process is out of descriptors or memory, a
        // short pause keeps the loop from spinning until some connection ends.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        continue;
      }
      // Over the budget the connection is closed before anything is read: holding it would
      // cost a descriptor and a thread, which is exactly what such a burst tries to use up.
      if (open_.load(std::memory_order_relaxed) >= budget_) {
        ::close(connection);
        if (!refusing) {
          refusing = true;
          log_("too many connections (" + std::to_string(budget_) +
               " open); new ones are closed until some end");
        }
        continue;
      }
      refusing = false;
      open_.fetch_add(1, std::memory_order_relaxed);
      hand_over(connection);
    }
  }

 private:
  // Gives the connection to an idle worker, or to a new one when every worker is busy, so every
  // open connection has a thread of its own.
  void hand_over(int connection) {
    std::unique_lock lock(mutex_);
    queue_.push_back(connection);
    if (idle_ >= queue_.size()) {
      lock.unlock();
      ready_.notify_one();
      return;
    }
    lock.unlock();
    // When no thread can be started, the connection waits for the next worker that is free.
    start_worker();
  }

  void start_worker() {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
      return;
    }
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, kWorkerStackSize);
    auto self = std::make_unique<std::shared_ptr<Server>>(shared_from_this());
    pthread_t thread{};
    if (pthread_create(&thread, &attributes, &Server::run_worker, self.get()) == 0) {
      (void)self.release();  // the worker owns it now
    }
    pthread_attr_destroy(&attributes);
  }

  static void* run_worker(void* server) {
    const std::unique_ptr<std::shared_ptr<Server>> self(
        static_cast<std::shared_ptr<Server>*>(server));
    (*self)->work();
    return nullptr;
  }

  void work() {
    block_sigpipe();
    WorkerBuffers buffers;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (queue_.empty()) {
        if (idle_ >= kMaxIdleWorkers) {
          return;
        }
        ++idle_;
        const bool has_work =
            ready_.wait_for(lock, kIdleWorkerLifetime, [this] { return !queue_.empty(); });
        --idle_;
        if (!has_work) {
          return;
        }
      }
      const int connection = queue_.front();
      queue_.pop_front();
      lock.unlock();
      serve(connection, buffers);
      lock.lock();
    }
  }

  void serve(int fd, WorkerBuffers& buffers) {
    std::expected<void, std::string> outcome;
    try {
      outcome = handle(fd, buffers);
    } catch (const std::exception& e) {
      outcome = std::unexpected(std::string(e.what()));
    }
    if (!outcome) {
      log_(outcome.error());
    }
    // Counted out before the close, so that whoever sees the connection end also finds its
    // place in the budget free again.
    open_.fetch_sub(1, std::memory_order_relaxed);
    ::close(fd);
  }

  std::expected<void, std::string> configure(int fd) const {
    const int on = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &read_limit_, sizeof read_limit_) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &write_limit_, sizeof write_limit_) != 0) {
      return std::unexpected(errno_text(errno));
    }
    return {};
  }

  // Reads one request and answers it. An error means the connection ends without an answer.
  std::expected<void, std::string> handle(int fd, WorkerBuffers& buffers) {
    if (auto configured = configure(fd); !configured) {
      return configured;
    }
    const ssize_t n = read_some(fd, buffers.first_read.get(), kFirstReadLimit);
    if (n < 0) {
      return std::unexpected(read_error(errno));
    }
    if (n == 0) {
      return {};  // the page went away before asking anything
    }
    const std::string_view first_read(buffers.first_read.get(), static_cast<std::size_t>(n));
    HeadResult parsed = parse_request_head(first_read);
    if (!parsed.head) {
      return std::unexpected(std::move(parsed.error));
    }
    const ParsedHead& head = *parsed.head;
    const std::string_view body_start = first_read.substr(head.body_offset);

    SocketConnection connection(fd);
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
    const bool is_head = head.method == "HEAD";
    if (!is_head && head.method != "GET") {
      return write_error_answer(connection, 405, "text/plain", "Method Not Allowed");
    }
    return serve_file(fd, connection, head.target, is_head, buffers);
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

  std::expected<void, std::string> serve_file(int fd, SocketConnection& connection,
                                              std::string_view target, bool is_head,
                                              WorkerBuffers& buffers) {
    const StaticDecision decision = resolve_static_path(target);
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
      return send_all(fd, pieces, is_head ? 1 : 2);
    }

    // A larger file goes from the page cache, its length as it was when it was opened. The head
    // is held back (MSG_MORE) until the first file bytes join it in one segment.
    make_head(file.size);
    iovec head_piece{answer_head.data(), answer_head.size()};
    if (is_head) {
      return send_all(fd, &head_piece, 1);
    }
    if (auto sent = send_all(fd, &head_piece, 1, MSG_MORE); !sent) {
      return sent;
    }
    return send_file(fd, file, served_name);
  }

  // Sends the file's first `file.size` bytes. A file that shrank since it was opened cannot
  // fill the length already announced: the connection ends there and the page sees a short body.
  static std::expected<void, std::string> send_file(int fd, const OpenedFile& file,
                                                    std::string_view name) {
    off_t offset = 0;
    const auto size = static_cast<off_t>(file.size);
    while (offset < size) {
      // A blocking socket: each call waits for room at most the send time limit, and returns
      // what it sent when the limit ends a stall part-way.
      const ssize_t n = ::sendfile(fd, file.fd, &offset, static_cast<std::size_t>(size - offset));
      if (n < 0) {
        const int error = errno;
        if (error == EINTR) {
          continue;
        }
        if (error == EPIPE) {
          take_pending_sigpipe();
        }
        return std::unexpected(write_error(error));
      }
      if (n == 0) {
        return std::unexpected(std::string(name) + " shrank while being sent: " +
                               std::to_string(offset) + " of " + std::to_string(size) + " bytes");
      }
    }
    return {};
  }

  const int listener_;
  const std::string ui_prefix_;  // the UI folder followed by "/" (empty for the current folder)
  const ApiRoute api_;
  const OriginLogger log_;
  const timeval read_limit_;
  const timeval write_limit_;
  const std::size_t budget_;            // connections open at once
  std::atomic<std::size_t> open_{0};  // accepted and not yet closed

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<int> queue_;  // accepted connections no worker has taken yet
  std::size_t idle_ = 0;   // workers waiting for a connection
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
    const std::uint64_t soft = ::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 &&
                                       descriptors.rlim_cur != RLIM_INFINITY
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
  auto server = std::make_shared<Server>(std::exchange(listener_, -1), std::move(ui_prefix),
                                         std::move(api), limits, std::move(log));
  std::thread([server] { server->accept_loop(); }).detach();
}

}  // namespace tovisk::origin
