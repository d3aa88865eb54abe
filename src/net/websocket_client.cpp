// The WebSocket client on Boost.Beast. This is the only file of the shell that includes Beast: it
// is slow to compile, so it is compiled once, here.
//
// Each connection runs its own io_context on the thread that owns it. Reads are asynchronous and
// survive across read_until calls; the owner drives the context for as long as it is willing to
// wait, which gives the receive time-out without touching socket options, and lets wake() end a
// wait by posting a handler from another thread.
#include "net/websocket_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <atomic>
#include <cerrno>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "net/url.h"

namespace tovisk::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace ssl = asio::ssl;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// How often the abandon check runs while a connection is being opened.
constexpr auto kAbandonCheckInterval = std::chrono::milliseconds(100);

struct Target {
  bool secure = false;
  std::string host;         // for name resolution, SNI and certificate checks; no brackets
  std::string host_header;  // as the Host header carries it
  std::string port;
  std::string resource;  // path and query
};

std::optional<Target> target_of(const std::string& url) {
  const auto parsed = parse_url(url);
  if (!parsed || parsed->host.empty()) {
    return std::nullopt;
  }
  Target target;
  if (parsed->scheme == "wss") {
    target.secure = true;
  } else if (parsed->scheme != "ws") {
    return std::nullopt;
  }
  const auto port = effective_port(*parsed);
  if (!port) {
    return std::nullopt;
  }
  target.host = parsed->host;
  if (target.host.size() >= 2 && target.host.front() == '[' && target.host.back() == ']') {
    target.host = target.host.substr(1, target.host.size() - 2);
  }
  target.port = std::to_string(*port);
  target.host_header = parsed->host;
  const std::uint16_t default_port = target.secure ? 443 : 80;
  if (parsed->port && *parsed->port != default_port) {
    target.host_header += ':' + target.port;
  }
  target.resource = parsed->path.empty() ? "/" : parsed->path;
  if (parsed->has_query) {
    target.resource += '?' + parsed->query;
  }
  return target;
}

// Socket-level errors (the operating system's codes and name resolution) mean the service could
// not be reached; everything else (TLS, HTTP, WebSocket protocol, an early end of stream) means
// it was reached but the connection could not be made.
WsConnectFailure classify(const error_code& ec) {
  const auto& category = ec.category();
  if (category == asio::error::get_system_category() ||
      category == asio::error::get_netdb_category() ||
      category == asio::error::get_addrinfo_category()) {
    return WsConnectFailure::Unreachable;
  }
  return WsConnectFailure::Failed;
}

WsConnectError failure(WsConnectFailure kind, std::string detail, int status = 0) {
  return WsConnectError{.failure = kind, .status = status, .detail = std::move(detail)};
}

// Completion state shared with a handler, so a handler that runs late never touches a dead frame.
struct Completion {
  bool done = false;
  error_code ec;
};

template <bool Secure>
class Session final : public WebSocketConnection {
  using Next = std::conditional_t<Secure, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

 public:
  Session() requires(!Secure) : stream_(ioc_) { configure(); }

  explicit Session(std::unique_ptr<ssl::context> tls) requires(Secure)
      : tls_(std::move(tls)), stream_(ioc_, *tls_) {
    configure();
  }

  ~Session() override {
    // Closes the TCP connection without a closing handshake; pending handlers are destroyed with
    // the context and never run.
    error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::optional<WsConnectError> open(const Target& target, const std::function<bool()>& abandon) {
    std::vector<tcp::endpoint> endpoints;
    const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(target.port));
    error_code address_ec;
    const auto address = asio::ip::make_address(target.host, address_ec);
    if (!address_ec) {
      endpoints.emplace_back(address, port);
    } else {
      tcp::resolver resolver(ioc_);
      auto resolved = std::make_shared<std::vector<tcp::endpoint>>();
      auto done = std::make_shared<Completion>();
      resolver.async_resolve(target.host, target.port,
                             [done, resolved](const error_code& ec, tcp::resolver::results_type r) {
                               done->done = true;
                               done->ec = ec;
                               for (const auto& entry : r) resolved->push_back(entry.endpoint());
                             });
      if (!run_until(*done, abandon)) {
        return failure(WsConnectFailure::Abandoned, "abandoned");
      }
      if (done->ec) {
        return failure(WsConnectFailure::Unreachable, "resolve: " + done->ec.message());
      }
      endpoints = std::move(*resolved);
    }

    if (auto error = connect_any(endpoints, abandon)) {
      return error;
    }

    if constexpr (Secure) {
      auto& tls_stream = stream_.next_layer();
      error_code ip_ec;
      (void)asio::ip::make_address(target.host, ip_ec);
      if (ip_ec && SSL_set_tlsext_host_name(tls_stream.native_handle(), target.host.c_str()) != 1) {
        return failure(WsConnectFailure::Failed, "tls: cannot set server name");
      }
      tls_stream.set_verify_callback(ssl::host_name_verification(target.host));
      auto done = std::make_shared<Completion>();
      tls_stream.async_handshake(ssl::stream_base::client, [done](const error_code& ec) {
        done->done = true;
        done->ec = ec;
      });
      if (!run_until(*done, abandon)) {
        return failure(WsConnectFailure::Abandoned, "abandoned");
      }
      if (done->ec) {
        return failure(classify(done->ec), "tls: " + done->ec.message());
      }
    }

    auto done = std::make_shared<Completion>();
    auto response = std::make_shared<ws::response_type>();
    stream_.async_handshake(*response, target.host_header, target.resource,
                            [done, response](const error_code& ec) {
                              done->done = true;
                              done->ec = ec;
                            });
    if (!run_until(*done, abandon)) {
      return failure(WsConnectFailure::Abandoned, "abandoned");
    }
    if (done->ec == ws::error::upgrade_declined) {
      return failure(WsConnectFailure::Rejected, "upgrade declined", response->result_int());
    }
    if (done->ec) {
      return failure(classify(done->ec), "handshake: " + done->ec.message());
    }
    return std::nullopt;
  }

  WsEvent read_until(Deadline deadline) override {
    for (;;) {
      if (!events_.empty()) {
        WsEvent event = std::move(events_.front());
        events_.pop_front();
        return event;
      }
      if (woken_) {
        // Frames that have already arrived come first, so a stream of wakes cannot keep the
        // owner from reading.
        if (!reading_ && !broken_) {
          start_read();
        }
        if (ioc_.poll() > 0 && !events_.empty()) {
          continue;
        }
        woken_ = false;
        return WsEvent{.kind = WsEventKind::Woken, .data = {}};
      }
      if (broken_) {
        return WsEvent{.kind = WsEventKind::Failed, .data = {}};
      }
      if (!reading_) {
        start_read();
      }
      if (ioc_.run_one_until(deadline) == 0 && std::chrono::steady_clock::now() >= deadline) {
        return WsEvent{.kind = WsEventKind::Timeout, .data = {}};
      }
    }
  }

  bool send_text(std::string_view text) override {
    if (broken_) {
      return false;
    }
    auto done = std::make_shared<Completion>();
    stream_.async_write(asio::buffer(text.data(), text.size()),
                        [done](const error_code& ec, std::size_t) {
                          done->done = true;
                          done->ec = ec;
                        });
    while (!done->done) {
      ioc_.run_one();
    }
    if (done->ec) {
      broken_ = true;
      return false;
    }
    return true;
  }

  void hold_writes(bool hold) override {
    const int on = hold ? 1 : 0;
    ::setsockopt(beast::get_lowest_layer(stream_).socket().native_handle(), IPPROTO_TCP, TCP_CORK,
                 &on, sizeof on);
  }

  void wake() override {
    if (wake_pending_.exchange(true)) {
      return;
    }
    asio::post(ioc_, [this] {
      wake_pending_.store(false);
      woken_ = true;
    });
  }

 private:
  void configure() {
    stream_.set_option(
        ws::stream_base::timeout{ws::stream_base::none(), ws::stream_base::none(), false});
    // One message, one frame.
    stream_.auto_fragment(false);
    stream_.text(true);
    stream_.control_callback([this](ws::frame_type kind, beast::string_view payload) {
      switch (kind) {
        case ws::frame_type::ping:
          events_.push_back({WsEventKind::Ping, std::string(payload)});
          break;
        case ws::frame_type::pong:
          events_.push_back({WsEventKind::Pong, std::string(payload)});
          break;
        case ws::frame_type::close:
          events_.push_back({WsEventKind::Close, std::string(payload)});
          break;
      }
    });
  }

  void start_read() {
    reading_ = true;
    stream_.async_read(read_buffer_, [this](const error_code& ec, std::size_t) {
      reading_ = false;
      if (ec) {
        broken_ = true;
        events_.push_back({WsEventKind::Failed, ec.message()});
        return;
      }
      const bool text = stream_.got_text();
      events_.push_back({text ? WsEventKind::Text : WsEventKind::Binary,
                         beast::buffers_to_string(read_buffer_.data())});
      read_buffer_.consume(read_buffer_.size());
    });
  }

  // Connects to the first endpoint that accepts, in order. Asio opens its sockets without
  // close-on-exec, and a socket opened here before the web engine starts its helper processes
  // would be inherited by them and keep the channel open after the shell has let it go; so each
  // socket is opened here with SOCK_CLOEXEC and handed to the stream.
  std::optional<WsConnectError> connect_any(const std::vector<tcp::endpoint>& endpoints,
                                            const std::function<bool()>& abandon) {
    auto& socket = beast::get_lowest_layer(stream_).socket();
    error_code last = asio::error::host_not_found;
    for (const tcp::endpoint& endpoint : endpoints) {
      error_code ignored;
      socket.close(ignored);
      const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC,
                              IPPROTO_TCP);
      if (fd < 0) {
        last = error_code(errno, asio::error::get_system_category());
        continue;
      }
      error_code assigned;
      socket.assign(endpoint.protocol(), fd, assigned);
      if (assigned) {
        ::close(fd);
        last = assigned;
        continue;
      }
      auto done = std::make_shared<Completion>();
      socket.async_connect(endpoint, [done](const error_code& ec) {
        done->done = true;
        done->ec = ec;
      });
      if (!run_until(*done, abandon)) {
        return failure(WsConnectFailure::Abandoned, "abandoned");
      }
      if (!done->ec) {
        return std::nullopt;
      }
      last = done->ec;
    }
    error_code ignored;
    socket.close(ignored);
    return failure(WsConnectFailure::Unreachable, "connect: " + last.message());
  }

  // Runs handlers until `done` is set, asking `abandon` between them; false when it said stop.
  bool run_until(const Completion& completion, const std::function<bool()>& abandon) {
    while (!completion.done) {
      if (abandon && abandon()) {
        return false;
      }
      ioc_.run_one_for(kAbandonCheckInterval);
    }
    return true;
  }

  asio::io_context ioc_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  std::unique_ptr<ssl::context> tls_;
  ws::stream<Next> stream_;
  beast::flat_buffer read_buffer_;
  std::deque<WsEvent> events_;
  bool reading_ = false;
  bool broken_ = false;
  bool woken_ = false;
  std::atomic<bool> wake_pending_{false};
};

std::unique_ptr<ssl::context> client_tls_context() {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  error_code ec;
  context->set_default_verify_paths(ec);
  context->set_verify_mode(ssl::verify_peer, ec);
  return context;
}

}  // namespace

std::expected<std::unique_ptr<WebSocketConnection>, WsConnectError> connect_websocket(
    const std::string& url, const WsConnectOptions& options) {
  const auto target = target_of(url);
  if (!target) {
    return std::unexpected(failure(WsConnectFailure::Failed, "bad address"));
  }
  try {
    if (target->secure) {
      auto session = std::make_unique<Session<true>>(client_tls_context());
      if (auto error = session->open(*target, options.abandon)) {
        return std::unexpected(std::move(*error));
      }
      return session;
    }
    auto session = std::make_unique<Session<false>>();
    if (auto error = session->open(*target, options.abandon)) {
      return std::unexpected(std::move(*error));
    }
    return session;
  } catch (const std::exception& e) {
    // Resource exhaustion and the like while setting up; the message never holds the address.
    return std::unexpected(failure(WsConnectFailure::Failed, e.what()));
  }
}

}  // namespace tovisk::net
