/*
 * Checks same_origin against a table of URL pairs. Scheme and host compare without regard to case,
 * and an explicit default port (443 for https, 80 for http) equals an omitted one.
 * Non-hierarchical, unparsable and empty inputs never match, not even themselves.
 */
#include <gtest/gtest.h>

#include "net/url.h"

using tovisk::net::same_origin;

TEST(SameOrigin, DefaultPortsAndCaseFollowTheWebRules) {
  const struct {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"https://app.example/x", "https://app.example:443/y?q", true},
      {"HTTP://App.Example/", "http://app.example:80", true},
      {"http://127.0.0.1:4000/a", "http://127.0.0.1:4000", true},
      {"http://127.0.0.1:4000/a", "http://127.0.0.1:4001", false},
      {"http://app.example", "https://app.example", false},
      {"https://app.example", "https://evil.example", false},
      {"mailto:someone@example.com", "https://app.example", false},
      {"not a url", "not a url", false},
      {"", "", false},
  };
  // Each failure names both URLs, so a broken row is found without counting table entries.
  for (const auto& c : cases) EXPECT_EQ(same_origin(c.a, c.b), c.same) << c.a << " vs " << c.b;
}
