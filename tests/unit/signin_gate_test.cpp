// The sign-in gate: which callbacks are claimed without asking, asked about, or refused, as the
// `state` the shell put in the sign-in address comes back (or does not), and what the listener
// answers for each.
#include "auth/signin_gate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "auth/signin_listener.h"
#include "support/fake_desktop.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using tovisk::auth::SigninGate;
using Verdict = SigninGate::Verdict;

// The callback token that request() puts after "?token=". The listener has to hand it back
// unchanged whenever it delivers.
constexpr std::string_view kToken = "0123456789abcdef0123456789ABCDEF";

// One step of a case: start a sign-in, let time pass, or judge a callback.
struct Step {
  // kind decides which of the fields below run() reads for this step.
  enum class Kind { Start, Advance, Judge } kind;
  std::chrono::seconds by{0};  // Advance
  // Judge: the state it carries: the one the n-th start gave ("#0", "#1", …), "none", or as written.
  std::string state;
  // Marks a fetch the browser made ahead of a navigation. The gate is expected to refuse it
  // without using up any state.
  bool speculative = false;
  Verdict expected = Verdict::Refuse;
};

// The designated initializers follow declaration order, as C++20 requires, and leave the remaining
// fields at their defaults.
Step start() { return {.kind = Step::Kind::Start, .by = {}, .state = {}}; }
Step advance(std::chrono::seconds by) {
  return {.kind = Step::Kind::Advance, .by = by, .state = {}};
}
Step judge(std::string state, Verdict expected, bool speculative = false) {
  return {.kind = Step::Kind::Judge,
          .by = {},
          .state = std::move(state),
          .speculative = speculative,
          .expected = expected};
}

struct Case {
  std::string_view name;
  std::vector<Step> steps;
  bool echo_known = false;  // the service was seen echoing `state` in an earlier run
};

void run(const Case& c) {
  SCOPED_TRACE(c.name);
  tovisk::testing::FakeClock clock;
  tovisk::testing::TempDir dir;
  const auto file = dir.path() / "signin.json";
  if (c.echo_known) {
    std::ofstream(file) << R"({"state_echoed_by":["https://tovisk.app"]})";
  }
  SigninGate gate(clock);
  // This runs before any step, so the gate knows from the file whether this service echoes state
  // before the first callback is judged.
  gate.remember_echoes(file, "https://tovisk.app/");
  // States are kept in the order they were issued, so "#n" in a step refers to the n-th start.
  std::vector<std::string> issued;
  std::size_t index = 0;
  for (const Step& step : c.steps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    switch (step.kind) {
      case Step::Kind::Start: {
        const auto state = gate.started();
        ASSERT_TRUE(state);
        issued.push_back(*state);
        break;
      }
      case Step::Kind::Advance:
        clock.advance(step.by);
        break;
      case Step::Kind::Judge: {
        std::optional<std::string> state = step.state;
        // "none" means the callback carries no state at all. That differs from "", which is a
        // state that is present but empty and is refused as a wrong one.
        if (step.state == "none") {
          state.reset();
        } else if (step.state.starts_with('#')) {
          // For example, "#1" becomes issued.at(1). at() throws if a case names a start that never
          // happened.
          state = issued.at(std::stoul(step.state.substr(1)));
        }
        EXPECT_EQ(gate.judge(state, step.speculative), step.expected);
        break;
      }
    }
  }
}

// Has the same length and digit set as an issued state, so its refusals test the match itself
// rather than the format.
const std::string kWrong = "00000000000000000000000000000000";

// A state lives 600 seconds inclusive: at 600 it claims, at 601 it is refused. One claim is shared
// by all pending states, so after #0 claims, #1 is refused. After nine starts only #1 through #8
// are kept.
TEST(SigninGate, TheStateTheShellGaveIsClaimedOnceAndNothingElseIs) {
  const Case cases[] = {
      {"matching state", {start(), judge("#0", Verdict::Claim)}},
      {"wrong state: refused, and the right one still counts",
       {start(), judge(kWrong, Verdict::Refuse), judge("#0", Verdict::Claim)}},
      {"a state's first hex digits are not enough",
       {start(), judge("abc", Verdict::Refuse), judge("", Verdict::Refuse)}},
      {"reused state", {start(), judge("#0", Verdict::Claim), judge("#0", Verdict::Refuse)}},
      {"state with nothing started", {judge(kWrong, Verdict::Refuse)}},
      {"state on the last second", {start(), advance(600s), judge("#0", Verdict::Claim)}},
      {"state a second too late", {start(), advance(601s), judge("#0", Verdict::Refuse)}},
      {"started twice: either state, once for both",
       {start(), start(), judge("#0", Verdict::Claim), judge("#1", Verdict::Refuse)}},
      {"an earlier sign-in's state after the next one started",
       {start(), judge("#0", Verdict::Claim), start(), judge("#0", Verdict::Refuse),
        judge("#1", Verdict::Claim)}},
      {"each state lapses ten minutes after its own start",
       {start(), advance(300s), start(), advance(301s), judge("#0", Verdict::Refuse),
        judge("#1", Verdict::Claim)}},
      {"only the newest eight states are kept",
       {start(), start(), start(), start(), start(), start(), start(), start(), start(),
        judge("#0", Verdict::Refuse), judge("#1", Verdict::Claim)}},
  };
  for (const Case& c : cases) run(c);
}

// Without a state, a callback is claimed only while a sign-in is pending, only the first time, and
// only if the service is not known to echo state. Otherwise the gate asks. A claim with a matching
// state records that the service echoes.
TEST(SigninGate, WithoutStateOnlyTheFirstAnswerToAPendingSignInIsClaimed) {
  const Case cases[] = {
      {"no state, nothing pending", {judge("none", Verdict::Ask)}},
      {"no state while pending", {start(), judge("none", Verdict::Claim), judge("none", Verdict::Ask)}},
      {"no state on the last second", {start(), advance(600s), judge("none", Verdict::Claim)}},
      {"no state a second too late", {start(), advance(601s), judge("none", Verdict::Ask)}},
      {"started twice: still one sign-in",
       {start(), advance(300s), start(), advance(301s), judge("none", Verdict::Claim),
        judge("none", Verdict::Ask)}},
      {"after the state's answer nothing is pending",
       {start(), judge("#0", Verdict::Claim), judge("none", Verdict::Ask)}},
      // A page's callback without state that came first is claimed (the residual risk with a
      // service that does not echo state); the browser's own answer, with the state, still is.
      {"the state's answer after a callback without one",
       {start(), judge("none", Verdict::Claim), judge("#0", Verdict::Claim)}},
      {"no state while pending, from a service that echoes state",
       {start(), judge("none", Verdict::Ask), judge("#0", Verdict::Claim)},
       /*echo_known=*/true},
      {"a matching state teaches that the service echoes it",
       {start(), judge("#0", Verdict::Claim), start(), judge("none", Verdict::Ask),
        judge("#1", Verdict::Claim)}},
  };
  for (const Case& c : cases) run(c);
}

// A speculative fetch is refused in every case, and the same state, or the same pending sign-in,
// can still be claimed afterwards.
TEST(SigninGate, AFetchTheBrowserMadeSpeculativelyIsRefusedAndUsesUpNothing) {
  const Case cases[] = {
      {"prefetch with the matching state",
       {start(), judge("#0", Verdict::Refuse, true), judge("#0", Verdict::Claim)}},
      {"prefetch without state while pending",
       {start(), judge("none", Verdict::Refuse, true), judge("none", Verdict::Claim)}},
      {"prefetch without state, nothing pending", {judge("none", Verdict::Refuse, true)}},
      {"prefetch with a wrong state", {start(), judge(kWrong, Verdict::Refuse, true)}},
  };
  for (const Case& c : cases) run(c);
}

// 32 lowercase hex digits make 128 bits. The 100 starts with no time passing must give 100
// distinct values.
TEST(SigninGate, StatesAre128RandomBitsInHex) {
  tovisk::testing::FakeClock clock;
  SigninGate gate(clock);
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const auto state = gate.started();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->size(), 32u);
    EXPECT_EQ(state->find_first_not_of("0123456789abcdef"), std::string::npos) << *state;
    seen.insert(*state);
  }
  EXPECT_EQ(seen.size(), 100u);
}

// The first gate learns that its origin echoes state and records it in the file. A later gate for
// the same origin with a different path reads it back, a different port does not match, and a file
// that cannot be parsed counts as empty.
TEST(SigninGate, AServiceSeenEchoingStateIsRememberedBetweenRuns) {
  tovisk::testing::FakeClock clock;
  tovisk::testing::TempDir dir;
  const auto file = dir.path() / "signin.json";
  {
    SigninGate first(clock);
    first.remember_echoes(file, "http://127.0.0.1:5173/app");
    EXPECT_FALSE(first.state_echoed());
    const auto state = first.started();
    // A matching state is what teaches the gate that the service echoes. By the end of this block,
    // the file exists with mode 0600.
    EXPECT_EQ(first.judge(state, false), Verdict::Claim);
    EXPECT_TRUE(first.state_echoed());
  }
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  {
    SigninGate next(clock);
    next.remember_echoes(file, "http://127.0.0.1:5173");
    EXPECT_TRUE(next.state_echoed());
    next.started();
    // Because the echo is known from the file, a callback without state while a sign-in is pending
    // is asked about instead of claimed.
    EXPECT_EQ(next.judge(std::nullopt, false), Verdict::Ask);
  }
  {
    // Another service is not taken for this one.
    SigninGate other(clock);
    other.remember_echoes(file, "http://127.0.0.1:5174");
    EXPECT_FALSE(other.state_echoed());
    other.started();
    EXPECT_EQ(other.judge(std::nullopt, false), Verdict::Claim);
  }
  {
    // An unreadable file is an empty one.
    std::ofstream(file) << "not json";
    SigninGate broken(clock);
    broken.remember_echoes(file, "http://127.0.0.1:5173");
    EXPECT_FALSE(broken.state_echoed());
  }
}

TEST(SigninGate, TheStateGoesIntoTheSignInAddressAsItsOnlyState) {
  using tovisk::auth::with_state;
  const std::string s = "0123456789abcdef0123456789abcdef";
  const struct {
    std::string url;
    std::string expected;
  } cases[] = {
      {"https://tovisk.app/auth/desktop-google", "https://tovisk.app/auth/desktop-google?state=" + s},
      {"https://tovisk.app/auth/desktop-google?port=5",
       "https://tovisk.app/auth/desktop-google?port=5&state=" + s},
      {"https://tovisk.app/auth/desktop-google?", "https://tovisk.app/auth/desktop-google?state=" + s},
      {"https://tovisk.app/auth/desktop-oauth?state=x&port=5&STATE=y",
       "https://tovisk.app/auth/desktop-oauth?port=5&STATE=y&state=" + s},
      // Every spelling a service would read as `state` goes.
      {"https://tovisk.app/auth/desktop-oauth?st%61te=x&state&port=5&&",
       "https://tovisk.app/auth/desktop-oauth?port=5&state=" + s},
      {"https://tovisk.app/auth/desktop-oauth?port=5#state=x",
       "https://tovisk.app/auth/desktop-oauth?port=5&state=" + s + "#state=x"},
      {"https://tovisk.app/auth/desktop-oauth?states=1", "https://tovisk.app/auth/desktop-oauth?states=1&state=" + s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(with_state(c.url, s), c.expected) << c.url;
    EXPECT_EQ(tovisk::auth::state_of(c.expected), s) << c.url;
  }
  EXPECT_EQ(tovisk::auth::state_of("http://127.0.0.1:5/ok?token=1"), std::nullopt);
  // With two state pairs, the first one is read and percent-decoded.
  EXPECT_EQ(tovisk::auth::state_of("http://127.0.0.1:5/ok?state=a%62&state=c"), "ab");
  EXPECT_EQ(tovisk::auth::service_origin("https://tovisk.app/app/"), "https://tovisk.app");
  EXPECT_EQ(tovisk::auth::service_origin("http://127.0.0.1:5173"), "http://127.0.0.1:5173");
  // service_origin keeps the scheme, host and port, drops the path, and gives "" for text that is
  // not a URL.
  EXPECT_EQ(tovisk::auth::service_origin("nonsense"), "");
}

// What the listener answers a callback, with the gate behind it.
TEST(SigninCallback, RefusedCallbacksGetTheNotFoundAnswerAndDeliverNothing) {
  tovisk::testing::FakeClock clock;
  SigninGate gate(clock);
  // This adapter lets the listener consult the same gate whose state the test started.
  const tovisk::auth::CallbackJudge judge = [&gate](const std::optional<std::string>& state,
                                                    bool speculative) {
    return gate.judge(state, speculative);
  };
  // Builds a raw GET request for the callback path with the fixed token, any extra query and
  // headers, and the blank line that ends the request head.
  const auto request = [](std::string_view query, std::string_view headers = "") {
    return "GET /ok?token=" + std::string(kToken) + std::string(query) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(headers) + "\r\n";
  };
  const auto state = gate.started();
  ASSERT_TRUE(state);
  struct Expect {
    std::string name;
    std::string request;
    std::optional<Verdict> delivered;  // nothing: refused
  };
  // The steps run in order against one gate and one start. Every refusal before the navigation
  // leaves the state unused, so the navigation claims it. Header names are matched
  // case-insensitively. After the claim, the same state is refused, and a state-less callback with
  // nothing pending is still delivered, but with the Ask verdict.
  const Expect steps[] = {
      {"wrong state", request("&state=" + kWrong, "Sec-Fetch-Dest: document\r\n"), std::nullopt},
      {"prefetch", request("&state=" + *state, "Sec-Purpose: prefetch\r\nSec-Fetch-Dest: document\r\n"),
       std::nullopt},
      {"prerender", request("&state=" + *state, "sec-purpose: prefetch;prerender\r\n"), std::nullopt},
      {"older Chromium's prefetch", request("", "Purpose: prefetch\r\n"), std::nullopt},
      {"an image", request("&state=" + *state, "Sec-Fetch-Dest: image\r\n"), std::nullopt},
      {"the browser's navigation with the state",
       request("&state=" + *state, "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n"),
       Verdict::Claim},
      {"the same state again", request("&state=" + *state), std::nullopt},
      {"no state, nothing pending", request(""), Verdict::Ask},
  };
  for (const Expect& step : steps) {
    SCOPED_TRACE(step.name);
    const auto answer = tovisk::auth::answer_callback(step.request, judge);
    // A delivered callback gets a 200 answer with the token and the gate's verdict. A refused one
    // gets this exact 404 answer, with a 9-byte "Not found" body and no token.
    if (step.delivered) {
      EXPECT_TRUE(answer.response.starts_with("HTTP/1.1 200 OK\r\n"));
      EXPECT_EQ(answer.token, std::string(kToken));
      EXPECT_EQ(answer.verdict, *step.delivered);
    } else {
      EXPECT_EQ(answer.response,
                "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nConnection: "
                "close\r\nContent-Length: 9\r\n\r\nNot found");
      EXPECT_EQ(answer.token, std::nullopt);
    }
  }
}

}  // namespace
