/*
 * Pure checks and parsers for HTTP text: white space and trimming, screening of tokens and values,
 * header lookup that ignores ASCII case, and decimal lengths; trim and parse_length build on
 * is_space.
 */
#include "net/http_text.h"

#include <algorithm>

#include "util/text.h"

namespace tovisk::net {

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() &&
         (is_space(text.front()) || text.front() == '\r' || text.front() == '\n')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (is_space(text.back()) || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    if (c >= '0' && c <= '9') return true;
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool is_safe_value(std::string_view text) {
  // The explicit length 3 puts the NUL in the set; a view built from the literal alone would end
  // before it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (text::iequals_ascii(key, name)) return &value;
  }
  return nullptr;
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
  text = trim(text);
  // Nineteen digits cannot overflow: 9,999,999,999,999,999,999 is below 2^64, about 1.8e19, so the
  // loop needs no overflow check.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

}  // namespace tovisk::net
