// The text rules the HTTP client applies to requests and answers: which methods and header names
// may go out (RFC 9110 tokens) and which header values (no line break or NUL), how a header is
// found (names compared without regard to ASCII case), how a length is read, and the HTTP white
// space around a value (space and tab, plus the CR LF curl leaves at the end of a line; unlike
// text::trim, no other Unicode white space).
//
// Thread: any; these are pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.h"

namespace tovisk::net {

// Space or tab: the white space inside an HTTP line.
bool is_space(char c);

// Without the spaces, tabs, CRs and LFs at either end.
std::string_view trim(std::string_view text);

// RFC 9110 token characters; anything else in a method or header name could smuggle extra lines
// or words into the request.
bool is_token(std::string_view text);

// Holds no CR, LF or NUL, so it cannot end its line early.
bool is_safe_value(std::string_view text);

// The value of the first header with that name, or null.
const std::string* find_header(const Headers& headers, std::string_view name);

// Decimal digits only, at most 19 of them, after trimming; nothing for anything else.
std::optional<std::uint64_t> parse_length(std::string_view text);

}  // namespace tovisk::net
