/*
 * Pins down the shell's route handling. route_for accepts a trimmed path only if it is one of six
 * section paths, or, for chat, apps, jobs and team, a section followed by one item. An item is
 * letters, digits, '-' or '_', up to 128 characters; anything else yields nullopt.
 * route_target_url joins a base address, with its trailing slashes dropped, to that route. It
 * returns nullopt when the candidate is no route or the current page's path already equals it.
 */
#include "shell/routes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using tovisk::shell::route_for;
using tovisk::shell::route_target_url;

namespace {

// 128 is the longest item accepted; an item of 129 characters is refused.
const std::string kId128(128, 'a');
const std::string kId129(129, 'a');

}  // namespace

TEST(RouteFor, AcceptsTheSectionsAndTheirItems) {
  const char* accepted[] = {
      "/chat",    "/apps",        "/jobs",           "/team",   "/connectors", "/dashboard",
      "/chat/c1", "/apps/app_42", "/jobs/abc_123-X", "/team/Z", "/apps/-",     "/jobs/_",
  };
  for (const char* path : accepted) EXPECT_EQ(route_for(path), std::string(path)) << path;
  EXPECT_EQ(route_for("/apps/" + kId128), "/apps/" + kId128);
}

// Trimming covers Unicode white space as well as ASCII, but only at the ends. White space inside,
// as in /jobs/a b, is refused.
TEST(RouteFor, TheRouteIsTheTrimmedCandidate) {
  EXPECT_EQ(route_for("  /team\n"), "/team");
  EXPECT_EQ(route_for("\t/jobs/abc "), "/jobs/abc");
  // U+3000 IDEOGRAPHIC SPACE and U+00A0 NO-BREAK SPACE are white space too.
  EXPECT_EQ(route_for("\u3000/chat\u00a0"), "/chat");
}

// The refused cases include lookalikes of accepted ones: wrong case, a trailing slash, a query or
// fragment, an encoded or doubled slash, a backslash, dot segments, a non-ASCII item, and an
// embedded NUL or newline.
TEST(RouteFor, RefusesEverythingElse) {
  const std::string refused[] = {
      "",
      "   ",
      "chat",
      "jobs/abc",
      "/",
      "/settings",
      "/Chat",
      "/dashboard/x",
      "/connectors/x",
      "/chat/",
      "/jobs/",
      "/chat?x=1",
      "/chat#top",
      "/chat/abc?x=1",
      "/chat/abc#x",
      "/chat/abc/",
      "/jobs/a.b",
      "/jobs/a/b",
      "/jobs/a%2Fb",
      "/jobs/a b",
      "/jobs/\xc3\xa9",
      "/chat/../x",
      "/chat/..",
      "/..",
      "//chat",
      "/chat//x",
      "/chat\\x",
      "\\chat",
      "/apps/" + kId129,
      "https://evil.example/chat",
      std::string("/chat\0x", 7),
      "/chat\n/x",
  };
  for (const auto& path : refused) EXPECT_EQ(route_for(path), std::nullopt) << path;
}

TEST(RouteTargetUrl, LoadsTheBaseAddressFollowedByTheRoute) {
  const struct {
    const char *base, *current, *candidate;
    std::optional<std::string> want;
  } cases[] = {
      {"http://127.0.0.1:4000", "http://127.0.0.1:4000/dashboard", "/chat/abc",
       "http://127.0.0.1:4000/chat/abc"},
      {"https://tovisk.app/", "https://tovisk.app/dashboard", " /jobs ", "https://tovisk.app/jobs"},
      {"https://tovisk.app///", "", "/team", "https://tovisk.app/team"},
      // An address the parser refuses never shows the route, so the route loads.
      {"https://tovisk.app", "not an address", "/team", "https://tovisk.app/team"},
      // A section and one of its items are different pages.
      {"https://tovisk.app", "https://tovisk.app/chat", "/chat/abc", "https://tovisk.app/chat/abc"},
      {"https://tovisk.app", "https://tovisk.app/chat/abc", "/chat", "https://tovisk.app/chat"},
      // Comparison is exact apart from the trailing slash.
      {"https://tovisk.app", "https://tovisk.app/Chat", "/chat", "https://tovisk.app/chat"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(route_target_url(c.base, c.current, c.candidate), c.want)
        << c.base << " | " << c.current << " | " << c.candidate;
  }
}

// The current path is compared after dropping the query, the fragment and any trailing slashes,
// and the origin is ignored.
TEST(RouteTargetUrl, DoesNothingWhenTheWebviewAlreadyShowsTheRoute) {
  const char* current[] = {
      "http://127.0.0.1:4000/chat/abc",
      "http://127.0.0.1:4000/chat/abc/",
      "http://127.0.0.1:4000/chat/abc///",
      "http://127.0.0.1:4000/chat/abc?tab=1",
      "http://127.0.0.1:4000/chat/abc#end",
      "http://127.0.0.1:4000/chat/abc/?a=/b#c",
      // Only the path counts: another origin showing the same path is left alone too.
      "https://elsewhere.example/chat/abc",
  };
  for (const char* url : current) {
    EXPECT_EQ(route_target_url("http://127.0.0.1:4000", url, "/chat/abc"), std::nullopt) << url;
  }
}

// Every candidate here is one that route_for also refuses, and none of them produces an address to
// load.
TEST(RouteTargetUrl, DoesNothingForACandidateThatIsNotARoute) {
  const char* candidates[] = {"/settings", "/chat/../x", "", "/chat?x=1", "//evil.example/chat"};
  for (const char* candidate : candidates) {
    EXPECT_EQ(route_target_url("https://tovisk.app", "https://tovisk.app/dashboard", candidate),
              std::nullopt)
        << candidate;
  }
}
