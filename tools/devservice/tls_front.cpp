/*
 * Terminates TLS on an OS-chosen port and relays the decrypted bytes to the plain HTTP listener at
 * host:plain_port. The constructor loads the certificate and key, binds, queues the first accept
 * and starts one thread running the io_context. Each accepted socket becomes a Relay that
 * completes the handshake, connects inward, then runs two independent read-then-write pumps. A
 * Relay lives only through the shared_ptr copies held by its pending handlers, so it is freed once
 * both pumps stop. The destructor posts the shutdown onto that same thread and then joins it.
 */
#include "tls_front.h"

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <utility>

namespace tovisk::devservice {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// One client connection: TLS on the outside, a plain connection to the stand-in inside, and two
// pumps copying bytes each way. Everything runs on the front's single I/O thread.
class Relay : public std::enable_shared_from_this<Relay> {
 public:
  // The inner socket uses the outer stream's executor, so every handler of one relay runs on the
  // front's I/O thread without extra locking.
  Relay(tcp::socket socket, ssl::context& context, tcp::endpoint inner)
      : outer_(std::move(socket), context), inner_(outer_.get_executor()), target_(inner) {}

  void start() {
    outer_.async_handshake(ssl::stream_base::server, [self = shared_from_this()](error_code ec) {
      // A failed handshake or inward connect ends the relay; no pumps start, so the last reference
      // goes away with this handler.
      if (ec) return self->close();
      self->inner_.async_connect(self->target_, [self](error_code connect_ec) {
        if (connect_ec) return self->close();
        self->pump_out();
        self->pump_in();
      });
    });
  }

 private:
  // Client to stand-in.
  void pump_out() {
    outer_.async_read_some(net::buffer(out_buffer_),
                           [self = shared_from_this()](error_code ec, std::size_t n) {
                             if (ec) {
                               error_code ignored;
                               self->inner_.shutdown(tcp::socket::shutdown_send, ignored);
                               return;
                             }
                             // The next read waits until the whole chunk is written, so
                             // out_buffer_ is never overwritten while it is still being sent.
                             net::async_write(self->inner_, net::buffer(self->out_buffer_, n),
                                              [self](error_code write_ec, std::size_t) {
                                                if (write_ec) return self->close();
                                                self->pump_out();
                                              });
                           });
  }

  // Stand-in to client. When the stand-in closes, so does the client's connection.
  void pump_in() {
    inner_.async_read_some(net::buffer(in_buffer_),
                           [self = shared_from_this()](error_code ec, std::size_t n) {
                             // Any inner read error, EOF included, closes both sides; pump_out
                             // then fails on its next read or write and stops.
                             if (ec) return self->close();
                             net::async_write(self->outer_, net::buffer(self->in_buffer_, n),
                                              [self](error_code write_ec, std::size_t) {
                                                if (write_ec) return self->close();
                                                self->pump_in();
                                              });
                           });
  }

  void close() {
    error_code ignored;
    // Shuts down the raw TCP socket without a TLS close_notify; errors are ignored because close
    // can run once per pump.
    outer_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    outer_.lowest_layer().close(ignored);
    inner_.close(ignored);
  }

  ssl::stream<tcp::socket> outer_;
  tcp::socket inner_;
  tcp::endpoint target_;
  std::array<char, 16 * 1024> out_buffer_{};
  std::array<char, 16 * 1024> in_buffer_{};
};

}  // namespace

struct TlsFront::Impl {
  net::io_context ioc;
  ssl::context context{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  tcp::endpoint inner;
  std::thread thread;

  void accept() {
    acceptor.async_accept([this](error_code ec, tcp::socket socket) {
      // After the destructor closes the acceptor, the pending accept completes with an error;
      // returning here ends the accept loop instead of rearming it.
      if (!acceptor.is_open()) return;
      // A failed accept of one connection is skipped and the loop keeps accepting.
      if (!ec) std::make_shared<Relay>(std::move(socket), context, inner)->start();
      accept();
    });
  }
};

TlsFront::TlsFront(const std::filesystem::path& certificate_chain, const std::filesystem::path& key,
                   const std::string& host, std::uint16_t plain_port)
    : impl_(std::make_unique<Impl>()) {
  error_code ec;
  impl_->context.use_certificate_chain_file(certificate_chain.string(), ec);
  if (!ec) impl_->context.use_private_key_file(key.string(), ssl::context::pem, ec);
  if (ec) throw std::runtime_error("cannot load the TLS certificate or key: " + ec.message());

  // make_address takes only numeric addresses, so "localhost" is mapped by hand and any other name
  // fails below.
  const auto address = net::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
  if (ec) throw std::runtime_error("not an IP address: " + host);
  impl_->inner = tcp::endpoint(address, plain_port);
  // Port 0 lets the OS pick a free port; base_url reads the chosen one back from the acceptor.
  const tcp::endpoint endpoint(address, 0);
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("cannot listen for TLS: " + ec.message());

  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] {
    // If a handler throws, the error is logged and run() resumes, so one failing connection does
    // not stop the relay; a normal return ends the thread.
    for (;;) {
      try {
        impl->ioc.run();
        return;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "tovisk devservice: tls relay failed: %s\n", e.what());
      }
    }
  });
}

TlsFront::~TlsFront() {
  // Posted rather than done directly, so the acceptor is closed on the I/O thread that uses it.
  net::post(impl_->ioc, [impl = impl_.get()] {
    error_code ignored;
    impl->acceptor.close(ignored);
    impl->ioc.stop();
  });
  impl_->thread.join();
}

std::string TlsFront::base_url() const {
  const auto endpoint = impl_->acceptor.local_endpoint();
  const auto address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return "https://" + host + ":" + std::to_string(endpoint.port());
}

}  // namespace tovisk::devservice
