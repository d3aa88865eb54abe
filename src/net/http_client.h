// The one HTTP client of the shell, on libcurl. Every exchange with the service goes through it:
// probes, API forwarding, claims, manifests, downloads and uploads. It never reads proxy settings
// from the environment and verifies TLS against the system roots (SSL_CERT_FILE / SSL_CERT_DIR are
// honoured as OpenSSL honours them, so tests can trust a test CA).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovisk::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Time limits of one exchange. A limit left empty does not apply. (The explicit {} initializers
// let callers write designated initializers such as {.read = 5s} without warnings.)
struct HttpLimits {
  std::optional<std::chrono::milliseconds> connect{};  // TCP (and TLS) connection set-up
  std::optional<std::chrono::milliseconds> read{};     // longest wait for any answer byte
  std::optional<std::chrono::milliseconds> write{};    // longest stall while sending the body
  std::optional<std::chrono::milliseconds> overall{};  // whole exchange
};

enum class Redirects { Refuse, Follow };
enum class Compression { Identity, Gzip };  // Gzip: ask for gzip and hand on decoded bytes

// Own: the exchange opens a connection of its own and closes it when it ends. Kept: it takes an
// idle connection that an earlier Kept exchange left open, on whichever thread that ran, when
// one to the same server is idle, and leaves its connection open for the next when it went well
// (HTTP/2 where the server offers it). A connection left idle longer than curl's limit (118 s)
// is not used again.
enum class Connections { Own, Kept };

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;  // sent as given, in order; repeated names are sent repeatedly
  // The request body: either a whole string or a reader that fills the buffer and returns the
  // number of bytes written (0 = end). With neither, no body is sent.
  std::optional<std::string> body;
  std::function<std::size_t(char* buffer, std::size_t capacity)> body_reader;
  std::optional<std::uint64_t> body_length;  // with body_reader: the length, when known
  Redirects redirects = Redirects::Refuse;
  Compression compression = Compression::Identity;
  Connections connections = Connections::Own;
  HttpLimits limits;
};

struct HttpResponseHead {
  int status = 0;
  std::string reason;  // as the server sent it; empty where the protocol has none (HTTP/2)
  Headers headers;     // in the order received, names as sent
};

enum class HttpErrorKind {
  InvalidUrl,
  Resolve,
  Connect,
  Tls,
  Timeout,
  Send,
  Receive,
  Aborted,  // a handler asked to stop
  Other,
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Other;
  std::string detail;  // short lower-case reason, for logs only
};

// Streaming callbacks. Each returns false to abort the exchange (the result is then Aborted).
// (The {} initializers let callers name only the callbacks they need in designated initializers.)
struct HttpHandlers {
  std::function<bool(const HttpResponseHead&)> on_head{};  // once, before any body byte
  std::function<bool(std::string_view chunk)> on_body{};   // decoded body bytes as they arrive
  // Before the client waits for more of the answer: what has arrived so far has been handed to
  // on_head and on_body. A handler that holds back small pieces sends them on here.
  std::function<bool()> on_wait{};
};

// Runs one exchange, streaming the answer to the handlers. Returns the head of the final answer.
[[nodiscard]] std::expected<HttpResponseHead, HttpError> http_stream(const HttpRequest& request,
                                                                     const HttpHandlers& handlers);

struct HttpResponse {
  HttpResponseHead head;
  std::string body;
};

// Runs one exchange and collects the whole body.
[[nodiscard]] std::expected<HttpResponse, HttpError> http_fetch(const HttpRequest& request);

// A short English description of an error kind, for log lines and gateway answers.
std::string_view describe(HttpErrorKind kind);

}  // namespace tovisk::net
