#include "shell/notify_request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using tovisk::shell::normalize_notify_command;
using tovisk::shell::notify_from_address;
using tovisk::shell::NotifyRequest;

namespace {

NotifyRequest request(std::string title, std::string body, bool reply = true,
                      std::optional<std::string> route = std::nullopt, bool force = false) {
  return NotifyRequest{std::move(title), std::move(body), reply, std::move(route), force};
}

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

}  // namespace

TEST(NotifyCommand, BlankTextFallsBackAndOtherTextIsKeptAsSent) {
  const struct {
    const char *title, *body, *want_title, *want_body;
  } cases[] = {
      {"", "", "Tovisk", "Your answer is ready."},
      {"   ", "\t\n", "Tovisk", "Your answer is ready."},
      {"\u3000", "\u00a0", "Tovisk", "Your answer is ready."},
      {"  Build done  ", " ok ", "  Build done  ", " ok "},
  };
  for (const auto& c : cases) {
    const auto got = normalize_notify_command(c.title, c.body, std::nullopt, std::nullopt, false);
    EXPECT_EQ(got.title, c.want_title) << '"' << c.title << '"';
    EXPECT_EQ(got.body, c.want_body) << '"' << c.body << '"';
  }
  // The command neither trims nor shortens: that is the address's rule, not this one's.
  const std::string long_title = repeat("x", 300);
  EXPECT_EQ(normalize_notify_command(long_title, "b", std::nullopt, std::nullopt, false).title,
            long_title);
}

TEST(NotifyCommand, OnlyTheExactKindOauthIsAnOrdinaryNotification) {
  const struct {
    std::optional<std::string_view> kind;
    bool reply;
  } cases[] = {
      {"oauth", false}, {"OAuth", true}, {"OAUTH", true}, {" oauth", true},
      {"oauth ", true}, {"reply", true}, {"", true},      {std::nullopt, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_notify_command("t", "b", c.kind, std::nullopt, false).reply, c.reply)
        << (c.kind ? std::string(*c.kind) : "null");
  }
}

TEST(NotifyCommand, PathBecomesATargetOnlyWhenItIsARoute) {
  const struct {
    std::optional<std::string_view> path;
    std::optional<std::string> route;
  } cases[] = {
      {"/jobs/abc", "/jobs/abc"},
      {" /team ", "/team"},
      {"/settings", std::nullopt},
      {"/chat/../x", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"https://evil.example/chat", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_notify_command("t", "b", std::nullopt, c.path, false).route, c.route)
        << (c.path ? std::string(*c.path) : "null");
  }
}

TEST(NotifyCommand, ForceIsPassedOnAndAbsentMeansFalse) {
  EXPECT_TRUE(normalize_notify_command("t", "b", std::nullopt, std::nullopt, true).force);
  EXPECT_FALSE(normalize_notify_command("t", "b", std::nullopt, std::nullopt, false).force);
  EXPECT_FALSE(normalize_notify_command("t", "b", std::nullopt, std::nullopt, std::nullopt).force);
}

TEST(NotifyAddress, ReadsEveryParameter) {
  EXPECT_EQ(
      notify_from_address(
          "tovisk://notify?title=Build%20done&body=Your+app+is+live&kind=oauth&path=%2Fapps%2Fa1"
          "&force=1"),
      request("Build done", "Your app is live", false, "/apps/a1", true));
  EXPECT_EQ(notify_from_address("tovisk://notify"), request("Tovisk", "Your answer is ready."));
  EXPECT_EQ(notify_from_address("tovisk://notify/any/path?title=Hi"),
            request("Hi", "Your answer is ready."));
}

TEST(NotifyAddress, TrimsAndFallsBackToTheDefaults) {
  const struct {
    const char* url;
    const char *title, *body;
  } cases[] = {
      // Two encoded spaces and an empty body.
      {"tovisk://notify?title=%20%20&body=", "Tovisk", "Your answer is ready."},
      {"tovisk://notify?title=+++&body=%09%0A", "Tovisk", "Your answer is ready."},
      {"tovisk://notify?title=%E3%80%80&body=%C2%A0", "Tovisk", "Your answer is ready."},
      {"tovisk://notify?title=+Hello+&body=%20a%20b%20", "Hello", "a b"},
      // A parameter written without "=" is present and empty.
      {"tovisk://notify?title&body", "Tovisk", "Your answer is ready."},
      // Names are decoded before they are compared.
      {"tovisk://notify?t%69tle=Named", "Named", "Your answer is ready."},
      // A "+" written as an escape is a plus sign, not a space.
      {"tovisk://notify?title=1%2B1", "1+1", "Your answer is ready."},
      // Parameter names are case-sensitive.
      {"tovisk://notify?Title=No&BODY=No", "Tovisk", "Your answer is ready."},
  };
  for (const auto& c : cases) {
    const auto got = notify_from_address(c.url);
    EXPECT_EQ(got.title, c.title) << c.url;
    EXPECT_EQ(got.body, c.body) << c.url;
  }
}

TEST(NotifyAddress, CutsTitleAndBodyByCharactersNotBytes) {
  const std::string e_acute = "\xc3\xa9";  // one character, two bytes
  const std::string encoded = "%C3%A9";
  const auto got = notify_from_address("tovisk://notify?title=" + repeat(encoded, 100) +
                                       "&body=" + repeat("b", 200));
  EXPECT_EQ(got.title, repeat(e_acute, 80));
  EXPECT_EQ(got.body, repeat("b", 180));
  // Trimming comes before the cut, so leading spaces do not use up characters.
  const auto padded =
      notify_from_address("tovisk://notify?title=" + repeat("%20", 10) + repeat("t", 85));
  EXPECT_EQ(padded.title, repeat("t", 80));
  // Exactly at the limits nothing is lost.
  const auto exact = notify_from_address("tovisk://notify?title=" + repeat("t", 80) +
                                         "&body=" + repeat(encoded, 180));
  EXPECT_EQ(exact.title, repeat("t", 80));
  EXPECT_EQ(exact.body, repeat(e_acute, 180));
}

TEST(NotifyAddress, UsesTheFirstOccurrenceOfEachParameter) {
  const auto got = notify_from_address(
      "tovisk://notify?title=First&title=Second&kind=reply&kind=oauth&path=/settings&path=/chat"
      "&force=0&force=1&body=&body=Later");
  EXPECT_EQ(got, request("First", "Your answer is ready.", true, std::nullopt, false));
}

TEST(NotifyAddress, KindPathAndForceFollowTheirExactRules) {
  const struct {
    const char* query;
    bool reply;
    std::optional<std::string> route;
    bool force;
  } cases[] = {
      {"kind=oauth", false, std::nullopt, false},
      {"kind=OAuth", true, std::nullopt, false},
      {"kind=oauth%20", true, std::nullopt, false},
      {"kind=", true, std::nullopt, false},
      {"path=/jobs/abc_123-X", true, "/jobs/abc_123-X", false},
      {"path=%20/team%20", true, "/team", false},
      {"path=/jobs/a.b", true, std::nullopt, false},
      {"path=/chat/..%2Fx", true, std::nullopt, false},
      {"path=/chat%3Fx=1", true, std::nullopt, false},
      {"path=%2F%2Fevil.example", true, std::nullopt, false},
      {"force=1", true, std::nullopt, true},
      {"force=true", true, std::nullopt, false},
      {"force=01", true, std::nullopt, false},
      {"force=1%20", true, std::nullopt, false},
      {"force", true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto got = notify_from_address(std::string("tovisk://notify?") + c.query);
    EXPECT_EQ(got.reply, c.reply) << c.query;
    EXPECT_EQ(got.route, c.route) << c.query;
    EXPECT_EQ(got.force, c.force) << c.query;
  }
}

TEST(NotifyAddress, HostileEncodingsNeverBreakIt) {
  // Escapes that decode to bytes that are not UTF-8 show as U+FFFD.
  const std::string replacement = "\xef\xbf\xbd";
  EXPECT_EQ(notify_from_address("tovisk://notify?title=a%FFb").title, "a" + replacement + "b");
  EXPECT_EQ(notify_from_address("tovisk://notify?body=%C3").body, replacement);
  // A character cut in half by the escapes is replaced, never split further by the length cut.
  const auto half = notify_from_address("tovisk://notify?title=" + repeat("%E3%80", 100));
  EXPECT_EQ(half.title, repeat(replacement, 80));
  // The URL parser refuses a stray "%", so such an address has no readable parameters.
  const char* unreadable[] = {
      "tovisk://notify?title=100%&body=x",
      "tovisk://notify?title=%zz",
      "tovisk://notify?title=%4",
      "tovisk://notify?title=a b",
      "",
      "not an address",
  };
  for (const char* url : unreadable) {
    EXPECT_EQ(notify_from_address(url), request("Tovisk", "Your answer is ready.")) << url;
  }
}
