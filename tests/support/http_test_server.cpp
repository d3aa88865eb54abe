/*
 * Runs a loopback HTTP/1.1 server in which an acceptor thread polls the listener together with an
 * eventfd and starts one worker thread per accepted connection. Each worker reads a request head,
 * claims the next queued Reply (otherwise the handler's, otherwise a 404), reads or skips the
 * body, records the request and then runs the reply's steps in order. Queued replies, the handler,
 * recorded requests, counters and the stopping flag all sit under one mutex, and one condition
 * variable wakes test waits, pauses and signal waits. stop() sets the flag and writes the eventfd
 * so every poll returns, then joins the acceptor before the workers.
 */
#include "support/http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace tovisk::test {
namespace {

// Lowers only ASCII letters, so header names compare the same whatever the locale.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A size mismatch returns false before any character is compared; "content-length" matches
// "Content-Length".
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

// Strips only spaces and tabs, the whitespace allowed around a header value.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Used by status() and chunked_head() so they do not add a second framing or Connection header
// next to one the caller gave.
bool has_header(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& header) { return iequals(header.first, name); });
}

// Ends without the blank line so callers can still append headers; head_text(200, "OK", {{"A",
// "b"}}) gives "HTTP/1.1 200 OK\r\nA: b\r\nA" minus the last letter, that is "HTTP/1.1 200
// OK\r\nA: b\r\n".
std::string head_text(int code, std::string_view reason, const HeaderList& headers) {
  std::string text = "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) + "\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  return text;
}

// Reads errno when it throws, so it must be called straight after the failing system call.
[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

// Returns the first match in received order; nullopt keeps an absent header apart from one with an
// empty value.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) values.push_back(value);
  }
  return values;
}

Reply Reply::raw(std::string bytes) {
  Reply reply;
  reply.send(std::move(bytes));
  return reply;
}

// With no headers and no body, status(204, "No Content") yields the status line, "Content-Length:
// 0", "Connection: close" and the blank line.
Reply Reply::status(int code, std::string_view reason, const HeaderList& headers,
                    std::string_view body) {
  std::string text = head_text(code, reason, headers);
  if (!has_header(headers, "Content-Length") && !has_header(headers, "Transfer-Encoding")) {
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  // A keep_alive() reply still gets this header unless its own headers name Connection.
  if (!has_header(headers, "Connection")) text += "Connection: close\r\n";
  text += "\r\n";
  text += body;
  return raw(std::move(text));
}

// Adds no Content-Length; the body follows as later send(chunk(...)) steps.
Reply Reply::chunked_head(int code, std::string_view reason, const HeaderList& headers) {
  std::string text = head_text(code, reason, headers);
  text += "Transfer-Encoding: chunked\r\n";
  if (!has_header(headers, "Connection")) text += "Connection: close\r\n";
  text += "\r\n";
  return raw(std::move(text));
}

// Only a Stall step, and read_body_ stays true, so the request body is still read before stalling.
Reply Reply::silence() {
  Reply reply;
  reply.stall();
  return reply;
}

// Steps are kept in call order and run_reply executes them in that order; each builder returns
// *this for chaining.
Reply& Reply::send(std::string bytes) {
  steps_.emplace_back(Send{std::move(bytes)});
  return *this;
}

Reply& Reply::pause(std::chrono::milliseconds duration) {
  steps_.emplace_back(Pause{duration});
  return *this;
}

Reply& Reply::wait_for_signal() {
  steps_.emplace_back(WaitForSignal{});
  return *this;
}

Reply& Reply::stall() {
  steps_.emplace_back(Stall{});
  return *this;
}

Reply& Reply::close() {
  steps_.emplace_back(Close{});
  return *this;
}

Reply& Reply::reset() {
  steps_.emplace_back(Reset{});
  return *this;
}

// Consulted once in serve, before the body read; the unread body bytes stay queued on the socket.
Reply& Reply::skip_request_body() {
  read_body_ = false;
  return *this;
}

Reply& Reply::keep_alive() {
  keep_alive_ = true;
  return *this;
}

// The size is lowercase hex without leading zeros: "hello" gives "5\r\nhello\r\n". Empty data
// gives the same bytes as last_chunk().
std::string chunk(std::string_view data) {
  char size[32];
  const int length = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  // length excludes the terminating NUL, so copying exactly length bytes leaves it out.
  std::string text(size, static_cast<std::size_t>(length));
  text += data;
  text += "\r\n";
  return text;
}

// A zero-size chunk followed by an empty trailer section.
std::string last_chunk() { return "0\r\n\r\n"; }

// One accepted connection: its socket, the bytes read but not yet consumed, and the stop signal
// every blocking wait also watches.
struct HttpTestServer::Connection {
  // Non-blocking (accept4 uses SOCK_NONBLOCK), so recv and send report EAGAIN instead of blocking.
  int fd;
  int wake_fd;
  // Bytes read past the last consumed part, such as the start of a pipelined next request.
  std::string buffer;

  // Waits for the socket (or the stop signal); false when the server stops or the wait fails.
  bool wait(short events) const {
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    for (;;) {
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      // The stop signal wins even when the socket is ready too; an error or hangup on the socket
      // still returns true, and the following recv or send reports it.
      if (ready < 0 || (fds[1].revents & POLLIN)) return false;
      return true;
    }
  }

  // Appends whatever arrives next; false on end of stream, error or stop.
  bool fill() {
    for (;;) {
      if (!wait(POLLIN)) return false;
      char data[16384];
      const ssize_t got = ::recv(fd, data, sizeof data, 0);
      if (got > 0) {
        buffer.append(data, static_cast<std::size_t>(got));
        return true;
      }
      // EAGAIN can follow a readiness report, so the loop polls again; zero bytes means end of
      // stream.
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      return false;
    }
  }

  // Returns the text before the delimiter, drops the delimiter and keeps the rest in the buffer.
  std::optional<std::string> take_until(std::string_view delimiter) {
    std::size_t searched = 0;
    for (;;) {
      const std::size_t at = buffer.find(delimiter, searched);
      if (at != std::string::npos) {
        std::string text = buffer.substr(0, at);
        buffer.erase(0, at + delimiter.size());
        return text;
      }
      // Resumes where a delimiter split across reads could still complete: with 10 buffered bytes
      // and "\r\n\r\n", the next search starts at 7, covering the last three old bytes.
      searched = buffer.size() >= delimiter.size() ? buffer.size() - delimiter.size() + 1 : 0;
      if (!fill()) return std::nullopt;
    }
  }

  // Returns nullopt when the stream ends first, leaving the partial data in the buffer.
  std::optional<std::string> take(std::size_t count) {
    while (buffer.size() < count) {
      if (!fill()) return std::nullopt;
    }
    std::string text = buffer.substr(0, count);
    buffer.erase(0, count);
    return text;
  }

  // Reads a chunked body, dropping the framing and any trailers.
  bool take_chunked(std::string& body) {
    for (;;) {
      const std::optional<std::string> size_line = take_until("\r\n");
      if (!size_line) return false;
      std::size_t size = 0;
      try {
        // Chunk extensions after ';' are dropped and the rest read as hex: "1a;x=y" gives 26. No
        // digits throws, which counts as a failed body.
        size = std::stoull(size_line->substr(0, size_line->find(';')), nullptr, 16);
      } catch (const std::exception&) {
        return false;
      }
      // A zero-size chunk ends the body; trailer lines are read and discarded up to the empty
      // line.
      if (size == 0) {
        for (;;) {
          const std::optional<std::string> trailer = take_until("\r\n");
          if (!trailer) return false;
          if (trailer->empty()) return true;
        }
      }
      // Takes the data plus its closing CRLF but appends only size bytes; the two framing bytes
      // are not checked.
      const std::optional<std::string> data = take(size + 2);
      if (!data) return false;
      body.append(*data, 0, size);
    }
  }

  // Loops over partial sends; MSG_NOSIGNAL turns a write to a closed peer into an error return
  // instead of a SIGPIPE that would end the test process.
  bool send_all(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(sent));
        continue;
      }
      if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (!wait(POLLOUT)) return false;
        continue;
      }
      return false;
    }
    return true;
  }
};

namespace {

// The head arrives without its final blank line. The request line is split at the first and last
// space, so "GET /a b HTTP/1.1" gives target "/a b"; fewer than two spaces returns nullopt and
// ends the connection.
std::optional<RecordedRequest> parse_head(std::string_view head) {
  RecordedRequest request;
  std::size_t line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const std::size_t first = request_line.find(' ');
  const std::size_t last = request_line.rfind(' ');
  if (first == std::string_view::npos || last == first) return std::nullopt;
  request.method = std::string(request_line.substr(0, first));
  request.target = std::string(request_line.substr(first + 1, last - first - 1));
  request.version = std::string(request_line.substr(last + 1));

  // The last line has no CRLF, so line_end is npos and substr reads to the end. Lines without a
  // colon are skipped; names keep their case and values are trimmed.
  while (line_end != std::string_view::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, line_end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(trim(line.substr(colon + 1))));
  }
  return request;
}

}  // namespace

// Port 0 lets the kernel pick a free port, read back with getsockname; any failing call throws
// std::system_error.
HttpTestServer::HttpTestServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    fail("bind");
  }
  if (::listen(listen_fd_, 64) != 0) fail("listen");
  socklen_t length = sizeof address;
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fail("getsockname");
  }
  port_ = ntohs(address.sin_port);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) fail("eventfd");
  // Started last, once listen_fd_ and wake_fd_ are set, because accept_loop reads both.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpTestServer::~HttpTestServer() { stop(); }

std::string HttpTestServer::url(std::string_view target) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
}

// First in, first out; the next connection to finish reading a head claims it, whichever
// connection that is.
void HttpTestServer::enqueue(Reply reply) {
  std::lock_guard lock(mutex_);
  replies_.push_back(std::move(reply));
}

// handler_reply copies the handler under the lock, so replacing it does not affect a call already
// running.
void HttpTestServer::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

// Each WaitForSignal step consumes one count, so a signal sent before the step is reached is not
// lost.
void HttpTestServer::signal() {
  std::lock_guard lock(mutex_);
  ++signals_;
  changed_.notify_all();
}

// Returns a copy, so the caller can inspect it while workers keep recording.
std::vector<RecordedRequest> HttpTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// changed_ is shared by every wait; the predicate is rechecked, so unrelated notifications do not
// end it early.
bool HttpTestServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

std::size_t HttpTestServer::connections_accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

bool HttpTestServer::wait_for_closed_connections(std::size_t count,
                                                 std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return closed_ >= count; });
}

bool HttpTestServer::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void HttpTestServer::stop() {
  {
    std::lock_guard lock(mutex_);
    // A second call returns here once listen_fd_ is -1, so the destructor after an explicit stop()
    // does nothing.
    if (stopping_ && listen_fd_ < 0) return;
    stopping_ = true;
    changed_.notify_all();
  }
  const std::uint64_t one = 1;
  // The eventfd counter is never read back, so it stays readable and every current and later poll
  // on it returns at once.
  [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
  // The acceptor is joined before workers_ is swapped out, so no worker can be added after the
  // swap.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (std::thread& worker : workers) worker.join();
  ::close(listen_fd_);
  ::close(wake_fd_);
  listen_fd_ = -1;
  wake_fd_ = -1;
}

void HttpTestServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (fds[1].revents & POLLIN)) return;
    // A failed accept, for example a peer that left before being accepted, is skipped and the loop
    // polls again.
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // Connections are numbered from 0 in accept order; the number ends up in
    // RecordedRequest::connection.
    const std::size_t index = accepted_++;
    workers_.emplace_back([this, fd, index] { serve(fd, index); });
  }
}

// Calls the handler outside the lock, so a handler may call enqueue, signal or requests without
// deadlocking.
Reply HttpTestServer::handler_reply(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  if (!handler) return Reply::status(404, "No Reply Scripted");
  try {
    return handler(request);
  } catch (const std::exception&) {
    // A failing handler must not take the whole test process down with it.
    return Reply::status(500, "Handler Failed");
  }
}

void HttpTestServer::record(RecordedRequest request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
  changed_.notify_all();
}

void HttpTestServer::connection_closed() {
  std::lock_guard lock(mutex_);
  ++closed_;
  changed_.notify_all();
}

void HttpTestServer::serve(int fd, std::size_t index) {
  Connection connection{fd, wake_fd_, {}};
  for (;;) {
    // A failed read or an unparseable head ends the connection without recording anything.
    std::optional<std::string> head = connection.take_until("\r\n\r\n");
    if (!head) break;
    std::optional<RecordedRequest> request = parse_head(*head);
    if (!request) break;
    request->connection = index;

    // A queued reply is claimed as soon as the head is in, because it may say not to read the
    // body at all (a server that never reads an upload).
    std::optional<Reply> reply;
    {
      std::lock_guard lock(mutex_);
      if (!replies_.empty()) {
        reply = std::move(replies_.front());
        replies_.pop_front();
      }
    }
    if (!reply || reply->reads_body()) {
      const std::optional<std::string> length = request->header("Content-Length");
      const std::optional<std::string> encoding = request->header("Transfer-Encoding");
      // Chunked framing takes precedence over Content-Length; with neither, the body stays empty.
      if (encoding && iequals(*encoding, "chunked")) {
        if (!connection.take_chunked(request->body)) break;
      } else if (length) {
        std::size_t size = 0;
        try {
          size = std::stoull(*length);
        } catch (const std::exception&) {
          break;
        }
        std::optional<std::string> body = connection.take(size);
        if (!body) break;
        request->body = std::move(*body);
      }
    } else {
      request->body_read = false;
    }
    // The handler runs only without a queued reply and sees the request with its body already
    // read.
    if (!reply) reply = handler_reply(*request);
    // Recorded before the reply runs, so wait_for_requests can return while the reply is paused,
    // waiting or stalled.
    record(*request);

    // Serving stops after a step closed the connection, after a reply without keep_alive, or once
    // the server is stopping.
    if (!run_reply(connection, *reply) || !reply->keeps_alive() || stopping()) break;
  }
  ::close(fd);
  // Counted after the socket is closed, so wait_for_closed_connections sees connections that have
  // really ended.
  connection_closed();
}

// Runs the steps of a reply; false when the connection has been closed by a step or must end.
bool HttpTestServer::run_reply(Connection& connection, const Reply& reply) {
  for (const Reply::Step& step : reply.steps()) {
    if (const auto* send = std::get_if<Reply::Send>(&step)) {
      if (!connection.send_all(send->bytes)) return false;
    } else if (const auto* pause = std::get_if<Reply::Pause>(&step)) {
      std::unique_lock lock(mutex_);
      // A pause ends early, and ends the connection, when the server stops.
      if (changed_.wait_for(lock, pause->duration, [&] { return stopping_; })) return false;
    } else if (std::holds_alternative<Reply::WaitForSignal>(step)) {
      std::unique_lock lock(mutex_);
      // Consumes one counted signal; a stop releases the step without consuming one.
      changed_.wait(lock, [&] { return stopping_ || signals_ > 0; });
      if (stopping_) return false;
      --signals_;
    } else if (std::holds_alternative<Reply::Stall>(step)) {
      // POLLRDHUP reports the peer's close even while unread request bytes are queued, so a
      // stalled connection neither reads nor spins.
      connection.wait(POLLRDHUP);
      return false;
    } else if (std::holds_alternative<Reply::Close>(step)) {
      ::shutdown(connection.fd, SHUT_RDWR);
      return false;
    } else if (std::holds_alternative<Reply::Reset>(step)) {
      // Linger with a zero timeout makes the close in serve send a reset instead of an orderly
      // end.
      const linger abortive{1, 0};
      ::setsockopt(connection.fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
      return false;
    }
  }
  if (reply.keeps_alive()) return true;
  // A graceful end: stop sending, then wait for the client to close, so that a request byte the
  // server did not read cannot turn the close into a reset that destroys the answer in flight.
  ::shutdown(connection.fd, SHUT_WR);
  while (connection.fill()) connection.buffer.clear();
  return false;
}

}  // namespace tovisk::test
