#include "net/url.h"

#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url_view.hpp>

#include <cstdint>
#include <vector>

#include "util/text.h"

namespace tovisk::net {
namespace urls = boost::urls;

namespace {

// One part of a browser's IPv4 spelling: decimal, octal after a leading "0", or hexadecimal after
// "0x". Values beyond 32 bits are refused before they can overflow.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) {
    return std::nullopt;
  }
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= radix) {
      return std::nullopt;
    }
    value = value * radix + digit;
    if (value > 0xFFFFFFFFu) {
      return std::nullopt;
    }
  }
  return value;
}

// Reads a host the way browsers read IPv4 hosts and writes it in dotted decimal; nothing when it
// is not an IPv4 address.
std::optional<std::string> ipv4_dotted(std::string_view host) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) {
      break;
    }
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) {
    parts.pop_back();
  }
  if (parts.size() > 4) {
    return std::nullopt;
  }
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto n = ipv4_number(part);
    if (!n) {
      return std::nullopt;
    }
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) {
      return std::nullopt;
    }
  }
  // The last part fills every byte the earlier parts left: "127.1" is 127.0.0.1.
  const std::size_t last_bytes = 5 - numbers.size();
  if (numbers.back() >= (std::uint64_t{1} << (8 * last_bytes))) {
    return std::nullopt;
  }
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) +
         "." + std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

}  // namespace

std::expected<Url, std::string> parse_url(std::string_view text) {
  // parse_uri rather than parse_absolute_uri: both require a scheme, but only parse_uri accepts a
  // fragment, and browsers hand us addresses such as "/chat#latest" every day.
  const auto r = urls::parse_uri(text);
  if (!r) {
    return std::unexpected(r.error().message());
  }
  const urls::url_view& v = *r;
  // Boost.URL 1.81 ends a host early when it begins like an IPv4 address ("127.0.0.1.evil.example"
  // reads as host 127.0.0.1 with the path ".evil.example/"). After an authority a path is empty or
  // starts with "/", so any other path means the host was misread and the address is refused.
  if (v.has_authority() && !v.encoded_path().empty() && !v.encoded_path().starts_with('/')) {
    return std::unexpected("invalid host");
  }
  Url out;
  out.scheme = text::ascii_lower(v.scheme());
  out.host = v.encoded_host_address();
  if (out.scheme == "http" || out.scheme == "https" || out.scheme == "ws" || out.scheme == "wss") {
    if (out.host.empty()) {
      return std::unexpected("empty host");
    }
    out.host = text::ascii_lower(out.host);
  }
  // A written but empty port ("http://h:/") counts as absent, as browsers treat it.
  if (v.has_port() && !v.port().empty()) {
    if (v.port().size() > 5) {
      return std::unexpected("invalid port");
    }
    const unsigned long n = std::stoul(std::string(v.port()));
    if (n > 65535) {
      return std::unexpected("invalid port");
    }
    out.port = static_cast<std::uint16_t>(n);
  }
  out.has_userinfo = v.has_userinfo();
  out.path = v.encoded_path();
  out.has_query = v.has_query();
  out.query = v.encoded_query();
  return out;
}

std::optional<std::uint16_t> effective_port(const Url& url) {
  if (url.port) {
    return url.port;
  }
  if (url.scheme == "http" || url.scheme == "ws") {
    return 80;
  }
  if (url.scheme == "https" || url.scheme == "wss") {
    return 443;
  }
  return std::nullopt;
}

bool same_origin(std::string_view a, std::string_view b) {
  const auto ua = parse_url(a);
  const auto ub = parse_url(b);
  if (!ua || !ub) {
    return false;
  }
  return ua->scheme == ub->scheme && ua->host == ub->host && effective_port(*ua) == effective_port(*ub);
}

std::optional<std::string> first_query_param(const Url& url, std::string_view name) {
  if (!url.has_query) {
    return std::nullopt;
  }
  const auto params = urls::parse_query(url.query);
  if (!params) {
    return std::nullopt;
  }
  urls::encoding_opts form;
  form.space_as_plus = true;
  for (const auto& param : *params) {
    if (text::lossy_utf8(param.key.decode(form)) == name) {
      return text::lossy_utf8(param.value.decode(form));
    }
  }
  return std::nullopt;
}

std::string canonical_host(std::string_view host) {
  std::string_view inner = host;
  if (inner.size() >= 2 && inner.front() == '[' && inner.back() == ']') {
    inner = inner.substr(1, inner.size() - 2);
  }
  if (inner.find(':') != std::string_view::npos) {
    if (const auto v6 = urls::parse_ipv6_address(inner)) {
      // Built in place: GCC 12 at -O3 warns falsely (-Wrestrict) on "[" + std::string&&.
      std::string bracketed = "[";
      bracketed.append(v6->to_string());
      bracketed.push_back(']');
      return bracketed;
    }
    return text::ascii_lower(host);
  }
  std::string decoded(host);
  if (const auto escaped = urls::make_pct_string_view(host)) {
    decoded = escaped->decode();
  }
  decoded = text::ascii_lower(decoded);
  if (auto v4 = ipv4_dotted(decoded)) {
    return *std::move(v4);
  }
  return decoded;
}

}  // namespace tovisk::net
