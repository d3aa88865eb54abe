#include "shell/permissions.h"

#include <array>
#include <algorithm>

#include "net/url.h"
#include "shell/commands.h"
#include "shell/framework_table.h"
#include "util/config.h"

namespace tovisk::shell {
namespace {

// Matches a pattern whose only wildcard is '*', standing for any run of characters.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p, ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') {
    ++p;
  }
  return p == pattern.size();
}

}  // namespace

bool is_allowed_name(std::string_view name) {
  // The shell's commands and the framework functions' table: the router runs exactly these.
  return find_command_shape(name) != nullptr || find_framework_function(name) != nullptr;
}

bool is_permitted_address(std::string_view page_url) {
  if (page_url.starts_with(kEmbeddedOrigin)) {
    return true;
  }
  if (!glob_match("http://localhost:3000/*", page_url) &&
      !glob_match("http://127.0.0.1:*/*", page_url)) {
    return false;
  }
  // The patterns are about the host. An address such as "http://127.0.0.1:@evil.example/" fits the
  // text pattern while its host is elsewhere, so the parsed host must agree.
  const auto url = net::parse_url(page_url);
  if (!url || url->has_userinfo || url->scheme != "http") {
    return false;
  }
  return url->host == "127.0.0.1" || (url->host == "localhost" && url->port == 3000);
}

bool is_call_allowed(std::string_view name, std::string_view window_label,
                     std::string_view webview_label, std::string_view page_url) {
  const bool labels = window_label == config::kMainWindow || webview_label == config::kAppView ||
                      webview_label == config::kSplashView;
  return labels && is_allowed_name(name) && is_permitted_address(page_url);
}

}  // namespace tovisk::shell
