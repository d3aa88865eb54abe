// What the origin server and the API gateway share: the page's request as the server parsed it,
// the connection back to the page, and the plain error answers.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "net/http_client.h"

namespace tovisk::origin {

struct PageRequest {
  std::string method;
  std::string target;
  net::Headers headers;  // in the order received, names and values trimmed
  std::string body;
};

// The connection back to the page. A write either sends every byte or fails with a short
// lower-case reason (the connection is then finished).
class PageConnection {
 public:
  virtual ~PageConnection() = default;
  virtual std::expected<void, std::string> write_all(std::string_view bytes) = 0;
};

// The standard reason phrase of a status code (the origin server's own answers, and the gateway's
// when the service's protocol carries none); empty for unregistered codes.
std::string_view reason_phrase(int status);

// Writes "HTTP/1.1 <code> <reason>", Content-Type, Content-Length, "Connection: close", a blank
// line and the body.
std::expected<void, std::string> write_error_answer(PageConnection& connection, int status,
                                                    std::string_view content_type,
                                                    std::string_view body);

// Receives every request whose target begins with "/_api". Returns an error text when the
// connection ends without a complete answer; the server logs it.
using ApiHandler =
    std::function<std::expected<void, std::string>(const PageRequest&, PageConnection&)>;

}  // namespace tovisk::origin
