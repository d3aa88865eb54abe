/*
 * Parses the head of an HTTP request out of a connection's first read, without touching sockets.
 * parse_request_head finds the blank line that ends the head and rejects text that is not valid
 * UTF-8, taking the message from utf8_error. It then splits the request line into tokens separated
 * by Unicode white space, and each later line into a trimmed name and value. The helpers decode
 * code points and walk lines and tokens, and they assume validated text, which is why validation
 * comes before any splitting. The returned views point into the caller's bytes.
 */
#include "origin/request_head.h"

#include <algorithm>
#include <limits>

#include "util/text.h"

namespace tovisk::origin {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes the code point at the front of valid UTF-8 text; `length` receives its byte count.
char32_t front_code_point(std::string_view s, std::size_t& length) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    length = 1;
    return b0;
  }
  // Lead bytes from 0xF0 mean four bytes, from 0xE0 three, otherwise two; the mask keeps the
  // lead's payload bits (0x1F, 0x0F or 0x07), and the loop's size bound stops at the end of
  // truncated text.
  length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  char32_t cp = b0 & (0x7F >> length);
  for (std::size_t i = 1; i < length && i < s.size(); ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  }
  return cp;
}

// The Unicode White_Space property, the same set that text::trim removes.
bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // Adds the run U+2000 to U+200A, the typographic spaces.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Takes the next white-space-separated token from the front of `rest` (valid UTF-8); empty when
// only white space is left.
std::string_view next_token(std::string_view& rest) {
  std::size_t length = 0;
  // Skips leading white space a whole code point at a time, so multi-byte spaces such as U+3000
  // are dropped too.
  while (!rest.empty() && is_white_space(front_code_point(rest, length))) {
    rest.remove_prefix(length);
  }
  std::size_t end = 0;
  while (end < rest.size() && !is_white_space(front_code_point(rest.substr(end), length))) {
    end += length;
  }
  const std::string_view token = rest.substr(0, end);
  rest.remove_prefix(end);
  return token;
}

// Takes the next line from the front of `rest`; a CR just before the LF is not part of it.
std::string_view next_line(std::string_view& rest) {
  // Without a LF the rest is the final line and comes back whole, a trailing CR included.
  const std::size_t lf = rest.find('\n');
  if (lf == std::string_view::npos) {
    const std::string_view line = rest;
    rest = {};
    return line;
  }
  std::string_view line = rest.substr(0, lf);
  rest.remove_prefix(lf + 1);
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  return line;
}

}  // namespace

std::uint64_t parse_content_length(std::string_view value) {
  // "+12" gives 12; a lone "+" becomes empty and gives 0, and "-1" fails the digit check below and
  // gives 0.
  if (!value.empty() && value.front() == '+') {
    value.remove_prefix(1);
  }
  if (value.empty()) {
    return 0;
  }
  std::uint64_t result = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : value) {
    if (c < '0' || c > '9') {
      return 0;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying that result * 10 + digit still fits: 18446744073709551615 parses,
    // while 18446744073709551616 gives 0.
    if (result > (kMax - digit) / 10) {
      return 0;
    }
    result = result * 10 + digit;
  }
  return result;
}

std::string utf8_error(std::string_view bytes) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const auto invalid = [](std::size_t index, int length) {
    return "invalid utf-8 sequence of " + std::to_string(length) + " bytes from index " +
           std::to_string(index);
  };
  const auto incomplete = [](std::size_t index) {
    return "incomplete utf-8 byte sequence from index " + std::to_string(index);
  };
  std::size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char b0 = at(i);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    // width is the sequence length; low and high bound only the second byte, which is where
    // overlong forms, surrogates and values above U+10FFFF show up.
    int width = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      width = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      width = 3;
      low = b0 == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
      high = b0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      width = 4;
      low = b0 == 0xF0 ? 0x90 : 0x80;
      high = b0 == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
    } else {
      // Stray continuation bytes, 0xC0, 0xC1 and leads from 0xF5 are rejected on their own: "\x80"
      // gives "invalid utf-8 sequence of 1 bytes from index 0".
      return invalid(i, 1);
    }
    if (i + 1 >= bytes.size()) {
      return incomplete(i);
    }
    if (at(i + 1) < low || at(i + 1) > high) {
      return invalid(i, 1);
    }
    // Later bytes only need to be continuation bytes; a failure at byte k reports k bytes, so
    // "\xE2\x82A" gives a sequence of 2 bytes from index 0.
    for (int k = 2; k < width; ++k) {
      if (i + static_cast<std::size_t>(k) >= bytes.size()) {
        return incomplete(i);
      }
      if (!is_continuation(at(i + static_cast<std::size_t>(k)))) {
        return invalid(i, k);
      }
    }
    i += static_cast<std::size_t>(width);
  }
  return {};
}

HeadResult parse_request_head(std::string_view first_read) {
  // The head is everything before the first CR LF CR LF, and body_offset lands just past it: "GET
  // / HTTP/1.1\r\n\r\nabc" gives a body offset of 18.
  const std::size_t head_end = first_read.find(kHeadEnd);
  if (head_end == std::string_view::npos) {
    return {.head = std::nullopt, .error = "incomplete http header"};
  }
  const std::string_view head = first_read.substr(0, head_end);
  // Must come before the line and token splitting, whose code point decoding assumes valid UTF-8.
  if (!text::is_valid_utf8(head)) {
    return {.head = std::nullopt, .error = utf8_error(head)};
  }

  ParsedHead parsed;
  parsed.body_offset = head_end + kHeadEnd.size();
  std::string_view rest = head;
  std::string_view request_line = next_line(rest);
  // Tokens after the target, such as the HTTP version, are left unread.
  const std::string_view method = next_token(request_line);
  const std::string_view target = next_token(request_line);
  parsed.method = method.empty() ? std::string_view("GET") : method;
  parsed.target = target.empty() ? std::string_view("/") : target;

  // One more than the number of LFs bounds the header lines, so the vector does not grow while it
  // fills.
  parsed.headers.reserve(static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '\n')) + 1);
  while (!rest.empty()) {
    const std::string_view line = next_line(rest);
    const std::size_t colon = line.find(':');
    // A line without ':' is dropped without failing the request.
    if (colon == std::string_view::npos) {
      continue;
    }
    const std::string_view name = text::trim(line.substr(0, colon));
    const std::string_view value = text::trim(line.substr(colon + 1));
    if (text::iequals_ascii(name, "content-length")) {
      // A later Content-Length overwrites an earlier one, while every one of them stays in
      // headers.
      parsed.content_length = parse_content_length(value);
    }
    parsed.headers.emplace_back(name, value);
  }
  return {.head = std::move(parsed), .error = {}};
}

}  // namespace tovisk::origin
