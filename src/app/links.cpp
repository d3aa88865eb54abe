#include "app/links.h"

#include <optional>
#include <string_view>

#include "net/url.h"
#include "origin/selection.h"
#include "origin/service.h"
#include "shell/claim_token.h"
#include "shell/navigation.h"
#include "shell/reply_indicator.h"
#include "shell/scheme.h"
#include "shell/signin_paths.h"
#include "util/config.h"

namespace tovisk::app {
namespace {

void claim(Shell& shell, const std::string& web_url, const std::string& token) {
  if (shell.claimer) {
    shell.claimer->claim(web_url, token);
  }
}

// Whether an address the page has the browser open starts a sign-in.
bool starts_signin(const std::string& url) {
  const auto parsed = net::parse_url(url);
  return parsed && shell::is_signin_path(parsed->path);
}

bool seen_before(const Shell& shell, const std::string& token) {
  return !shell.claimer || shell.claimer->delivered(token) || shell.tokens_asked_about.contains(token);
}

// Claims, asks or does nothing, as the gate decided.
void settle(Shell& shell, const std::string& web_url, const std::string& token,
            auth::SigninGate::Verdict verdict) {
  if (verdict == auth::SigninGate::Verdict::Refuse) return;
  if (verdict == auth::SigninGate::Verdict::Claim) {
    claim(shell, web_url, token);
    return;
  }
  shell.tokens_asked_about.insert(token);
  shell.desktop.present_window();
  const platform::Question question{
      .title = std::string(config::kProductName) + " sign-in",
      .text = "Sign in to " + std::string(config::kProductName) + " with this account?",
      .detail = "A sign-in arrived that " + std::string(config::kProductName) +
                " did not start. Continue only if you have just signed in from your browser.",
      .accept = "_Sign In",
  };
  shell.desktop.ask(question, [&shell, web_url, token](bool yes) {
    shell.tokens_asked_about.erase(token);
    if (yes) claim(shell, web_url, token);
  });
}

// A claim token a `tovisk:` link or a launch argument carries: judged by the same rules as the
// loopback callback (with the link's own `state`, if any), once it is not the same token again.
void deliver_link_token(Shell& shell, const std::string& web_url, const std::string& token,
                        std::string_view link) {
  if (seen_before(shell, token)) {
    return;  // the same token again (a second launch hands it over twice): nothing new to do
  }
  settle(shell, web_url, token, shell.signin_gate.judge(auth::state_of(link), false));
}

// What a navigation or a link asks for, with what the action needs.
struct Request {
  shell::NavAction action = shell::NavAction::None;
  const std::optional<shell::NotifyRequest>& notify;
  std::string_view browser_url = {};
  std::string_view token = {};
  std::string_view link = {};  // the address that carried `token`
};

// Carries out the action a navigation of the app view or a link decided on.
void perform(Shell& shell, const Request& request) {
  auto& actions = shell.actions;
  switch (request.action) {
    case shell::NavAction::Relaunch:
      if (actions.relaunch_to_update) actions.relaunch_to_update();
      break;
    case shell::NavAction::Menu:
      if (actions.open_app_menu) actions.open_app_menu();
      break;
    case shell::NavAction::Notify:
      if (actions.notify && request.notify) actions.notify(*request.notify);
      break;
    case shell::NavAction::OfflineDown:
      shell.splash.start_single_probe();
      break;
    case shell::NavAction::OfflineRetry:
      shell.splash.start_retry_probe();
      break;
    case shell::NavAction::SplashReady:
      shell.splash.page_ready();
      break;
    case shell::NavAction::OpenInBrowser:
      open_in_browser(shell, std::string(request.browser_url));
      break;
    case shell::NavAction::Claim:
      deliver_link_token(shell, origin::resolve_web_url(), std::string(request.token),
                         request.link);
      break;
    case shell::NavAction::None:
      break;
  }
}

// The deep-link handler: addresses the desktop opened while the shell runs.
void handle_deep_links(Shell& shell, const std::vector<std::string>& urls) {
  for (const auto& url : urls) {
    const shell::LinkDecision link = shell::decide_deep_link(url);
    perform(shell,
            {.action = link.action, .notify = link.notify, .token = link.token, .link = url});
  }
}

}  // namespace

void deliver_token(Shell& shell, const std::string& web_url, const std::string& token,
                   auth::SigninGate::Verdict verdict) {
  if (seen_before(shell, token)) {
    return;  // the same token again (a browser's reload of the callback): nothing new to do
  }
  settle(shell, web_url, token, verdict);
}

void open_in_browser(Shell& shell, const std::string& url) {
  if (!starts_signin(url)) {
    shell.desktop.open_external(url);
    return;
  }
  const auto state = shell.signin_gate.started();
  shell.desktop.open_external(state ? auth::with_state(url, *state) : url);
}

bool navigate_app(Shell& shell, const std::string& url) {
  const shell::NavDecision decision = shell::decide_app_navigation(url, shell.base_address);
  perform(shell,
          {.action = decision.action, .notify = decision.notify, .browser_url = decision.browser_url});
  return decision.proceed;
}

void handle_second_instance(Shell& shell, const std::vector<std::string>& argv) {
  if (const auto link = shell::single_scheme_argument(argv)) {
    handle_deep_links(shell, {*link});
  }
  // As every other way back to the window: the reply waiting is then seen.
  if (shell.indicator) {
    shell::show_main_window(shell.desktop, *shell.indicator);
  } else {
    shell.desktop.present_window();  // before start-up has made the indicator
  }
  const std::string web_url = origin::resolve_web_url();
  const std::vector<std::string> args(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  for (const auto& arg : args) {
    if (const auto token = shell::extract_claim_token(arg)) {
      deliver_link_token(shell, web_url, *token, arg);
    }
  }
}

void handle_start_links(Shell& shell, const std::vector<std::string>& argv) {
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (!shell::is_shell_address(argv[i])) {
      continue;
    }
    if (const auto token = shell::extract_claim_token(argv[i])) {
      deliver_link_token(shell, origin::resolve_web_url(), *token, argv[i]);
    }
  }
}

}  // namespace tovisk::app
