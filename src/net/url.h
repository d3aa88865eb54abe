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

}  // namespace tovisk::net
