// The WebSocket client's held writes against a WebSocket server on 127.0.0.1: while held, nothing
// reaches the socket, control frames the client sends on its own included; releasing writes it
// all, in the order it was sent; without holding, each frame goes out at once.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "net/websocket_client.h"

namespace tovisk::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The server's end of one connection, after the opening handshake.
class Server {
 public:
  Server() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accepted_ = std::async(std::launch::async, [this] {
      stream_.emplace(acceptor_.accept());
      stream_->accept();
      stream_->control_callback([this](ws::frame_type kind, beast::string_view payload) {
        if (kind == ws::frame_type::pong) seen_.push_back("pong:" + std::string(payload));
      });
    });
  }

  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }
  void wait_accepted() { accepted_.get(); }

  // Bytes the client has written that the server has not read yet.
  int unread() {
    int count = 0;
    ::ioctl(beast::get_lowest_layer(*stream_).native_handle(), FIONREAD, &count);
    return count;
  }
  void ping(const std::string& payload) { stream_->ping(ws::ping_data(payload)); }
  // Reads messages until `count` texts have arrived; the pongs seen meanwhile are among them.
  std::vector<std::string> read_texts(std::size_t count) {
    std::size_t texts = 0;
    while (texts < count) {
      beast::flat_buffer buffer;
      stream_->read(buffer);
      seen_.push_back(beast::buffers_to_string(buffer.data()));
      ++texts;
    }
    std::vector<std::string> seen;
    seen.swap(seen_);
    return seen;
  }

 private:
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::optional<ws::stream<tcp::socket>> stream_;
  std::future<void> accepted_;
  std::vector<std::string> seen_;
};

TEST(WebSocketHeldWrites, ABurstAndThePongWithinItGoOutTogetherInOrder) {
  Server server;
  auto connection = connect_websocket(server.url());
  ASSERT_TRUE(connection) << connection.error().detail;
  server.wait_accepted();
  WebSocketConnection& client = **connection;

  ASSERT_TRUE(client.hold_writes(true));
  for (const std::string text : {"one", "two", "three"}) {
    ASSERT_TRUE(client.send_text(text));
    EXPECT_EQ(server.unread(), 0) << "written while held: " << text;
  }
  // A ping while held: the client answers it, and the pong waits with the texts.
  server.ping("p");
  const WsEvent ping = client.read_until(std::chrono::steady_clock::now() + 10s);
  EXPECT_EQ(ping.kind, WsEventKind::Ping);
  EXPECT_EQ(server.unread(), 0) << "the pong was written while held";
  ASSERT_TRUE(client.send_text("four"));
  EXPECT_EQ(server.unread(), 0);

  ASSERT_TRUE(client.hold_writes(false));
  EXPECT_GT(server.unread(), 0);
  EXPECT_EQ(server.read_texts(4),
            (std::vector<std::string>{"one", "two", "three", "pong:p", "four"}));

  // Not held, frames and pongs go out as they come.
  ASSERT_TRUE(client.send_text("five"));
  server.ping("q");
  EXPECT_EQ(client.read_until(std::chrono::steady_clock::now() + 10s).kind, WsEventKind::Ping);
  ASSERT_TRUE(client.send_text("six"));
  EXPECT_EQ(server.read_texts(2), (std::vector<std::string>{"five", "pong:q", "six"}));
}

TEST(WebSocketHeldWrites, ALongBurstGoesOutInPartsAndWhole) {
  Server server;
  auto connection = connect_websocket(server.url());
  ASSERT_TRUE(connection) << connection.error().detail;
  server.wait_accepted();
  WebSocketConnection& client = **connection;

  // 64 messages of 8 KiB: more than is gathered before a part goes out. The server reads on
  // its own thread, so a part never waits for room in the socket's buffers.
  std::vector<std::string> sent;
  for (int i = 0; i < 64; ++i) sent.push_back(std::to_string(i) + std::string(8192, 'x'));
  auto received = std::async(std::launch::async, [&] { return server.read_texts(sent.size()); });
  ASSERT_TRUE(client.hold_writes(true));
  for (const std::string& text : sent) ASSERT_TRUE(client.send_text(text));
  ASSERT_TRUE(client.hold_writes(false));
  EXPECT_EQ(received.get(), sent);
}

}  // namespace
}  // namespace tovisk::net
