/*
 * Tests addresses against the shell's own scheme, either by parsing them and comparing scheme,
 * host and optional path, or by reading only the text before the first colon.
 */
#include "shell/scheme.h"

#include "net/url.h"
#include "util/text.h"

namespace tovisk::shell {

bool matches_shell_address(std::string_view url, std::string_view host,
                           std::optional<std::string_view> path) {
  const auto parsed = net::parse_url(url);
  if (!parsed || parsed->scheme != kShellScheme || parsed->host != host) {
    return false;
  }
  return !path || text::iequals_ascii(parsed->path, *path);
}

bool is_shell_address(std::string_view url) {
  const auto colon = url.find(':');
  return colon != std::string_view::npos &&
         text::iequals_ascii(url.substr(0, colon), kShellScheme);
}

}  // namespace tovisk::shell
