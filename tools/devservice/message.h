// Plain request and response records shared by the transport (server.cpp) and the handlers. They
// carry no Beast types so that the handlers compile without it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovisk::devservice {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;   // as sent, e.g. "GET"
  std::string target;   // request target as sent, e.g. "/chat?x=1"
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
  HeaderList headers;   // in the order received, names as sent
  std::string body;
  std::int64_t received_ms = 0;  // wall clock, milliseconds since the Unix epoch
};

// An answer whose framing a test decides: the head as given, then the first `length` bytes of
// `body` exactly as they are (already chunk-encoded when the head says so), then the connection
// closes. Sending fewer bytes than the head announces is how a test drops a connection mid-body.
struct RawAnswer {
  std::string head;  // status line and header lines, each ending in CRLF, plus the empty line
  std::shared_ptr<const std::string> body;
  std::size_t length = 0;
};

struct Response {
  int status = 200;
  std::string content_type;  // empty: no Content-Type header
  std::string body;
  HeaderList headers;        // extra headers
  bool close = false;        // close the connection after sending
  std::optional<RawAnswer> raw;  // when set, sent instead of the fields above
  bool drop = false;         // close the connection without sending anything
};

// A JSON response with the given status; the body is sent as given.
Response json_response(int status, std::string body);

}  // namespace tovisk::devservice
