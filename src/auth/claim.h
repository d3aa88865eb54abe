// The claim: turns a claim token from the browser into the shell's own session.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/desktop.h"

namespace tovisk::origin {
struct OriginState;
}

namespace tovisk::auth {

inline constexpr auto kClaimLimit = std::chrono::seconds(15);

// Whether the service's answer to a claim means signed in: any status from 200 to 399.
bool claim_succeeded(int status);

class Claimer {
 public:
  // `origin` is empty when the shell runs without its local origin.
  Claimer(platform::Desktop& desktop, std::shared_ptr<const origin::OriginState> origin)
      : desktop_(desktop), origin_(std::move(origin)) {}

  // Any thread; returns at once. Brings the window forward, then redeems the token on a thread of
  // its own (with the local origin) or lets the web app redeem it in the webview (without).
  // A token this process has already redeemed, or is redeeming, is not redeemed again: a second
  // launch hands the same token over twice, and a one-time token's second redemption could only
  // fail and replace the dashboard with the sign-in error.
  void claim(const std::string& web_url, const std::string& token);
  // Any thread: whether this token was handed to claim() before.
  bool delivered(const std::string& token);

 private:
  void redeem(const std::string& token);
  bool first_delivery(const std::string& token);

  platform::Desktop& desktop_;
  std::shared_ptr<const origin::OriginState> origin_;
  std::mutex seen_mutex_;
  std::set<std::string> seen_;
};

}  // namespace tovisk::auth
