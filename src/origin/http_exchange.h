// What the origin server and the API gateway share: the page's request as the server parsed it,
// the connection back to the page, and the plain error answers.
#pragma once

#include <concepts>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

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

// What the API side says about a request from its head alone, before any body byte is read.
enum class ApiVerdict {
  Forward,     // read the body and hand the request to the handler
  Forbidden,   // 403 "Forbidden": the gate is missing or wrong
  BadRequest,  // 400 "Bad Request": the target cannot be forwarded
};

// Judges a request whose body is still empty. A request that is not forwarded gets its error
// answer only after its announced body has been read and dropped, so a client without the gate
// can never make the shell hold a body.
using ApiAdmission = std::function<ApiVerdict(const PageRequest& head)>;

// The API side of the origin server: the judgement on the head, then the handler.
struct ApiRoute {
  // A handler alone admits every head (the tests' recording handlers).
  template <typename Handler>
    requires std::constructible_from<ApiHandler, Handler>
  ApiRoute(Handler handler)  // NOLINT(google-explicit-constructor): a handler is a route
      : handle(std::move(handler)) {}
  ApiRoute(ApiAdmission admission, ApiHandler handler)
      : admit(std::move(admission)), handle(std::move(handler)) {}

  ApiAdmission admit;  // empty: every head is forwarded
  ApiHandler handle;
};

}  // namespace tovisk::origin
