#include "shell/signin_paths.h"

#include <string>

#include "net/url.h"
#include "util/text.h"

namespace tovisk::shell {

bool is_signin_path(std::string_view path) {
  const std::string_view trimmed = text::trim_trailing_slashes(path);
  return trimmed.ends_with("/auth/desktop-google") || trimmed.ends_with("/auth/desktop-oauth");
}

bool is_loopback_host(std::string_view host) {
  std::string canonical = net::canonical_host(host);
  // "localhost." is the same name written as fully qualified; browsers keep the dot, the
  // resolver ignores it.
  if (canonical == "localhost.") {
    canonical.pop_back();
  }
  return canonical == "localhost" || canonical == "127.0.0.1" || canonical == "[::1]";
}

}  // namespace tovisk::shell
