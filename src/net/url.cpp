#include "net/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "util/text.h"

namespace tovisk::net {
namespace urls = boost::urls;

std::expected<Url, std::string> parse_url(std::string_view text) {
  const auto r = urls::parse_absolute_uri(text);
  if (!r) {
    return std::unexpected(r.error().message());
  }
  const urls::url_view& v = *r;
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

}  // namespace tovisk::net
