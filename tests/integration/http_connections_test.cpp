// Connections the HTTP client keeps between exchanges (Connections::Kept) and the TLS sessions
// every exchange shares, against servers on 127.0.0.1 that count the connections they accept.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "support/http_test_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_certificate.h"

namespace tovisk::net {
namespace {

using namespace std::chrono_literals;
using test::HttpTestServer;
using test::RecordedRequest;
using test::Reply;

HttpRequest request_to(std::string url, Connections connections = Connections::Kept) {
  HttpRequest request;
  request.url = std::move(url);
  request.connections = connections;
  request.limits.overall = 20s;
  return request;
}

// Runs one exchange on a thread of its own and gives its body, or the error text.
std::string fetch_on_new_thread(const HttpRequest& request) {
  std::string body;
  std::thread([&] {
    const auto response = http_fetch(request);
    body = response ? response->body : "failed: " + response.error().detail;
  }).join();
  return body;
}

Reply kept_open(const RecordedRequest& request) {
  return Reply::status(200, "OK", {{"Connection", "keep-alive"}}, "echo " + request.target)
      .keep_alive();
}

TEST(KeptConnections, ExchangesOnOtherThreadsTakeTheConnectionAnEarlierOneLeftOpen) {
  HttpTestServer server;
  server.set_handler(kept_open);
  for (const std::string target : {"/a", "/b", "/c"}) {
    EXPECT_EQ(fetch_on_new_thread(request_to(server.url(target))), "echo " + target);
  }
  EXPECT_EQ(server.connections_accepted(), 1u);
  for (const RecordedRequest& request : server.requests()) EXPECT_EQ(request.connection, 0u);

  // An exchange that asks for a connection of its own neither takes the kept one nor keeps its
  // own open.
  EXPECT_EQ(fetch_on_new_thread(request_to(server.url("/own"), Connections::Own)), "echo /own");
  EXPECT_EQ(server.connections_accepted(), 2u);
  EXPECT_TRUE(server.wait_for_closed_connections(1));
  EXPECT_EQ(fetch_on_new_thread(request_to(server.url("/d"))), "echo /d");
  EXPECT_EQ(server.connections_accepted(), 2u);
}

TEST(KeptConnections, ExchangesAtTheSameTimeEachOpenOneAndLaterOnesReuseThem) {
  constexpr std::size_t kParallel = 4;
  HttpTestServer gated;
  // The first answers wait for a signal, so that all exchanges are in flight at once.
  for (std::size_t i = 0; i < kParallel; ++i) {
    Reply reply;
    reply.wait_for_signal()
        .send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: keep-alive\r\n\r\nheld")
        .keep_alive();
    gated.enqueue(std::move(reply));
  }
  gated.set_handler(kept_open);
  std::vector<std::thread> threads;
  std::atomic<std::size_t> answered{0};
  for (std::size_t i = 0; i < kParallel; ++i) {
    threads.emplace_back([&] {
      const auto response = http_fetch(request_to(gated.url("/burst")));
      if (response && response->body == "held") ++answered;
    });
  }
  ASSERT_TRUE(gated.wait_for_requests(kParallel));
  for (std::size_t i = 0; i < kParallel; ++i) gated.signal();
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(answered.load(), kParallel);
  EXPECT_EQ(gated.connections_accepted(), kParallel);

  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(fetch_on_new_thread(request_to(gated.url("/later"))), "echo /later");
  }
  EXPECT_EQ(gated.connections_accepted(), kParallel);
}

TEST(KeptConnections, AConnectionTheServerClosedOrAFailedExchangeIsNotUsedAgain) {
  HttpTestServer server;
  // Announces keep-alive, then ends its side once the answer is out; the next exchange finds
  // the kept connection closed, lets it go and opens another.
  server.enqueue(Reply::status(200, "OK", {{"Connection", "keep-alive"}}, "closing"));
  server.set_handler(kept_open);
  EXPECT_EQ(fetch_on_new_thread(request_to(server.url("/closing"))), "closing");
  EXPECT_EQ(fetch_on_new_thread(request_to(server.url("/next"))), "echo /next");
  EXPECT_EQ(server.connections_accepted(), 2u);
  EXPECT_TRUE(server.wait_for_closed_connections(1));

  // A handler that stops the exchange halfway leaves a connection mid-answer; it is closed
  // rather than handed to the next exchange.
  Reply stream = Reply::chunked_head(200, "OK", {{"Connection", "keep-alive"}});
  stream.send(test::chunk("one")).stall();
  server.enqueue(std::move(stream));
  std::thread([&] {
    HttpHandlers handlers;
    handlers.on_body = [](std::string_view) { return false; };
    const auto result = http_stream(request_to(server.url("/stream")), handlers);
    EXPECT_FALSE(result);
  }).join();
  EXPECT_TRUE(server.wait_for_closed_connections(2));
  EXPECT_EQ(fetch_on_new_thread(request_to(server.url("/after"))), "echo /after");
  EXPECT_EQ(server.connections_accepted(), 3u);
}

// A TLS server on 127.0.0.1 that answers one request per connection and records, for each
// connection, whether the client resumed an earlier TLS session.
class ResumingTlsServer {
 public:
  explicit ResumingTlsServer(const testing::TestCertificates& certificates) {
    context_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(context_, certificates.server_chain_pem().c_str());
    SSL_CTX_use_PrivateKey_file(context_, certificates.server_key_pem().c_str(), SSL_FILETYPE_PEM);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0) {
      throw std::runtime_error("cannot listen");
    }
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ResumingTlsServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(context_);
  }
  ResumingTlsServer(const ResumingTlsServer&) = delete;
  ResumingTlsServer& operator=(const ResumingTlsServer&) = delete;

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::vector<bool> resumed() const {
    const std::lock_guard lock(mutex_);
    return resumed_;
  }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      SSL* ssl = SSL_new(context_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          const int n = SSL_read(ssl, buffer, sizeof buffer);
          if (n <= 0) break;
          request.append(buffer, static_cast<std::size_t>(n));
        }
        {
          const std::lock_guard lock(mutex_);
          resumed_.push_back(SSL_session_reused(ssl) == 1);
        }
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(fd);
    }
  }

  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<bool> resumed_;
};

TEST(SharedTlsSessions, AConnectionOpenedOnAnotherThreadResumesTheSession) {
  testing::TempDir dir;
  const testing::TestCertificates certificates(dir.path(), "IP:127.0.0.1");
  const testing::ScopedEnv trust("SSL_CERT_FILE", certificates.ca_pem().c_str());
  ResumingTlsServer server(certificates);
  // Connections of their own, so that each exchange makes a TLS handshake.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(fetch_on_new_thread(request_to(server.url(), Connections::Own)), "ok");
  }
  EXPECT_EQ(server.resumed(), (std::vector<bool>{false, true, true}));
}

}  // namespace
}  // namespace tovisk::net
