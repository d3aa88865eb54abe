// Which claim tokens are redeemed without asking the user. A token can reach the shell from
// anything on this computer: any web page can send one to the loopback callback or open a
// `tovisk:` link with one, and redeeming it signs the app into that token's account. Only the
// answer to a sign-in this shell started itself is taken as the user's own.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include "util/clock.h"

namespace tovisk::auth {

class SigninGate {
 public:
  // How long after the shell opened a sign-in page in the browser its answer is awaited.
  static constexpr auto kPendingFor = std::chrono::minutes(10);

  explicit SigninGate(const Clock& clock) : clock_(clock) {}

  // Any thread: the shell has just opened a sign-in address in the browser. A sign-in started
  // again while one is pending is still one pending sign-in, awaited from now.
  void started();
  // Any thread: whether a sign-in is pending. The first token that finds one ends it, so one
  // sign-in lets exactly one token through.
  bool take_pending();

 private:
  const Clock& clock_;
  std::mutex mutex_;
  std::optional<Clock::time_point> started_;
};

}  // namespace tovisk::auth
