// libFuzzer target for the rules applied to addresses that reach the shell from outside: URL
// parsing and the same-origin test, the navigation handler's rules, in-app routes, deep links and
// the claim token they may carry, and the arguments of a second launch.
//
// The first input byte picks what is exercised; the rest holds up to three lines (a target, a base
// address, a current address). The checks are properties the window relies on: an address handed
// to the browser is an http(s) address, a route is one of the closed list's shapes and stays what
// it is when read again, a claim is never made without a token, and same-origin is symmetric.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "shell/claim_token.h"
#include "net/url.h"
#include "shell/navigation.h"
#include "shell/routes.h"
#include "shell/scheme.h"

namespace {

using namespace tovisk;

void require(bool condition) {
  if (!condition) std::abort();
}

struct Lines {
  std::string_view first, second, third;
};

Lines split_lines(std::string_view input) {
  Lines lines;
  std::string_view* slots[] = {&lines.first, &lines.second, &lines.third};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t end = i == 2 ? std::string_view::npos : input.find('\n');
    *slots[i] = input.substr(0, end);
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  return lines;
}

bool is_web_address(std::string_view address) {
  const auto url = net::parse_url(address);
  return url && (url->scheme == "http" || url->scheme == "https");
}

void fuzz_urls(const Lines& in) {
  const auto url = net::parse_url(in.first);
  if (url) {
    (void)net::effective_port(*url);
    (void)net::first_query_param(*url, in.second);
  }
  require(net::same_origin(in.first, in.second) == net::same_origin(in.second, in.first));
  if (net::same_origin(in.first, in.second)) require(net::same_origin(in.first, in.first));
  (void)net::canonical_host(in.first);
}

void fuzz_navigation(const Lines& in) {
  const shell::NavDecision decision = shell::decide_app_navigation(in.first, in.second);
  if (decision.action == shell::NavAction::OpenInBrowser) {
    require(is_web_address(decision.browser_url));
  }
  if (decision.action == shell::NavAction::Notify) require(decision.notify.has_value());
  // The same address decides the same way every time.
  require(shell::decide_app_navigation(in.first, in.second) == decision);
}

void fuzz_routes(const Lines& in) {
  if (const auto route = shell::route_for(in.first)) {
    require(route->starts_with('/'));
    require(route->find("..") == std::string::npos && route->find("//") == std::string::npos);
    require(route->find_first_of("?#\\ \t\r\n") == std::string::npos);
    require(shell::route_for(*route) == route);
  }
  if (const auto target = shell::route_target_url(in.second, in.third, in.first)) {
    require(shell::route_for(in.first).has_value());
    require(target->ends_with(*shell::route_for(in.first)));
  }
}

void fuzz_deep_links(const Lines& in) {
  const shell::LinkDecision decision = shell::decide_deep_link(in.first);
  if (decision.action == shell::NavAction::Claim) require(!decision.token.empty());
  if (const auto token = shell::extract_claim_token(in.first)) require(!token->empty());
  (void)shell::is_shell_address(in.first);
  const std::vector<std::string> argv = {"tovisk", std::string(in.first), std::string(in.second)};
  for (const std::string& token : shell::claim_tokens_of({argv.begin() + 1, argv.end()})) {
    require(!token.empty());
  }
  if (const auto link = shell::single_scheme_argument({argv[0], argv[1]})) {
    require(*link == argv[1]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Lines lines =
      split_lines(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  switch (data[0] % 4) {
    case 0:
      fuzz_urls(lines);
      break;
    case 1:
      fuzz_navigation(lines);
      break;
    case 2:
      fuzz_routes(lines);
      break;
    default:
      fuzz_deep_links(lines);
      break;
  }
  return 0;
}
