// The second file of the stand-in that includes Beast: the runner channel's WebSocket sessions.
#include "runner_channel.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "runner_hub.h"

namespace tovisk::devservice {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Limits only the opening handshake. Idle timeout is none and the stream sends no keep-alive pings
// of its own, so only explicit ping calls reach the runner.
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);

// Lives only through the shared_ptrs captured by its pending handlers; the hub holds just a
// weak_ptr. Once no read, write or posted task is pending, the session is destroyed.
class ChannelSession final : public RunnerConnection,
                             public std::enable_shared_from_this<ChannelSession> {
 public:
  ChannelSession(tcp::socket&& socket, RunnerHub& hub, std::uint64_t id)
      : ws_(std::move(socket)), hub_(hub), id_(id) {}

  // The options and the control callback are set before the handshake. attach comes before
  // async_accept so a test can drop the connection while the handshake is still running. The
  // request is moved into a member because async_accept reads it until it completes.
  void start(UpgradeRequest request) {
    ws_.set_option(
        websocket::stream_base::timeout{kHandshakeTimeout, websocket::stream_base::none(), false});
    // Each outgoing message goes out as a single frame.
    ws_.auto_fragment(false);
    // Incoming messages above 64 MiB fail the read, which ends the session with that error's
    // message.
    ws_.read_message_max(64 * 1024 * 1024);
    // Each ping, pong and close frame from the runner becomes a hub event. For a close frame, the
    // code comes from the close reason the stream has just recorded.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      switch (kind) {
        case websocket::frame_type::ping:
          hub_.control_frame(id_, "ping", std::string(payload), 0);
          break;
        case websocket::frame_type::pong:
          hub_.control_frame(id_, "pong", std::string(payload), 0);
          break;
        case websocket::frame_type::close:
          hub_.control_frame(id_, "close_frame", std::string(payload), ws_.reason().code);
          break;
      }
    });
    hub_.attach(id_, weak_from_this());
    request_ = std::move(request);
    ws_.async_accept(request_,
                     beast::bind_front_handler(&ChannelSession::on_accept, shared_from_this()));
  }

  // All outgoing operations only post to the stream's executor through enqueue, so the hub may
  // call them from any thread.
  void send_text(std::string text) override { enqueue({Kind::Text, std::move(text), 0}); }
  void send_binary(std::string data) override { enqueue({Kind::Binary, std::move(data), 0}); }
  void ping(std::string payload) override { enqueue({Kind::Ping, std::move(payload), 0}); }
  void pong(std::string payload) override { enqueue({Kind::Pong, std::move(payload), 0}); }
  void close(std::uint16_t code, std::string reason) override {
    enqueue({Kind::Close, std::move(reason), code});
  }
  // Closes the socket without a close handshake. end reports "dropped" at once; the pending read
  // then fails, but ended_ stops a second report.
  void drop() override {
    net::post(ws_.get_executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
      self->end("dropped");
    });
  }

 private:
  enum class Kind { Text, Binary, Ping, Pong, Close };
  // `code` is used only by Close, as its status code.
  struct Outgoing {
    Kind kind;
    std::string data;
    std::uint16_t code;
  };

  void on_accept(beast::error_code ec) {
    // A failed handshake ends the session without any "open" event.
    if (ec) return end("accept failed: " + ec.message());
    hub_.opened(id_);
    read();
  }

  void read() {
    ws_.async_read(buffer_,
                   beast::bind_front_handler(&ChannelSession::on_read, shared_from_this()));
  }

  void on_read(beast::error_code ec, std::size_t) {
    if (ec) {
      // websocket::error::closed means the runner completed the close handshake and is reported as
      // "closed". Any other error reports its message.
      if (ec == websocket::error::closed) return end("closed");
      return end(ec.message());
    }
    // The flag is true for binary messages, since got_text describes the message just read. The
    // buffer is emptied before the next read so messages never run together.
    hub_.received(id_, beast::buffers_to_string(buffer_.data()), !ws_.got_text());
    buffer_.consume(buffer_.size());
    read();
  }

  // ended_ is checked inside the posted task, so anything queued after the session ended is
  // discarded. writing_ keeps a single write in flight, as the stream requires.
  void enqueue(Outgoing outgoing) {
    net::post(ws_.get_executor(),
              [self = shared_from_this(), outgoing = std::move(outgoing)]() mutable {
                if (self->ended_) return;
                self->outgoing_.push_back(std::move(outgoing));
                if (!self->writing_) self->write_next();
              });
  }

  void write_next() {
    if (outgoing_.empty() || ended_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    // The message is moved into current_ so the buffer handed to async_write stays alive until
    // on_written runs.
    current_ = std::move(outgoing_.front());
    outgoing_.pop_front();
    auto done = beast::bind_front_handler(&ChannelSession::on_written, shared_from_this());
    switch (current_.kind) {
      case Kind::Text:
      case Kind::Binary:
        // Sets the opcode for the message about to be written.
        ws_.text(current_.kind == Kind::Text);
        ws_.async_write(
            net::buffer(current_.data),
            [done = std::move(done)](beast::error_code ec, std::size_t) mutable { done(ec); });
        return;
      case Kind::Ping:
        // Control frame payloads are cut to 125 bytes, the WebSocket limit. A close reason is cut
        // to 123 bytes because the two-byte code takes the rest of the 125.
        ws_.async_ping(websocket::ping_data(current_.data.substr(0, 125)), std::move(done));
        return;
      case Kind::Pong:
        ws_.async_pong(websocket::ping_data(current_.data.substr(0, 125)), std::move(done));
        return;
      case Kind::Close: {
        websocket::close_reason reason(current_.code);
        reason.reason = current_.data.substr(0, 123);
        ws_.async_close(reason, std::move(done));
        return;
      }
    }
  }

  // A write error empties the queue and stops writing but never calls end.
  void on_written(beast::error_code ec) {
    if (ec) {
      writing_ = false;
      outgoing_.clear();
      return;
    }
    write_next();
  }

  // Runs at most once per session, so the hub gets exactly one "closed" event however many paths
  // lead here.
  void end(const std::string& how) {
    if (ended_) return;
    ended_ = true;
    outgoing_.clear();
    hub_.ended(id_, how);
  }

  websocket::stream<beast::tcp_stream> ws_;
  RunnerHub& hub_;
  std::uint64_t id_;
  UpgradeRequest request_;
  beast::flat_buffer buffer_;
  std::deque<Outgoing> outgoing_;
  // Placeholder until write_next moves the first queued message in.
  Outgoing current_{Kind::Text, {}, 0};
  bool writing_ = false;
  bool ended_ = false;
};

// An upgrade request that is never answered. Whatever else arrives is read and thrown away so the
// end of the connection is noticed.
class HeldUpgrade final : public RunnerConnection,
                          public std::enable_shared_from_this<HeldUpgrade> {
 public:
  // Its sending operations do nothing, since no WebSocket was ever established. Only drop affects
  // the connection.
  HeldUpgrade(tcp::socket&& socket, RunnerHub& hub, std::uint64_t id, nlohmann::json attempt)
      : socket_(std::move(socket)), hub_(hub), id_(id), attempt_(std::move(attempt)) {}

  void start() {
    // The attempt event is published only now, once the connection sits in the hub's live map. A
    // test that sees the "hang" attempt can therefore drop it.
    hub_.attach(id_, weak_from_this(), std::move(attempt_));
    read();
  }

  void send_text(std::string) override {}
  void send_binary(std::string) override {}
  void ping(std::string) override {}
  void pong(std::string) override {}
  void close(std::uint16_t, std::string) override {}
  void drop() override {
    net::post(socket_.get_executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
      self->socket_.close(ignored);
      self->end("dropped");
    });
  }

 private:
  void read() {
    socket_.async_read_some(
        net::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
          // End-of-file is reported as "peer closed"; any other error reports its message. Each
          // successful read just starts the next one.
          if (ec) return self->end(ec == net::error::eof ? "peer closed" : ec.message());
          self->read();
        });
  }

  void end(const std::string& how) {
    if (ended_) return;
    ended_ = true;
    hub_.ended(id_, how);
  }

  tcp::socket socket_;
  RunnerHub& hub_;
  std::uint64_t id_;
  nlohmann::json attempt_;
  // Scratch space for reads whose bytes are thrown away.
  char scratch_[4096] = {};
  bool ended_ = false;
};

}  // namespace

void accept_runner_channel(tcp::socket socket, UpgradeRequest request, RunnerHub& hub,
                           std::uint64_t connection) {
  // start calls shared_from_this, so the session must be owned by a shared_ptr before start runs.
  // This is why start is not done in the constructor.
  std::make_shared<ChannelSession>(std::move(socket), hub, connection)->start(std::move(request));
}

void hold_runner_upgrade(tcp::socket socket, RunnerHub& hub, std::uint64_t connection,
                         nlohmann::json attempt) {
  std::make_shared<HeldUpgrade>(std::move(socket), hub, connection, std::move(attempt))->start();
}

}  // namespace tovisk::devservice
