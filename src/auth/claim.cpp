/*
 * Turns a claim token into a session: claim() raises the window and lets each token through once.
 * Redemption then runs either on a detached thread against the local origin's API or in the
 * webview through the fallback address. Every window change is posted to the main thread.
 */
#include "auth/claim.h"

#include <thread>

#include "util/config.h"
#include "net/http_client.h"
#include "origin/cookie_jar.h"
#include "origin/origin_state.h"
#include "origin/service.h"
#include "util/text.h"

namespace tovisk::auth {

// Redirects count as success, so 302 signs in while 400 does not.
bool claim_succeeded(int status) { return status >= 200 && status <= 399; }

bool Claimer::first_delivery(const std::string& token) {
  std::lock_guard lock(seen_mutex_);
  // The token stays recorded even if its redemption later fails.
  return seen_.insert(token).second;
}

bool Claimer::delivered(const std::string& token) {
  std::lock_guard lock(seen_mutex_);
  return seen_.contains(token);
}

void Claimer::claim(const std::string& web_url, const std::string& token) {
  auto& desktop = desktop_;
  // Raised before the duplicate check, so a repeated hand-over still brings the window forward.
  desktop.post_to_main([&desktop] { desktop.present_window(); });
  if (!first_delivery(token)) {
    return;
  }
  if (origin_) {
    // The token is copied because the thread outlives this call.
    std::thread([this, token] { redeem(token); }).detach();
    return;
  }
  // Without the local origin the service's web origin redeems the token in the webview itself.
  const std::string address = origin::claim_fallback_address(web_url, token);
  desktop.post_to_main([&desktop, address] { desktop.load_url(config::kAppView, address); });
}

void Claimer::redeem(const std::string& token) {
  net::HttpRequest request;
  request.url = origin::claim_address(origin_->api_base, token);
  request.limits.overall = kClaimLimit;
  // No cookies, no Origin, none of the gateway's client headers: the claim stands on the token.
  bool signed_in = false;
  if (const auto answer = net::http_fetch(request)) {
    // Cookies are stored whatever the status; with no answer at all, signed_in stays false.
    origin_->cookie_jar->store_set_cookies(answer->head.headers);
    signed_in = claim_succeeded(answer->head.status);
  }
  const std::string page = std::string(text::trim_trailing_slashes(origin_->origin_url)) +
                           (signed_in ? "/dashboard" : "/auth/signin?error=desktop");
  auto& desktop = desktop_;
  desktop.post_to_main([&desktop, page] { desktop.load_url(config::kAppView, page); });
}

}  // namespace tovisk::auth
