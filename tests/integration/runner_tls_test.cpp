// The WebSocket client over TLS against a small OpenSSL server on 127.0.0.1 with a certificate
// made for the test: verification against the trusted roots (SSL_CERT_FILE), host names, SNI.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "net/websocket_client.h"

namespace {

using namespace std::chrono_literals;
using tovisk::net::connect_websocket;
using tovisk::net::WsConnectFailure;
using tovisk::net::WsEventKind;

// A self-signed certificate for one DNS name or IP address, written to a PEM file.
struct TestCertificate {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::filesystem::path pem;

  explicit TestCertificate(const std::string& subject_alt_name) {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    // Version value 2 is X.509 v3, which is needed for the subjectAltName and basicConstraints
    // extensions added below.
    X509_set_version(cert, 2);
    // A serial number from rand()+1; collisions between test certificates do not matter because
    // each one is trusted or served on its own.
    ASN1_INTEGER_set(X509_get_serialNumber(cert), std::rand() + 1);
    // Valid from an hour ago to a day ahead, so a small clock difference between the signing and
    // the handshake cannot make the certificate not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("tovisk test"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Issuer and subject are both this certificate, so extensions that refer to the issuer resolve
    // against itself.
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    for (const auto& [nid, value] :
         {std::pair{NID_subject_alt_name, subject_alt_name},
          std::pair{NID_basic_constraints, std::string("critical,CA:TRUE")}}) {
      X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
      X509_add_ext(cert, extension, -1);
      // X509_add_ext keeps its own copy of the extension, so the one built here is freed at once.
      X509_EXTENSION_free(extension);
    }
    X509_sign(cert, key, EVP_sha256());
    // The process id plus a random number keeps the files of several certificates, and of parallel
    // test processes, apart in the shared temp folder.
    pem = std::filesystem::temp_directory_path() /
          ("tovisk-tls-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()) + ".pem");
    FILE* file = std::fopen(pem.c_str(), "w");
    PEM_write_X509(file, cert);
    std::fclose(file);
  }
  ~TestCertificate() {
    X509_free(cert);
    EVP_PKEY_free(key);
    std::filesystem::remove(pem);
  }
};

// Computes Sec-WebSocket-Accept: SHA-1 over the client's key joined with the protocol's fixed
// suffix, then base64. The 20-byte digest encodes to 28 characters, well inside the 64-byte
// buffer. EVP_EncodeBlock returns that length without counting its trailing NUL.
std::string accept_key(const std::string& key) {
  const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  unsigned char out[64] = {};
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// Serves one connection: TLS, the opening handshake, one text frame out, one frame in.
class TlsWebSocketServer {
 public:
  // Binding to port 0 lets the kernel choose a free loopback port, and getsockname reads it back.
  // The thread starts last, so serve() sees the context, listener and port already set.
  TlsWebSocketServer(const TestCertificate& certificate, std::string greeting)
      : greeting_(std::move(greeting)) {
    context_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(context_, certificate.cert);
    SSL_CTX_use_PrivateKey(context_, certificate.key);
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listener down wakes a serve() still blocked in accept when no client ever
  // connected. Without that, join would hang, as it does in the tests whose client fails before
  // connecting.
  ~TlsWebSocketServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
    SSL_CTX_free(context_);
  }

  std::uint16_t port() const { return port_; }
  // The accessors lock because serve() writes these strings on its own thread while a test may
  // read them.
  std::string server_name() const {
    std::lock_guard lock(mutex_);
    return server_name_;
  }
  std::string request() const {
    std::lock_guard lock(mutex_);
    return request_;
  }
  std::string received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  // Handles exactly one connection and then ends. A failed TLS handshake (untrusted or misnamed
  // certificate) just frees the session.
  void serve() {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      {
        std::lock_guard lock(mutex_);
        // SSL_get_servername is null when the client sent no SNI, as for an IP address; that case
        // is stored as an empty string.
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        server_name_ = name ? name : "";
      }
      converse(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
  }

  void converse(SSL* ssl) {
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos && SSL_read(ssl, &c, 1) == 1) head += c;
    {
      std::lock_guard lock(mutex_);
      request_ = head;
    }
    const std::string marker = "Sec-WebSocket-Key: ";
    const auto at = head.find(marker);
    if (at == std::string::npos) return;
    // The key runs from just after the marker up to the end of its header line.
    const std::string key =
        head.substr(at + marker.size(), head.find("\r\n", at) - at - marker.size());
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
        accept_key(key) + "\r\n\r\n";
    SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
    // Byte 0x81 is FIN plus the text opcode. The second byte is the unmasked payload length, which
    // is only correct for greetings under 126 bytes, as both tests use.
    std::string frame = {static_cast<char>(0x81), static_cast<char>(greeting_.size())};
    frame += greeting_;
    SSL_write(ssl, frame.data(), static_cast<int>(frame.size()));

    // The client frame must be masked: a 2-byte header, a 4-byte mask, then the payload XORed with
    // mask[i % 4]. If any read comes up short, received_ stays empty.
    unsigned char header[2];
    if (SSL_read(ssl, header, 2) != 2) return;
    const std::size_t length = header[1] & 0x7F;  // short frames only
    unsigned char mask[4];
    if (SSL_read(ssl, mask, 4) != 4) return;
    std::string payload(length, '\0');
    if (length > 0 &&
        SSL_read(ssl, payload.data(), static_cast<int>(length)) != static_cast<int>(length))
      return;
    for (std::size_t i = 0; i < length; ++i)
      payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    std::lock_guard lock(mutex_);
    received_ = payload;
  }

  std::string greeting_;
  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::string server_name_;
  std::string request_;
  std::string received_;
};

// Points OpenSSL's default verify locations at one PEM file and a folder that does not exist, so
// the client trusts only that certificate. The variables are process-wide and are removed again on
// destruction.
class TrustOnly {
 public:
  explicit TrustOnly(const std::filesystem::path& pem) {
    ::setenv("SSL_CERT_FILE", pem.c_str(), 1);
    ::setenv("SSL_CERT_DIR", "/nonexistent", 1);
  }
  ~TrustOnly() {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
  }
};

// Checks that the client sent SNI, kept the percent-encoded target as written, put the port in
// Host, and added none of the optional headers.
TEST(RunnerTls, ConnectsToATrustedServerSendingItsNameAndOnlyTheStandardHeaders) {
  TestCertificate certificate("DNS:localhost");
  TrustOnly trust(certificate.pem);
  TlsWebSocketServer server(certificate, R"({"op":"engine_status"})");
  const std::string url =
      "wss://localhost:" + std::to_string(server.port()) + "/_api/runner/ws?token=t%2B1";
  auto connection = connect_websocket(url);
  ASSERT_TRUE(connection.has_value()) << connection.error().detail;
  const auto event = (*connection)->read_until(std::chrono::steady_clock::now() + 10s);
  EXPECT_EQ(event.kind, WsEventKind::Text);
  EXPECT_EQ(event.data, R"({"op":"engine_status"})");
  EXPECT_TRUE((*connection)->send_text("answer"));
  // Closing the client ends the exchange. The server recorded the name and request before it sent
  // the greeting that was read above.
  connection->reset();

  EXPECT_EQ(server.server_name(), "localhost");
  const std::string request = server.request();
  EXPECT_TRUE(request.starts_with("GET /_api/runner/ws?token=t%2B1 HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("Host: localhost:" + std::to_string(server.port()) + "\r\n"),
            std::string::npos)
      << request;
  EXPECT_EQ(request.find("User-Agent"), std::string::npos) << request;
  EXPECT_EQ(request.find("Sec-WebSocket-Extensions"), std::string::npos) << request;
  EXPECT_EQ(request.find("Sec-WebSocket-Protocol"), std::string::npos) << request;
}

TEST(RunnerTls, TheClientsFrameArrivesWhole) {
  TestCertificate certificate("DNS:localhost");
  TrustOnly trust(certificate.pem);
  TlsWebSocketServer server(certificate, "hi");
  auto connection =
      connect_websocket("wss://localhost:" + std::to_string(server.port()) + "/runner/ws");
  ASSERT_TRUE(connection.has_value()) << connection.error().detail;
  ASSERT_EQ((*connection)->read_until(std::chrono::steady_clock::now() + 10s).kind,
            WsEventKind::Text);
  ASSERT_TRUE((*connection)->send_text(R"({"type":"heartbeat"})"));
  // The server reads it before it closes; its closing then shows as a failed read.
  const auto end = (*connection)->read_until(std::chrono::steady_clock::now() + 10s);
  EXPECT_EQ(end.kind, WsEventKind::Failed);
  EXPECT_EQ(server.received(), R"({"type":"heartbeat"})");
}

// TLS sends no SNI for an IP literal, so the client must verify against the certificate's IP entry
// instead.
TEST(RunnerTls, AnIpAddressIsVerifiedWithoutAServerName) {
  TestCertificate certificate("IP:127.0.0.1");
  TrustOnly trust(certificate.pem);
  TlsWebSocketServer server(certificate, "hi");
  auto connection =
      connect_websocket("wss://127.0.0.1:" + std::to_string(server.port()) + "/runner/ws");
  ASSERT_TRUE(connection.has_value()) << connection.error().detail;
  connection->reset();
  EXPECT_EQ(server.server_name(), "");
}

// "stranger" carries the right name but is not the trusted root. "misnamed" is trusted but names
// other.test, not localhost.
TEST(RunnerTls, UntrustedOrMisnamedCertificatesFailToConnect) {
  TestCertificate trusted("DNS:localhost");
  TestCertificate stranger("DNS:localhost");
  TestCertificate misnamed("DNS:other.test");
  const struct {
    const char* name;
    const TestCertificate& served;
    const TestCertificate& trusted;
  } cases[] = {
      {"not among the trusted roots", stranger, trusted},
      {"for another host", misnamed, misnamed},
  };
  for (const auto& c : cases) {
    // Trust and server are scoped to each case. The server's destructor wakes or ends its thread
    // after the refused handshake.
    TrustOnly trust(c.trusted.pem);
    TlsWebSocketServer server(c.served, "hi");
    auto connection =
        connect_websocket("wss://localhost:" + std::to_string(server.port()) + "/runner/ws");
    ASSERT_FALSE(connection.has_value()) << c.name;
    EXPECT_EQ(connection.error().failure, WsConnectFailure::Failed)
        << c.name << ": " << connection.error().detail;
  }
}

// A plain TCP server that reads the ClientHello as if it were a request and answers with HTTP. The
// client must report a failed connection instead of mistaking the answer for TLS.
TEST(RunnerTls, APlainServerIsNotATlsServer) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 1);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::thread server([listener] {
    const int fd = ::accept(listener, nullptr, nullptr);
    char buffer[1024];
    (void)::recv(fd, buffer, sizeof buffer, 0);
    const std::string answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(fd);
  });
  auto connection = connect_websocket("wss://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
                                      "/runner/ws");
  // The join waits for the client to close, which happens once connect_websocket has returned.
  server.join();
  ::close(listener);
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error().failure, WsConnectFailure::Failed) << connection.error().detail;
}

TEST(RunnerTls, AMalformedAddressFailsWithoutTouchingTheNetwork) {
  // An empty string, a scheme with no host, a wrong scheme, an unclosed IPv6 bracket and an empty
  // host: each must fail before any connection, since nothing listens.
  for (const char* url : {"", "ws://", "http://127.0.0.1/x", "wss://[::1", "ws:///runner/ws"}) {
    auto connection = connect_websocket(url);
    ASSERT_FALSE(connection.has_value()) << url;
    EXPECT_EQ(connection.error().failure, WsConnectFailure::Failed) << url;
  }
}

}  // namespace
