#include "origin/gateway.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>

#include "util/config.h"
#include "origin/cookie_jar.h"
#include "origin/gate.h"
#include "net/http_text.h"
#include "origin/service.h"
#include "util/text.h"

namespace tovisk::origin {
namespace {

using namespace std::chrono_literals;

// Answer headers the page gets, in this order, under these names. Everything else stays with
// the gateway: set-cookie goes to the jar, and the framing headers (content-length,
// content-encoding, transfer-encoding) describe the service's connection, not the page's, which
// carries the decoded body until it closes.
constexpr std::string_view kPassedBack[] = {
    "content-type",  "cache-control", "content-disposition", "accept-ranges",
    "last-modified", "etag",          "x-request-id",
};

constexpr std::string_view kNeverForwarded[] = {
    "connection",
    "keep-alive",
    "proxy-authenticate",
    "proxy-authorization",
    "te",
    "trailers",
    "transfer-encoding",
    "upgrade",
    "host",
    "content-length",
    "cookie",
    "origin",
    "referer",
    "accept-encoding",
    "x-tovisk-client",
    "x-tovisk-client-version",
    "x-tovisk-client-os",
    "x-tovisk-origin",
};

// A page header whose name is not an RFC 9110 token, or whose value holds a line break or NUL,
// cannot be written into a request without corrupting it; such a header is left out rather than
// failing the whole request (the client's own text rules decide).
using net::is_safe_value;
using net::is_token;

net::HttpLimits forwarding_limits() {
  // An event stream may stay silent for up to an hour between events; a body upload may stall
  // for two minutes. There is no overall limit: downloads and streams last as long as they last.
  return net::HttpLimits{.connect = 15s, .read = 3600s, .write = 120s};
}

}  // namespace

bool is_never_forwarded(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  if (lower.starts_with("sec-fetch-") || lower.starts_with("sec-ch-")) {
    return true;
  }
  return std::ranges::find(kNeverForwarded, std::string_view(lower)) != std::end(kNeverForwarded);
}

void set_header(net::Headers& headers, std::string name, std::string value) {
  if (!name.starts_with("x-") && !name.starts_with("X-")) {
    std::erase_if(headers, [&name](const auto& header) { return header.first == name; });
  }
  headers.emplace_back(std::move(name), std::move(value));
}

net::Headers forwarded_headers(const net::Headers& page_headers, std::string_view cookie_header,
                               std::string_view web_url) {
  net::Headers out;
  for (const auto& [name, value] : page_headers) {
    if (is_never_forwarded(name) || !is_token(name) || !is_safe_value(value)) {
      continue;
    }
    set_header(out, name, value);
  }
  if (!cookie_header.empty()) {
    set_header(out, "Cookie", std::string(cookie_header));
  }
  const std::string_view origin = text::trim_trailing_slashes(web_url);
  if (!origin.empty() && is_safe_value(origin)) {
    set_header(out, "Origin", std::string(origin));
  }
  set_header(out, "X-Tovisk-Client", "desktop");
  set_header(out, "X-Tovisk-Client-Version", std::string(config::version()));
  // The platform's own word ("win", "linux"), the same one the user agent carries, so the
  // service can tell which build of the shell is calling.
  set_header(out, "X-Tovisk-Client-OS", std::string(config::client_os()));
  return out;
}

std::string_view standard_reason_phrase(int status) { return reason_phrase(status); }

std::string page_answer_head(const net::HttpResponseHead& head) {
  std::string text = "HTTP/1.1 " + std::to_string(head.status) + " ";
  // HTTP/2 and HTTP/3 answers carry no reason phrase; the page still gets the usual one.
  text += head.reason.empty() ? standard_reason_phrase(head.status) : head.reason;
  text += "\r\nConnection: close\r\n";
  for (const std::string_view name : kPassedBack) {
    if (const std::string* value = net::find_header(head.headers, name)) {
      text += name;
      text += ": ";
      text += *value;
      text += "\r\n";
    }
  }
  text += "\r\n";
  return text;
}

bool has_dot_segment(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (path.starts_with("/_api")) {
    path.remove_prefix(5);
  }
  const std::string decoded = percent_decode_bytes(path);
  std::string_view rest = decoded;
  for (;;) {
    const std::size_t end = rest.find_first_of("/\\");
    const std::string_view segment = rest.substr(0, end);
    if (segment == "." || segment == "..") {
      return true;
    }
    if (end == std::string_view::npos) {
      return false;
    }
    rest.remove_prefix(end + 1);
  }
}

ApiVerdict judge_api_request(const OriginState& state, std::string_view target,
                             const net::Headers& headers) {
  const std::optional<std::string> forwarded = check_gate(target, headers, state.gate_secret);
  if (!forwarded) {
    return ApiVerdict::Forbidden;
  }
  return has_dot_segment(*forwarded) ? ApiVerdict::BadRequest : ApiVerdict::Forward;
}

std::expected<void, std::string> handle_api_request(const OriginState& state,
                                                    const PageRequest& request,
                                                    PageConnection& connection) {
  const std::optional<std::string> target =
      check_gate(request.target, request.headers, state.gate_secret);
  if (!target) {
    return write_error_answer(connection, 403, "text/plain", "Forbidden");
  }
  if (has_dot_segment(*target)) {
    return write_error_answer(connection, 400, "text/plain", "Bad Request");
  }

  net::HttpRequest upstream;
  upstream.method = request.method;
  upstream.url = api_address(state.api_base, *target);
  // The jar's lock is held only while the header is built, never across the exchange.
  const std::string cookies = state.cookie_jar ? state.cookie_jar->cookie_header() : std::string();
  upstream.headers = forwarded_headers(request.headers, cookies, state.web_url);
  if (request.method != "GET" && request.method != "HEAD" && !request.body.empty()) {
    upstream.body = request.body;
  }
  upstream.redirects = net::Redirects::Refuse;  // a 3xx answer goes to the page as it is
  // A range of a compressed representation is not a range of the file the page asked about, so
  // range requests ask for the identity encoding.
  upstream.compression =
      net::find_header(request.headers, "range") != nullptr ? net::Compression::Identity : net::Compression::Gzip;
  upstream.limits = forwarding_limits();
  // The page's calls come in bursts on many connections, each served on its own thread; they all
  // take the service's connections that earlier calls left open, whatever thread made them, rather
  // than opening (and handshaking) one each.
  upstream.connections = net::Connections::Kept;

  bool head_started = false;
  std::optional<std::string> page_error;
  // The answer head waits here for the first body bytes, so that a small answer reaches the page
  // in one write. It goes out alone when the service makes the gateway wait for the body, and
  // when the answer has none.
  std::string held_head;
  const auto send_held_head = [&](std::string_view first_piece) {
    if (held_head.empty()) return true;
    held_head += first_piece;
    auto written = connection.write_all(held_head);
    held_head.clear();
    if (!written) {
      page_error = std::move(written.error());
      return false;
    }
    return true;
  };
  net::HttpHandlers handlers;
  handlers.on_head = [&](const net::HttpResponseHead& head) {
    head_started = true;
    // The cookies are in the jar (and its file) before the page sees any part of the answer,
    // whatever the status.
    if (state.cookie_jar) {
      state.cookie_jar->store_set_cookies(head.headers);
    }
    held_head = page_answer_head(head);
    return true;
  };
  handlers.on_body = [&](std::string_view chunk) {
    if (!held_head.empty()) {
      const std::string_view piece = chunk.substr(0, kPieceSize);
      if (!send_held_head(piece)) return false;
      chunk.remove_prefix(piece.size());
    }
    while (!chunk.empty()) {
      const std::string_view piece = chunk.substr(0, kPieceSize);
      if (auto written = connection.write_all(piece); !written) {
        page_error = std::move(written.error());
        return false;
      }
      chunk.remove_prefix(piece.size());
    }
    return true;
  };
  handlers.on_wait = [&] { return send_held_head({}); };

  const auto result = net::http_stream(upstream, handlers);
  if (page_error) {
    return std::unexpected(std::move(*page_error));
  }
  if (!send_held_head({})) {
    return std::unexpected(std::move(*page_error));
  }
  if (!result) {
    if (!head_started) {
      std::string body = "Bad gateway: ";
      body += net::describe(result.error().kind);
      return write_error_answer(connection, 502, "text/plain", body);
    }
    // The head already went out; the page sees a body cut short when the connection closes.
    return std::unexpected("api answer: " + result.error().detail);
  }
  return {};
}

ApiRoute make_gateway(std::shared_ptr<const OriginState> state) {
  return ApiRoute(
      [state](const PageRequest& head) {
        return judge_api_request(*state, head.target, head.headers);
      },
      [state](const PageRequest& request, PageConnection& connection) {
        return handle_api_request(*state, request, connection);
      });
}

}  // namespace tovisk::origin
