// Which claim tokens are redeemed without asking the user. A token can reach the shell from
// anything on this computer: any web page can send one to the loopback callback or open a
// `tovisk:` link with one, and redeeming it signs the app into that token's account. Only the
// answer to a sign-in this shell started itself is taken as the user's own.
//
// The shell opens each sign-in address in the browser with a one-time random `state` (128 bits
// from the kernel's random source), which the service echoes into the callback address as OAuth
// services do. The rules, for a callback that reached the shell as a top-level document:
//  - a callback the browser fetched speculatively (it says so with Sec-Purpose, as for prefetch
//    and prerender) is refused, and uses up nothing;
//  - a `state` this gate issued within the last ten minutes and not used yet: claimed without
//    asking; the sign-in is over, so every state it issued is used up;
//  - any other `state` (unknown, used, expired): refused, without a question;
//  - no `state`: a service that does not echo it sends none, so the first such callback while a
//    sign-in is pending is claimed without asking, unless this service has been seen to echo
//    `state` before (remembered between runs): then, as without a pending sign-in, the user is
//    asked.
// Refused: the not-found answer, no claim and no question.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/clock.h"

namespace tovisk::auth {

// The file in the app's data folder that keeps the services seen echoing `state`.
inline constexpr std::string_view kSigninEchoFile = "signin.json";

class SigninGate {
 public:
  // How long after the shell opened a sign-in page in the browser its answer is awaited.
  static constexpr auto kPendingFor = std::chrono::minutes(10);
  // The states of sign-ins started again and again that are kept at once; older ones lapse.
  static constexpr std::size_t kMostStates = 8;
  // Random bytes in a state; it is written as twice as many lower-case hexadecimal digits.
  static constexpr std::size_t kStateBytes = 16;

  enum class Verdict {
    Claim,   // the answer to a sign-in this shell started: claimed without asking
    Ask,     // could be anybody's: claimed only once the user says it is theirs
    Refuse,  // not a sign-in: the not-found answer, no claim, no question
  };

  explicit SigninGate(const Clock& clock) : clock_(clock) {}

  // Main thread, at start-up: the file where the services seen echoing `state` are kept (an
  // owner-only JSON file in the app's data folder), and the address of the service this shell
  // signs in to (its origin is what is kept). Without it nothing is kept between runs.
  void remember_echoes(std::filesystem::path file, std::string_view service_url);

  // Any thread: the shell is about to open a sign-in address in the browser. Returns the state
  // to add to the address, or nothing when the random source fails (the address then goes
  // without one and only the rule for callbacks without `state` applies). A sign-in started again
  // while one is pending is still one pending sign-in, awaited from now; each state it was given
  // stays good for ten minutes from its own start.
  std::optional<std::string> started();

  // Any thread: what becomes of a callback that carries `state` (nothing: it has none), and that
  // the browser fetched speculatively or not. A Claim uses up the pending sign-in, so one sign-in
  // lets exactly one token through without a question.
  Verdict judge(const std::optional<std::string>& state, bool speculative);

  // Any thread: whether the service has been seen to echo `state`.
  bool state_echoed();

 private:
  struct Issued {
    std::string state;
    Clock::time_point at;
  };
  // With the lock held.
  void forget_lapsed(Clock::time_point now);

  const Clock& clock_;
  std::mutex mutex_;
  std::optional<Clock::time_point> started_;  // a sign-in pending since then
  std::deque<Issued> states_;                 // oldest first
  bool echoed_ = false;
  std::filesystem::path echo_file_;
  std::string service_;
};

// The first `state` query parameter of an address, form-decoded; nothing when it has none.
std::optional<std::string> state_of(std::string_view url);

// `url` with `state` as its one `state` query parameter: any the address had (under any
// spelling of the name) are taken out, and "state=<state>" is added at the end of the query.
std::string with_state(std::string_view url, std::string_view state);

// The origin of a service address ("https://tovisk.app" for "https://tovisk.app/app/"): scheme,
// host and the port when one is written; empty when the address does not parse.
std::string service_origin(std::string_view service_url);

}  // namespace tovisk::auth
