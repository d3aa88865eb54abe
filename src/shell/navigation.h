// Decisions about addresses that reach the shell: top-level navigations of the `app` webview, the
// `tovisk` links the desktop opens, and the arguments of a second launch. The decisions are pure;
// the caller carries out the action on the main thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/notify_request.h"

namespace tovisk::shell {

// What an address asks the shell to do; navigations and links share the actions, and the caller
// carries them out in one place.
enum class NavAction {
  Relaunch,       // relaunch to install the downloaded update
  Menu,           // pop up the application menu
  Notify,         // show `notify`
  OfflineDown,    // probe the service once and follow the result
  OfflineRetry,   // the offline page's retry probe
  SplashReady,    // the web app is ready behind the splash
  OpenInBrowser,  // hand `browser_url` to the default browser
  Claim,          // redeem `token` (links only)
  None,
};

struct NavDecision {
  bool proceed = false;  // whether the webview follows the navigation after the action
  NavAction action = NavAction::None;
  std::string browser_url;              // for OpenInBrowser
  std::optional<NotifyRequest> notify;  // for Notify

  friend bool operator==(const NavDecision&, const NavDecision&) = default;
};

// The navigation handler's rules, first match wins:
//  1-6. the shell's own addresses (relaunch, menu, notify, offline down and retry, splash ready)
//       run their action and are cancelled;
//  7.   "tovisk://open?url=…" whose first `url` is an http(s) address with a sign-in path opens
//       that address in the browser and is cancelled; any other `open` address goes on to rule 8;
//  8.   an http(s) address with a sign-in path opens in the browser, and the webview follows
//       only when the target has the base address's origin;
//  9.   the base address's origin proceeds;
//  10.  other http(s) addresses on a loopback host are cancelled without anything else, so a page
//       cannot reach other local services through the browser;
//  11.  other http(s) addresses open in the browser and are cancelled;
//  12.  everything else, unknown `tovisk` addresses included, is cancelled.
NavDecision decide_app_navigation(std::string_view target, std::string_view base_address);

struct LinkDecision {
  NavAction action = NavAction::None;  // Relaunch, Notify, SplashReady, Claim or None
  std::optional<NotifyRequest> notify;  // for Notify
  std::string token;                    // for Claim

  friend bool operator==(const LinkDecision&, const LinkDecision&) = default;
};

// What one address delivered by the desktop's link handling does: the relaunch address, a notify
// address, the splash-ready address, else an address carrying a claim token; anything else is
// ignored. The menu, offline and `open` addresses are for the page alone and do nothing here.
LinkDecision decide_deep_link(std::string_view url);

// The link a second launch hands over: present only when exactly one argument follows the program
// path and it is a `tovisk` address. Anything else is a plain second launch.
std::optional<std::string> single_scheme_argument(const std::vector<std::string>& argv);

// The claim tokens carried by a second launch's arguments (those after the program path), in the
// order given.
std::vector<std::string> claim_tokens_of(const std::vector<std::string>& args_after_program);

}  // namespace tovisk::shell
