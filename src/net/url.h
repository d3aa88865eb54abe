// URL helpers on Boost.URL with the web's rules for special schemes: scheme and host compared
// without case, default ports filled in. Every same-origin decision goes through here.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovisk::net {

struct Url {
  std::string scheme;  // lower case
  std::string host;    // lower case for http(s), ws(s); IPv6 keeps its brackets
  std::optional<std::uint16_t> port;  // as written
  std::string path;    // encoded, as written
  std::string query;   // encoded, without "?"; empty when absent
  bool has_query = false;
  bool has_userinfo = false;
};

// Parses an absolute URL (a scheme is required). The error is the parser's message.
std::expected<Url, std::string> parse_url(std::string_view text);

// The port written, else the scheme's default (http 80, https 443, ws 80, wss 443).
std::optional<std::uint16_t> effective_port(const Url& url);

// Scheme, host and port equal, with default ports filled in. Unparsable addresses never match.
bool same_origin(std::string_view a, std::string_view b);

// The value of the first query parameter whose name is `name`, both form-decoded ("+" is a space,
// escapes are decoded), or nothing when no parameter has that name. A name written without "="
// has the empty value. Decoded bytes that are not UTF-8 become U+FFFD, so the result is always
// text.
std::optional<std::string> first_query_param(const Url& url, std::string_view name);

// The host as browsers read it, so that two spellings of one address compare equal: escapes
// decoded, ASCII letters in lower case, an IPv4 address in any numeric spelling browsers accept
// ("127.1", "0x7f.0.0.1", "2130706433", a trailing ".") in dotted decimal, and an IPv6 address
// (with or without brackets) compressed within brackets. Any other host comes back decoded and in
// lower case.
std::string canonical_host(std::string_view host);

}  // namespace tovisk::net
