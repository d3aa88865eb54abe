// A small scripted HTTP/1.1 server on 127.0.0.1 for tests. It listens on an ephemeral port,
// answers each request with the next scripted reply (or a handler's reply) and records every
// request it receives. Replies are sequences of raw steps, so a test can send malformed or
// partial answers, pause, wait for a signal from the test, stall, or drop the connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace tovisk::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;
  std::string version;         // "HTTP/1.1"
  HeaderList headers;          // in the order received, names as sent
  std::string body;            // de-chunked when sent in chunks
  bool body_read = true;       // false when the reply was scripted to leave the body unread
  std::size_t connection = 0;  // 0-based index of the connection it arrived on

  // The first value of a header, the name compared without regard to ASCII case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // Every value of a header, in order.
  [[nodiscard]] std::vector<std::string> header_values(std::string_view name) const;
};

// What the server does with one request: a list of steps run in order. Without an explicit end
// step the connection is closed after the last step (or, with keep_alive(), the next request on
// the same connection is read).
class Reply {
 public:
  struct Send {
    std::string bytes;
  };
  struct Pause {
    std::chrono::milliseconds duration;
  };
  struct WaitForSignal {};
  struct Stall {};  // hold the connection open, reading nothing, until the peer or the server ends
  struct Close {};
  struct Reset {};  // abortive close: the peer sees a connection reset
  using Step = std::variant<Send, Pause, WaitForSignal, Stall, Close, Reset>;

  // These exact bytes, then close.
  static Reply raw(std::string bytes);
  // A complete answer. Content-Length (unless the headers already frame the body) and
  // "Connection: close" (unless a Connection header is given) are added after the given headers.
  static Reply status(int code, std::string_view reason, const HeaderList& headers = {},
                      std::string_view body = {});
  // A head announcing a chunked body; follow it with send(chunk(...)) steps and last_chunk().
  static Reply chunked_head(int code, std::string_view reason, const HeaderList& headers = {});
  // Reads the request, then never answers.
  static Reply silence();

  Reply& send(std::string bytes);
  Reply& pause(std::chrono::milliseconds duration);
  Reply& wait_for_signal();  // continues after HttpTestServer::signal()
  Reply& stall();
  Reply& close();
  Reply& reset();
  Reply& skip_request_body();  // record the head and leave the body unread
  Reply& keep_alive();         // read the next request on this connection afterwards

  [[nodiscard]] const std::vector<Step>& steps() const { return steps_; }
  [[nodiscard]] bool reads_body() const { return read_body_; }
  [[nodiscard]] bool keeps_alive() const { return keep_alive_; }

 private:
  std::vector<Step> steps_;
  bool read_body_ = true;
  bool keep_alive_ = false;
};

// The framing of one chunk and of the end of a chunked body.
std::string chunk(std::string_view data);
std::string last_chunk();

class HttpTestServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  HttpTestServer();  // listens on 127.0.0.1 at an ephemeral port
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by the target.
  [[nodiscard]] std::string url(std::string_view target = "/") const;

  // Queued replies are used first, in order; then the handler; then a 404 "No Reply Scripted".
  void enqueue(Reply reply);
  void set_handler(Handler handler);

  // Lets one waiting WaitForSignal step go on (signals are counted, so one may come early).
  void signal();

  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  // Waits until at least `count` requests were recorded; false when the time ran out first.
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  [[nodiscard]] std::size_t connections_accepted() const;
  // Waits until at least `count` connections have ended (closed by either side).
  bool wait_for_closed_connections(
      std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Closes the listener and every connection and joins all threads. The destructor calls it.
  void stop();

 private:
  struct Connection;

  void accept_loop();
  void serve(int fd, std::size_t index);
  bool run_reply(Connection& connection, const Reply& reply);
  Reply handler_reply(const RecordedRequest& request);
  void record(RecordedRequest request);
  void connection_closed();
  bool stopping() const;

  int listen_fd_ = -1;
  int wake_fd_ = -1;  // becomes readable when the server stops
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::deque<Reply> replies_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
  std::size_t accepted_ = 0;
  std::size_t closed_ = 0;
  std::size_t signals_ = 0;

  std::thread acceptor_;
  std::vector<std::thread> workers_;  // guarded by mutex_
};

}  // namespace tovisk::test
