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
#include <boost/asio/write.hpp>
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
// While writes are held, what is gathered goes out once it reaches this size.
constexpr std::size_t kMostGathered = 256 * 1024;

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

// The layer beneath the WebSocket stream. While held, every frame the stream writes (text frames
// and the control frames it sends on its own, such as the pong to a ping, in the order the
// stream writes them) is gathered here and counts as written at once; flushing writes all that
// is gathered in one write to the socket (or TLS) beneath. Not held and with nothing gathered,
// writes go straight through and complete when the layer beneath has taken them, as without it.
template <class Next>
class GatheringStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit GatheringStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    next_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    if (failed_) {
      asio::post(get_executor(), beast::bind_front_handler(std::forward<Handler>(handler),
                                                           failed_, std::size_t{0}));
      return;
    }
    // Once anything is gathered or on its way, later frames queue behind it, so the order on the
    // wire is the order of the writes.
    if (held_ || flushing_ || direct_ || !gathered_.empty()) {
      const std::size_t size = asio::buffer_size(buffers);
      const std::size_t old = gathered_.size();
      gathered_.resize(old + size);
      asio::buffer_copy(asio::buffer(gathered_.data() + old, size), buffers);
      asio::post(get_executor(), beast::bind_front_handler(std::forward<Handler>(handler),
                                                           error_code{}, size));
      return;
    }
    direct_ = true;
    next_.async_write_some(buffers, [this, handler = std::forward<Handler>(handler)](
                                        const error_code& ec, std::size_t written) mutable {
      direct_ = false;
      if (ec) failed_ = ec;
      // Should the stream have written again meanwhile, that waits behind this write.
      if (!held_ && !flushing_ && !gathered_.empty()) async_flush([](const error_code&) {});
      handler(ec, written);
    });
  }

  void hold(bool held) { held_ = held; }
  [[nodiscard]] bool held() const { return held_; }
  [[nodiscard]] std::size_t gathered() const { return gathered_.size(); }
  // A write of the layer beneath is under way (a frame written straight through, or a flush).
  [[nodiscard]] bool writing() const { return direct_ || flushing_; }

  // Writes everything gathered, and whatever is gathered meanwhile, to the layer beneath; the
  // handler gets the first error or success once nothing is left. Only when writing() is false.
  template <class Handler>
  void async_flush(Handler handler) {
    if (failed_ || gathered_.empty()) {
      asio::post(get_executor(), [handler = std::move(handler), ec = failed_]() mutable {
        handler(ec);
      });
      return;
    }
    flushing_ = true;
    sending_.clear();
    sending_.swap(gathered_);
    asio::async_write(next_, asio::buffer(sending_),
                      [this, handler = std::move(handler)](const error_code& ec,
                                                           std::size_t) mutable {
                        flushing_ = false;
                        if (ec) failed_ = ec;
                        async_flush(std::move(handler));
                      });
  }

 private:
  Next next_;
  std::vector<char> gathered_;
  std::vector<char> sending_;
  bool held_ = false;
  bool flushing_ = false;
  bool direct_ = false;
  error_code failed_;
};

// The stream ends its connection through the layer beneath, once what is gathered has gone out
// (the close frame it answers a close with may be among it).
template <class Next>
void teardown(beast::role_type role, GatheringStream<Next>& stream, error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, GatheringStream<Next>& stream, Handler&& handler) {
  stream.hold(false);
  if (stream.writing()) {
    // A write beneath is still under way; its completion comes first.
    asio::post(stream.get_executor(),
               [role, &stream, handler = std::forward<Handler>(handler)]() mutable {
                 async_teardown(role, stream, std::move(handler));
               });
    return;
  }
  stream.async_flush([role, &stream, handler = std::forward<Handler>(handler)](
                         const error_code&) mutable {
    using beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::move(handler));
  });
}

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
      auto& tls_stream = stream_.next_layer().next_layer();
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
    // A long burst goes out in parts, so that what is gathered stays small.
    if (stream_.next_layer().gathered() >= kMostGathered) {
      if (!flush()) return false;
      stream_.next_layer().hold(true);
    }
    return true;
  }

  bool hold_writes(bool hold) override {
    if (hold) {
      stream_.next_layer().hold(true);
      return !broken_;
    }
    return flush();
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

  // Ends holding and writes what was gathered, waiting until it has been written.
  bool flush() {
    auto& layer = stream_.next_layer();
    layer.hold(false);
    while (layer.writing()) ioc_.run_one();
    auto done = std::make_shared<Completion>();
    layer.async_flush([done](const error_code& ec) {
      done->done = true;
      done->ec = ec;
    });
    while (!done->done) ioc_.run_one();
    if (done->ec) {
      broken_ = true;
      return false;
    }
    return !broken_;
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
  ws::stream<GatheringStream<Next>> stream_;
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
