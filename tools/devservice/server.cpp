/*
 * Runs the HTTP server. An acceptor on its own strand hands each socket, on a fresh strand, to a
 * Session that reads requests with Beast, answers them through the Router, and keeps the
 * connection alive or closes it. WebSocket upgrades on the runner path leave that loop: the
 * RunnerHub decides, and the socket is handed on to be accepted, held or refused. Requests the
 * router says may block are answered on detached threads, counted so that run() can wait for them
 * at exit. Shutdown first wakes the store and the hub, then closes the acceptor and stops the
 * io_context after a short grace.
 */
#include "server.h"

#include "routes.h"
#include "runner_channel.h"
#include "runner_hub.h"
#include "store.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace tovisk::devservice {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::uint64_t kBodyLimit = 32 * 1024 * 1024;
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr auto kWriteTimeout = std::chrono::seconds(30);
// The waiting request after the 256th gets a 503 instead of a thread.
constexpr int kMaxWaiters = 256;
constexpr auto kDrainTime = std::chrono::seconds(2);
// Draining gives up after about 4 MiB (plus one 16 KiB read).
constexpr std::size_t kDrainLimit = 4 * 1024 * 1024;
// Time between closing the acceptor and stopping the io_context, for answers already queued.
constexpr auto kExitGrace = std::chrono::milliseconds(100);

// Wall-clock milliseconds since the epoch, stamped on each request as received_ms.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void log_line(const std::string& text) { std::fprintf(stderr, "tovisk devservice: %s\n", text.c_str()); }

// Counts the threads that answer waiting requests, so shutdown can let them finish first.
class WaiterCount {
 public:
  // Refuses instead of blocking when the limit is reached; the caller answers 503.
  bool enter() {
    std::lock_guard lock(mutex_);
    if (count_ >= kMaxWaiters) return false;
    ++count_;
    return true;
  }
  // Notifies under the lock: once the count reads zero, shutdown may destroy this object.
  void leave() {
    std::lock_guard lock(mutex_);
    --count_;
    zero_.notify_all();
  }
  bool wait_zero(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // False when the count is still above zero once the limit runs out.
    return zero_.wait_for(lock, limit, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable zero_;
  int count_ = 0;
};

// One per server, owned by Server::Impl and referred to by every Session.
struct Shared {
  Router& router;
  Store& store;
  WaiterCount waiters;
};

// A WebSocket upgrade request (RFC 6455 section 4.1): GET, HTTP/1.1 or later, "Upgrade: websocket".
bool is_websocket_upgrade(const http::request<http::string_body>& message) {
  // Beast encodes the version as major*10+minor, so 11 is HTTP/1.1.
  if (message.version() < 11 || message.method() != http::verb::get) return false;
  // Token lists match case-insensitively, so "Connection: keep-alive, Upgrade" passes.
  if (!http::token_list(message[http::field::connection]).exists("upgrade")) return false;
  return http::token_list(message[http::field::upgrade]).exists("websocket");
}

// Status to answer a request that could not be parsed, or nothing to just close.
std::optional<int> status_for_read_error(const beast::error_code& ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  // The header did not fit the read buffer, so it is answered as too large.
  if (ec == http::error::buffer_overflow) return 431;
  // Any other parse failure (garbage, a truncated message) is a bad request.
  if (ec.category() == http::make_error_code(http::error::bad_method).category()) return 400;
  // Socket errors and timeouts are not in the HTTP category and just close the connection.
  return std::nullopt;
}

// One per TCP connection; pending handlers hold a shared_ptr to it, and they all run on the
// socket's strand, so its members are never touched concurrently.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, Shared& shared) : stream_(std::move(socket)), shared_(shared) {}

  void start() {
    // The first read starts on the connection's strand rather than on the accepting thread.
    net::dispatch(stream_.get_executor(), beast::bind_front_handler(&Session::read, shared_from_this()));
  }

 private:
  void read() {
    // A fresh parser for each request, with the limits set before reading.
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    // The idle limit covers the whole read; when it expires, the read fails with a timeout and the
    // connection is closed without an answer.
    stream_.expires_after(kIdleTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Session::on_read, shared_from_this()));
  }

  void on_read(beast::error_code ec, std::size_t) {
    // The client closed cleanly between requests.
    if (ec == http::error::end_of_stream) return close();
    if (ec) {
      const auto status = status_for_read_error(ec);
      if (!status) return close();
      // The request could not be parsed, so the answer uses HTTP/1.1, closes the connection, and
      // drains the input that may still be unread.
      keep_alive_ = false;
      head_ = false;
      version_ = 11;
      unread_input_ = true;
      Response response = json_response(*status, to_json_text({{"error", ec.message()}}));
      response.close = true;
      return send(std::move(response));
    }

    auto message = parser_->release();
    parser_.reset();
    // Runner upgrades are taken before the Router sees the request.
    if (is_runner_channel_path(path_of(std::string(message.target()))) &&
        is_websocket_upgrade(message)) {
      return upgrade_runner(std::move(message));
    }
    Request request = to_request(message);
    keep_alive_ = message.keep_alive();
    head_ = message.method() == http::verb::head;
    version_ = message.version();

    if (Router::may_block(request)) return answer_off_thread(std::move(request));
    send(shared_.router.handle(request));
  }

  // The runner channel: the hub decides, then the connection either leaves HTTP for the WebSocket
  // session, stays open unanswered, or gets the refusal as an ordinary answer.
  void upgrade_runner(http::request<http::string_body> message) {
    Request request = to_request(message);
    // The upgrade is recorded in the store like any other request before the hub decides.
    shared_.store.add_record(request);
    RunnerHub& hub = shared_.router.runner_hub();
    UpgradeDecision decision = hub.on_upgrade(request);
    switch (decision.answer) {
      case UpgradeAnswer::Accept:
        // release_socket moves the socket out of stream_; no handler of this Session stays
        // pending, so it goes away once the new owner has the socket.
        return accept_runner_channel(stream_.release_socket(), std::move(message), hub,
                                     decision.connection);
      case UpgradeAnswer::Hang:
        return hold_runner_upgrade(stream_.release_socket(), hub, decision.connection,
                                   std::move(decision.held_attempt));
      case UpgradeAnswer::Refuse:
        break;
    }
    keep_alive_ = false;
    head_ = false;
    // The refusal is answered with the request's own version and closes the connection.
    version_ = message.version();
    Response response = json_response(decision.status, R"({"error":"runner channel refused"})");
    response.close = true;
    send(std::move(response));
  }

  static Request to_request(const http::request<http::string_body>& message) {
    Request request;
    request.received_ms = now_ms();
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    // Example: version 11 becomes "HTTP/1.1".
    request.version = "HTTP/" + std::to_string(message.version() / 10) + "." +
                      std::to_string(message.version() % 10);
    // Headers keep their received order, duplicates included.
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = message.body();
    return request;
  }

  // Waiting endpoints run on a thread of their own; the answer comes back through the
  // connection's strand.
  void answer_off_thread(Request request) {
    // A full waiter count answers 503 but keeps the connection alive.
    if (!shared_.waiters.enter()) return send(json_response(503, R"({"error":"too many waiters"})"));
    try {
      // The thread holds the Session, so the connection outlives the wait.
      std::thread([self = shared_from_this(), request = std::move(request)]() mutable {
        Shared& shared = self->shared_;
        Response response = shared.router.handle(request);
        auto executor = self->stream_.get_executor();
        // send touches stream_, which only the connection's strand may use, so the answer is
        // posted there.
        net::post(executor, [self, response = std::move(response)]() mutable {
          self->send(std::move(response));
        });
        // The Session is released before leaving, so once the count reads zero no waiter thread
        // still holds one.
        self.reset();
        shared.waiters.leave();
      }).detach();
    } catch (const std::exception& e) {
      // Thread creation failed: undoes enter() and answers on this thread.
      shared_.waiters.leave();
      send(json_response(503, to_json_text({{"error", std::string("cannot wait: ") + e.what()}})));
    }
  }

  void send(Response response) {
    // A raw answer skips Beast's formatting and always ends the connection; drop closes without
    // any answer.
    if (response.raw) return send_raw(std::move(*response.raw));
    if (response.drop) return close();
    auto message = std::make_shared<http::response<http::string_body>>();
    message->version(version_);
    // A status outside 100-999, such as 0 or 1200, is sent as 500.
    const int status = response.status >= 100 && response.status <= 999 ? response.status : 500;
    message->result(static_cast<unsigned>(status));
    message->set(http::field::server, "tovisk-devservice");
    // 1xx, 204 and 304 answers carry no body, so their Content-Type is left out.
    const bool bodiless = status == 204 || status == 304 || status < 200;
    if (!response.content_type.empty() && !bodiless) {
      message->set(http::field::content_type, response.content_type);
    }
    for (const auto& [name, value] : response.headers) message->insert(name, value);
    // The connection stays open only when the request asked for it and the response does not force
    // a close.
    const bool keep_alive = keep_alive_ && !response.close;
    message->keep_alive(keep_alive);
    if (bodiless) {
      message->body().clear();
    } else if (head_) {
      message->content_length(response.body.size());
    } else {
      message->body() = std::move(response.body);
      message->prepare_payload();
    }
    // Kept in the Session so the message outlives the asynchronous write.
    response_ = message;
    stream_.expires_after(kWriteTimeout);
    http::async_write(stream_, *response_,
                      beast::bind_front_handler(&Session::on_write, shared_from_this(), keep_alive));
  }

  void send_raw(RawAnswer answer) {
    // raw_ keeps the head and body alive for the write.
    raw_ = std::make_shared<RawAnswer>(std::move(answer));
    // At most length bytes of the body are sent: length 10 with a 4-byte body sends 4 bytes.
    std::array<net::const_buffer, 2> buffers{
        net::buffer(raw_->head),
        raw_->body ? net::buffer(raw_->body->data(), std::min(raw_->length, raw_->body->size()))
                   : net::const_buffer()};
    stream_.expires_after(kWriteTimeout);
    net::async_write(stream_, buffers,
                     [self = shared_from_this()](beast::error_code, std::size_t) {
                       self->raw_.reset();
                       self->close();
                     });
  }

  void on_write(bool keep_alive, beast::error_code ec, std::size_t) {
    response_.reset();
    if (ec) return close();
    // Only a connection with unread input, after a parse error, is drained before closing.
    if (!keep_alive) return unread_input_ ? drain() : close();
    read();
  }

  // After refusing a request whose bytes were not all read, the client may still be sending.
  // Closing at once would reset the connection and could destroy the answer before the client
  // reads it, so stop sending, discard what still arrives for a while, then close.
  void drain() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kDrainTime);
    drain_buffer_.resize(16 * 1024);
    stream_.async_read_some(net::buffer(drain_buffer_),
                            beast::bind_front_handler(&Session::on_drain, shared_from_this()));
  }

  void on_drain(beast::error_code ec, std::size_t n) {
    drained_ += n;
    // Stops on an error, including end of input and the drain timeout, or after more than
    // kDrainLimit bytes.
    if (ec || drained_ > kDrainLimit) return close();
    stream_.async_read_some(net::buffer(drain_buffer_),
                            beast::bind_front_handler(&Session::on_drain, shared_from_this()));
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  Shared& shared_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<http::response<http::string_body>> response_;
  std::shared_ptr<RawAnswer> raw_;
  bool keep_alive_ = false;
  bool head_ = false;
  unsigned version_ = 11;
  // Set only when a request could not be parsed; that answer always closes the connection.
  bool unread_input_ = false;
  std::vector<char> drain_buffer_;
  std::size_t drained_ = 0;
};

net::ip::address parse_host(const std::string& host) {
  // Maps to IPv4 loopback only, with no name lookup; any other name throws.
  if (host == "localhost") return net::ip::make_address("127.0.0.1");
  beast::error_code ec;
  auto address = net::ip::make_address(host, ec);
  if (ec) throw std::runtime_error("not an IP address: " + host);
  return address;
}

}  // namespace

struct Server::Impl {
  Impl(Router& router, Store& store_) : shared{router, store_, {}}, store(store_) {}

  void accept() {
    // Each accepted socket gets its own strand, so one session's handlers never overlap while
    // sessions run in parallel across the pool.
    acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
      // A closed acceptor or a cancelled accept ends the loop without re-arming it.
      if (!acceptor.is_open() || ec == net::error::operation_aborted) return;
      if (ec) {
        // Out of descriptors and the like: pause briefly rather than spin.
        log_line("accept: " + ec.message());
        retry.expires_after(std::chrono::milliseconds(100));
        retry.async_wait([this](beast::error_code wait_ec) {
          if (!wait_ec) accept();
        });
        return;
      }
      std::make_shared<Session>(std::move(socket), shared)->start();
      // Re-arms at once, so sockets keep being accepted while sessions run.
      accept();
    });
  }

  // Stops accepting, wakes waiting requests so they can answer, and ends the I/O threads a
  // moment later.
  void stop() {
    // Waking the store and the hub lets blocked wait requests answer, for instance with 503
    // "shutting down".
    store.shutdown();
    shared.router.runner_hub().shutdown();
    // The acceptor and both timers share its strand, so they are only touched there.
    net::post(acceptor.get_executor(), [this] {
      beast::error_code ignored;
      acceptor.close(ignored);
      retry.cancel();
      exit_timer.expires_after(kExitGrace);
      // ioc.stop() makes every thread's run() return.
      exit_timer.async_wait([this](beast::error_code) { ioc.stop(); });
    });
  }

  net::io_context ioc;
  tcp::acceptor acceptor{net::make_strand(ioc)};
  net::steady_timer retry{acceptor.get_executor()};
  net::steady_timer exit_timer{acceptor.get_executor()};
  net::signal_set signals{ioc, SIGINT, SIGTERM};
  Shared shared;
  Store& store;
  tcp::endpoint endpoint;
};

Server::Server(Router& router, Store& store, const std::string& host, std::uint16_t port)
    : impl_(std::make_unique<Impl>(router, store)) {
  const tcp::endpoint endpoint(parse_host(host), port);
  beast::error_code ec;
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  // Lets a restart bind the port while old connections still linger.
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    throw std::runtime_error("cannot listen on " + endpoint.address().to_string() + ":" +
                             std::to_string(port) + ": " + ec.message());
  }
  // Reads back the bound endpoint, so port 0 yields the port the system picked, as port() and
  // base_url() report.
  impl_->endpoint = acceptor.local_endpoint();
}

Server::~Server() = default;

std::uint16_t Server::port() const { return impl_->endpoint.port(); }

std::string Server::base_url() const {
  const auto address = impl_->endpoint.address();
  const std::string host =
      address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return "http://" + host + ":" + std::to_string(impl_->endpoint.port());
}

void Server::run(unsigned threads) {
  // Armed once: the first SIGINT or SIGTERM starts shutdown.
  impl_->signals.async_wait([this](beast::error_code ec, int) {
    if (!ec) stop();
  });
  impl_->accept();

  auto serve = [this] {
    // A handler that throws is logged and run() resumes; a normal return means the context was
    // stopped or ran out of work.
    for (;;) {
      try {
        impl_->ioc.run();
        return;
      } catch (const std::exception& e) {
        log_line(std::string("handler failed: ") + e.what());
      } catch (...) {
        log_line("handler failed");
      }
    }
  };
  std::vector<std::thread> pool;
  // threads-1 extra threads plus the caller; 0 or 1 runs everything on the caller.
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back(serve);
  serve();
  for (auto& thread : pool) thread.join();

  // Waiting requests were woken by stop(); give their threads a moment to hand back the
  // connection before the I/O objects go away.
  if (!impl_->shared.waiters.wait_zero(std::chrono::seconds(5))) {
    log_line("waiters still running at exit");
    std::fflush(nullptr);
    // quick_exit skips static destructors rather than tearing objects down under threads still
    // running.
    std::quick_exit(0);
  }
}

void Server::stop() { impl_->stop(); }

}  // namespace tovisk::devservice
