#include "origin/static_serving.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <cerrno>
#include <charconv>
#include <iterator>

#include "origin/connection.h"
#include "origin/http_exchange.h"
#include "origin/static_files.h"

namespace tovisk::origin {
namespace {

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

}  // namespace

std::expected<void, std::string> answer_static(const ParsedHead& head, AnswerSink& sink,
                                               AnswerBuffers& buffers, std::string_view ui_prefix) {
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
    buffers.path.assign(ui_prefix).append(*decision.file);
    open_regular(buffers.path, file);
    served_name = *decision.file;
  }
  if (!file.regular) {
    if (decision.if_missing == StaticDecision::IfMissing::NotFound) {
      return write_error_answer(connection, 404, "text/plain", "Not Found");
    }
    buffers.path.assign(ui_prefix).append("index.html");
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

}  // namespace tovisk::origin
