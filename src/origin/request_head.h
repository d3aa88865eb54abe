// The origin server's reading of a request head. The whole head has to arrive in the server's
// first read of the connection; this is the pure part of that reading, kept apart from sockets
// so that tests and the fuzzer can drive it with any bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovisk::origin {

// The largest first read, and with it the largest request head the server accepts.
inline constexpr std::size_t kFirstReadLimit = 65536;

// A request head. The views point into the bytes that were parsed (or at static text for the
// defaults), so they live as long as those bytes.
struct ParsedHead {
  std::string_view method;  // first token of the request line; "GET" when there is none
  std::string_view target;  // second token; "/" when there is none
  // Every later line that holds ":", split at the first ":", both sides trimmed, in order.
  std::vector<std::pair<std::string_view, std::string_view>> headers;
  // The value of the last Content-Length header; 0 without one or when it does not parse.
  std::uint64_t content_length = 0;
  // Where the body begins in the parsed bytes (just after the blank line).
  std::size_t body_offset = 0;
};

// The parsed head, or the reason the connection ends without an answer.
struct HeadResult {
  std::optional<ParsedHead> head;
  std::string error;  // set exactly when `head` is empty
};

// Parses what the first read of a connection returned: the head must end with CR LF CR LF inside
// these bytes ("incomplete http header" otherwise) and be valid UTF-8.
HeadResult parse_request_head(std::string_view first_read);

// A Content-Length value: decimal digits with an optional leading "+". Anything else, and a value
// too large for 64 bits, gives 0.
std::uint64_t parse_content_length(std::string_view value);

// The error text for bytes that are not valid UTF-8, naming where the first bad sequence starts;
// empty when the bytes are valid.
std::string utf8_error(std::string_view bytes);

}  // namespace tovisk::origin
