#include "origin/connection.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include "origin/request_head.h"

namespace tovisk::origin {
namespace {

std::string write_error(int error) {
  return error == EAGAIN || error == EWOULDBLOCK ? "write timed out" : errno_text(error);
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

void take_pending_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  const timespec now{};
  while (::sigtimedwait(&set, nullptr, &now) == SIGPIPE) {
  }
}

// Reads the rest of an announced body into the worker's small buffer and drops it, so the
// answer that follows is not cut off by a reset over unread bytes, and memory stays flat.
std::expected<void, std::string> discard_body(int fd, std::uint64_t already, std::uint64_t length,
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

}  // namespace

std::string errno_text(int error) {
  std::string text = std::system_category().message(error);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string read_error(int error) {
  return error == EAGAIN || error == EWOULDBLOCK ? "read timed out" : errno_text(error);
}

ssize_t read_some(int fd, char* buffer, std::size_t capacity, int flags) {
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, capacity, flags);
    if (n >= 0 || errno != EINTR) {
      return n;
    }
  }
}

void block_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

AnswerSink::AnswerSink(AnswerSink&& other) noexcept
    : fd_(other.fd_),
      blocking_(other.blocking_),
      nonblocking_(other.nonblocking_),
      rest_(std::move(other.rest_)),
      file_(std::move(other.file_)) {
  other.file_.fd = -1;
}

AnswerSink::~AnswerSink() {
  if (file_.fd >= 0) {
    ::close(file_.fd);
  }
}

std::expected<void, std::string> AnswerSink::send(iovec* pieces, int count, int flags) {
  if (blocking_) {
    return send_all(fd_, pieces, count, flags);
  }
  if (!rest_.empty()) {  // the socket is full already: the bytes queue up behind the rest
    append_pieces(rest_, pieces, count);
    return {};
  }
  return send_all(fd_, pieces, count, flags | MSG_DONTWAIT, &rest_);
}

std::expected<void, std::string> AnswerSink::send_file(OpenedFile& file, std::string_view name) {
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

std::expected<void, std::string> AnswerSink::finish() {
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

std::expected<void, std::string> AnswerSink::pump_file() {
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
                             " shrank while being sent: " + std::to_string(file_.offset) + " of " +
                             std::to_string(file_.size) + " bytes");
    }
  }
  ::close(std::exchange(file_.fd, -1));
  return {};
}

std::expected<void, std::string> SocketConnection::write_all(std::string_view bytes) {
  iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
  return sink_.send(&piece, 1);
}

std::expected<void, std::string> answer_request(int fd, std::string_view first_read,
                                                const ApiRoute& api, std::string_view ui_prefix,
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
    const ApiVerdict verdict = api.admit ? api.admit(request) : ApiVerdict::Forward;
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
    return api.handle(request, connection);
  }

  // A static request's body plays no part, but it is read all the same.
  if (auto drained = discard_body(fd, body_start.size(), head.content_length, buffers); !drained) {
    return drained;
  }
  return answer_static(head, sink, buffers.answer, ui_prefix);
}

}  // namespace tovisk::origin
