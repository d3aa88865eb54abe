/*
 * Turns an address or a launch's arguments into a NavDecision or LinkDecision without carrying
 * anything out. decide_app_navigation tries its rules in a fixed order: the shell's own addresses,
 * the unwrapped `open` sign-in address, web sign-in paths, the base origin, loopback hosts, then
 * other web addresses, with anything left cancelled. decide_deep_link reuses the relaunch, notify
 * and splash-ready matchers and then looks for a claim token. The two argument helpers serve a
 * second launch.
 */
#include "shell/navigation.h"

#include "shell/claim_token.h"
#include "net/url.h"
#include "shell/scheme.h"
#include "shell/signin_paths.h"

namespace tovisk::shell {
namespace {

// Yields a cancelled decision with no browser address and no notification; rule 3 fills `notify`
// in afterwards.
NavDecision cancel_with(NavAction action) { return NavDecision{false, action, {}, std::nullopt}; }

// `proceed` is false for every caller except rule 8, which passes whether the target shares the
// base origin.
NavDecision open_in_browser(std::string_view url, bool proceed) {
  return NavDecision{proceed, NavAction::OpenInBrowser, std::string(url), std::nullopt};
}

bool is_web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

bool is_relaunch(std::string_view url) { return matches_shell_address(url, "update", "/relaunch"); }
bool is_notify(std::string_view url) { return matches_shell_address(url, "notify", std::nullopt); }
bool is_splash_ready(std::string_view url) {
  return matches_shell_address(url, "splash", "/ready");
}

// Rule 7: the sign-in address a `tovisk://open` address asks the browser to show, if any.
std::optional<std::string> signin_address_to_open(const net::Url& target) {
  // Only the host "open" under the shell scheme is unwrapped; nullopt lets rule 8 onward judge the
  // address itself.
  if (target.scheme != kShellScheme || target.host != "open") {
    return std::nullopt;
  }
  // Only the first `url` parameter is read; any later one in the query is ignored.
  auto inner = net::first_query_param(target, "url");
  if (!inner) {
    return std::nullopt;
  }
  const auto parsed = net::parse_url(*inner);
  if (!parsed || !is_web_scheme(parsed->scheme) || !is_signin_path(parsed->path)) {
    return std::nullopt;
  }
  // Gives back the parameter's value rather than the parsed form, so the browser receives the text
  // the address carried.
  return inner;
}

}  // namespace

NavDecision decide_app_navigation(std::string_view target, std::string_view base_address) {
  // These six checks come first, so a shell address never reaches the origin or browser rules
  // below.
  if (is_relaunch(target)) {
    return cancel_with(NavAction::Relaunch);
  }
  // Passing no path lets the menu host match whatever path follows it, as for notify.
  if (matches_shell_address(target, "menu", std::nullopt)) {
    return cancel_with(NavAction::Menu);
  }
  if (is_notify(target)) {
    NavDecision out = cancel_with(NavAction::Notify);
    // Notify is the only cancelled action that carries data, read from the address's query.
    out.notify = notify_from_address(target);
    return out;
  }
  if (matches_shell_address(target, "offline", "/down")) {
    return cancel_with(NavAction::OfflineDown);
  }
  if (matches_shell_address(target, "offline", "/retry")) {
    return cancel_with(NavAction::OfflineRetry);
  }
  if (is_splash_ready(target)) {
    return cancel_with(NavAction::SplashReady);
  }

  // Every later rule needs the parts of the address; one the parser refuses is cancelled.
  const auto parsed = net::parse_url(target);
  if (!parsed) {
    return cancel_with(NavAction::None);
  }
  // Rule 7.
  if (auto signin = signin_address_to_open(*parsed)) {
    return open_in_browser(*signin, false);
  }
  // Only web addresses go to the browser: a sign-in path under another scheme would hand a
  // page-chosen address to whatever program handles that scheme.
  if (is_web_scheme(parsed->scheme) && is_signin_path(parsed->path)) {
    // Rule 8: the browser is always handed the target. A sign-in page on the base origin also
    // loads in the webview, while one elsewhere is cancelled after being handed over.
    return open_in_browser(target, net::same_origin(target, base_address));
  }
  // Rule 9; it comes after rule 8, so a base-origin sign-in path never takes this plain branch.
  if (net::same_origin(target, base_address)) {
    return NavDecision{true, NavAction::None, {}, std::nullopt};
  }
  // Rule 10 precedes rule 11, so a loopback address on another port is dropped instead of reaching
  // the browser.
  if (is_web_scheme(parsed->scheme) && is_loopback_host(parsed->host)) {
    return cancel_with(NavAction::None);
  }
  if (is_web_scheme(parsed->scheme)) {
    return open_in_browser(target, false);
  }
  // Rule 12: non-web schemes and unknown shell addresses end here.
  return cancel_with(NavAction::None);
}

LinkDecision decide_deep_link(std::string_view url) {
  // Claim tokens are looked for last, so an address matching relaunch, notify or splash-ready is
  // never read for a token.
  if (is_relaunch(url)) {
    return LinkDecision{NavAction::Relaunch, std::nullopt, {}};
  }
  if (is_notify(url)) {
    return LinkDecision{NavAction::Notify, notify_from_address(url), {}};
  }
  if (is_splash_ready(url)) {
    return LinkDecision{NavAction::SplashReady, std::nullopt, {}};
  }
  if (auto token = extract_claim_token(url)) {
    return LinkDecision{NavAction::Claim, std::nullopt, *std::move(token)};
  }
  // The default decision: action None with an empty token and no notification.
  return LinkDecision{};
}

std::optional<std::string> single_scheme_argument(const std::vector<std::string>& argv) {
  if (argv.size() != 2 || !is_shell_address(argv[1])) {
    return std::nullopt;
  }
  return argv[1];
}

std::vector<std::string> claim_tokens_of(const std::vector<std::string>& args_after_program) {
  std::vector<std::string> tokens;
  // Arguments without a token are skipped and duplicates are kept, so the result may be empty or
  // repeat a token.
  for (const auto& arg : args_after_program) {
    if (auto token = extract_claim_token(arg)) {
      tokens.push_back(*std::move(token));
    }
  }
  return tokens;
}

}  // namespace tovisk::shell
