/*
 * Builds service addresses by string operations on a base address and a token. Only
 * runner_channel_url parses its result, which lets it reject an address without a host. The claim
 * and engine addresses insert the token unencoded, while the runner channel form-encodes it.
 */
#include "origin/service.h"

#include "net/url.h"
#include "util/text.h"

namespace tovisk::origin {

std::string api_address(std::string_view api_base, std::string_view path) {
  const std::string_view base = text::trim_trailing_slashes(api_base);
  std::string_view rest = path;
  if (rest.starts_with("/_api")) {
    rest.remove_prefix(5);
  }
  std::string address(base);
  if (rest.empty()) {
    return address;
  }
  if (rest.front() != '/' && rest.front() != '?') {
    address += '/';
  }
  address += rest;
  return address;
}

std::string claim_address(std::string_view api_base, std::string_view token) {
  std::string path = "/auth/desktop/claim?token=";
  path += token;
  return api_address(api_base, path);
}

std::string claim_fallback_address(std::string_view web_url, std::string_view token) {
  std::string address(web_url);
  address += "/_api/auth/desktop/claim?token=";
  address += token;
  return address;
}

std::string form_urlencode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    const bool kept = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
                      (byte >= 'A' && byte <= 'Z') || byte == '*' || byte == '-' || byte == '.' ||
                      byte == '_';
    if (kept) {
      out += c;
    } else if (byte == ' ') {
      out += '+';
    } else {
      // Every other byte becomes %XX, each byte of a multi-byte character included: "a b/é" gives
      // "a+b%2F%C3%A9".
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

std::optional<std::string> runner_channel_url(std::string_view api_base, std::string_view token) {
  std::string address;
  if (api_base.starts_with("https://")) {
    address = "wss://";
    address += api_base.substr(8);
  } else if (api_base.starts_with("http://")) {
    address = "ws://";
    address += api_base.substr(7);
  } else {
    return std::nullopt;
  }
  address = std::string(text::trim_trailing_slashes(address));
  address += "/runner/ws";

  const auto parsed = net::parse_url(address);
  // A failed parse or an empty host gives nothing.
  if (!parsed || parsed->host.empty()) {
    return std::nullopt;
  }

  // The parameter goes at the end of the query, which ends where a fragment begins. An existing
  // non-empty query gets "&" first; an empty one ("...?") takes the parameter directly.
  const std::size_t fragment = address.find('#');
  const std::size_t query_end = fragment == std::string::npos ? address.size() : fragment;
  const std::size_t question = address.find('?');
  std::string parameter;
  // A '?' after the start of a fragment belongs to the fragment, so the query counts as absent and
  // '?' opens one.
  if (question == std::string::npos || question > query_end) {
    parameter = "?";
  } else if (question + 1 < query_end) {
    parameter = "&";
  }
  parameter += "token=";
  parameter += form_urlencode(token);
  // Inserting at the end of the query keeps any fragment after the parameter.
  address.insert(query_end, parameter);
  return address;
}

std::string engineer_manifest_url(std::string_view api_base, std::string_view token) {
  std::string address(text::trim_trailing_slashes(api_base));
  address += "/runner/engine?token=";
  address += token;
  return address;
}

std::string update_manifest_url(std::string_view service_origin) {
  std::string address(service_origin);
  address += "/desktop/latest.json";
  return address;
}

// Returns the base unchanged, any trailing slash included.
std::string reachability_target(std::string_view api_base) { return std::string(api_base); }

}  // namespace tovisk::origin
