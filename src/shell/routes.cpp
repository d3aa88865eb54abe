#include "shell/routes.h"

#include <algorithm>
#include <array>

#include "net/url.h"
#include "util/text.h"

namespace tovisk::shell {
namespace {

constexpr std::array<std::string_view, 6> kSections = {"/chat", "/apps",       "/jobs",
                                                       "/team", "/connectors", "/dashboard"};
constexpr std::array<std::string_view, 4> kItemPrefixes = {"/chat/", "/apps/", "/jobs/", "/team/"};

bool is_identifier_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool is_identifier(std::string_view s) {
  return !s.empty() && s.size() <= kMaxRouteIdentifier &&
         std::ranges::all_of(s, is_identifier_char);
}

// The path the current address shows, compared the way routes are: without surrounding white
// space or trailing slashes. The parsed path never holds the query or the fragment.
std::string_view shown_path(std::string_view path) {
  return text::trim_trailing_slashes(text::trim(path));
}

}  // namespace

std::optional<std::string> route_for(std::string_view candidate) {
  const std::string_view path = text::trim(candidate);
  if (path.empty() || path.front() != '/') {
    return std::nullopt;
  }
  // The character checks below would refuse these too; testing them first keeps traversal out
  // even if the list of sections ever grows more permissive.
  if (path.find("..") != std::string_view::npos || path.find('\\') != std::string_view::npos ||
      path.find("//") != std::string_view::npos) {
    return std::nullopt;
  }
  if (std::ranges::find(kSections, path) != kSections.end()) {
    return std::string(path);
  }
  for (const auto prefix : kItemPrefixes) {
    if (path.starts_with(prefix) && is_identifier(path.substr(prefix.size()))) {
      return std::string(path);
    }
  }
  return std::nullopt;
}

std::optional<std::string> route_target_url(std::string_view base_address,
                                            std::string_view current_app_url,
                                            std::string_view candidate) {
  auto route = route_for(candidate);
  if (!route) {
    return std::nullopt;
  }
  if (const auto current = net::parse_url(current_app_url);
      current && shown_path(current->path) == *route) {
    return std::nullopt;
  }
  return std::string(text::trim_trailing_slashes(base_address)) + *route;
}

}  // namespace tovisk::shell
