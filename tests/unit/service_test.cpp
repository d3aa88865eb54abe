// The service addresses: how each is built from the API base, the web URL or the service origin.
#include "origin/service.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace tovisk::origin;

TEST(ServiceAddresses, ApiAddressJoinsBaseAndPagePath) {
  const struct {
    std::string base;
    std::string path;
    std::string address;
  } cases[] = {
      {"https://tovisk.app/_api", "/_api/auth/me?x=1", "https://tovisk.app/_api/auth/me?x=1"},
      // Every trailing slash of the base goes.
      {"https://tovisk.app/_api///", "/_api/auth/me?x=1", "https://tovisk.app/_api/auth/me?x=1"},
      {"http://127.0.0.1:8787/", "/_api/jobs", "http://127.0.0.1:8787/jobs"},
      // Nothing left after the marker: the trimmed base alone.
      {"https://tovisk.app/_api/", "/_api", "https://tovisk.app/_api"},
      {"https://tovisk.app/_api", "", "https://tovisk.app/_api"},
      // A rest starting with "?" or "/" is appended directly; anything else after a "/".
      {"https://tovisk.app/_api", "/_api?x=1", "https://tovisk.app/_api?x=1"},
      {"https://tovisk.app/_api", "/_apix/y", "https://tovisk.app/_api/x/y"},
      {"https://tovisk.app/_api", "auth/me", "https://tovisk.app/_api/auth/me"},
      // A path without the marker is joined as it is (the sign-in claim's path).
      {"https://tovisk.app/_api/", "/auth/desktop/claim?token=ab",
       "https://tovisk.app/_api/auth/desktop/claim?token=ab"},
      {"https://tovisk.app/_api", "?only=query", "https://tovisk.app/_api?only=query"},
      // Only the first five characters are the marker.
      {"https://tovisk.app/_api", "/_api/_api/x", "https://tovisk.app/_api/_api/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.path);
    EXPECT_EQ(api_address(c.base, c.path), c.address);
  }
}

TEST(ServiceAddresses, ClaimAddresses) {
  const std::string token = "0123456789abcdef0123456789ABCDEF";
  EXPECT_EQ(claim_address("https://tovisk.app/_api/", token),
            "https://tovisk.app/_api/auth/desktop/claim?token=" + token);
  EXPECT_EQ(claim_address("http://127.0.0.1:9000", token),
            "http://127.0.0.1:9000/auth/desktop/claim?token=" + token);
  // The web URL is used as stored: its trailing slash stays.
  EXPECT_EQ(claim_fallback_address("https://tovisk.app", token),
            "https://tovisk.app/_api/auth/desktop/claim?token=" + token);
  EXPECT_EQ(claim_fallback_address("http://localhost:5173/", token),
            "http://localhost:5173//_api/auth/desktop/claim?token=" + token);
}

TEST(ServiceAddresses, RunnerChannelUrl) {
  const struct {
    std::string base;
    std::string token;
    std::optional<std::string> url;
  } cases[] = {
      {"https://tovisk.app/_api", "tok", "wss://tovisk.app/_api/runner/ws?token=tok"},
      {"http://127.0.0.1:8787/_api//", "tok", "ws://127.0.0.1:8787/_api/runner/ws?token=tok"},
      {"http://127.0.0.1:8787", "tok", "ws://127.0.0.1:8787/runner/ws?token=tok"},
      // The token is form-encoded.
      {"https://tovisk.app/_api", "a b+c/=&~é",
       "wss://tovisk.app/_api/runner/ws?token=a+b%2Bc%2F%3D%26%7E%C3%A9"},
      {"https://tovisk.app/_api", "A-z_0.9*", "wss://tovisk.app/_api/runner/ws?token=A-z_0.9*"},
      // A base that already has a query: the path lands in it and the token joins with "&".
      {"https://tovisk.app/_api?v=1", "t", "wss://tovisk.app/_api?v=1/runner/ws&token=t"},
      // The prefix test is case-sensitive, and other schemes have no channel.
      {"HTTPS://tovisk.app/_api", "t", std::nullopt},
      {"Http://tovisk.app/_api", "t", std::nullopt},
      {"ftp://tovisk.app/_api", "t", std::nullopt},
      {"wss://tovisk.app/_api", "t", std::nullopt},
      {"tovisk.app/_api", "t", std::nullopt},
      {"", "t", std::nullopt},
      // Nothing but the scheme: no host to connect to.
      {"https://", "t", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(runner_channel_url(c.base, c.token), c.url);
  }
}

TEST(ServiceAddresses, ManifestsAndReachability) {
  EXPECT_EQ(engineer_manifest_url("https://tovisk.app/_api//", "r-1"),
            "https://tovisk.app/_api/runner/engine?token=r-1");
  // The runner token goes in as it is, without encoding.
  EXPECT_EQ(engineer_manifest_url("http://127.0.0.1:1/_api", "a b"),
            "http://127.0.0.1:1/_api/runner/engine?token=a b");
  EXPECT_EQ(kEngineerManifestUserAgent, "tovisk");
  EXPECT_EQ(update_manifest_url("https://tovisk.app"), "https://tovisk.app/desktop/latest.json");
  EXPECT_EQ(reachability_target("https://tovisk.app/_api/"), "https://tovisk.app/_api/");
}

TEST(ServiceAddresses, FormEncoding) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"abcXYZ019", "abcXYZ019"},
      {"*-._", "*-._"},
      {" ", "+"},
      {"+", "%2B"},
      {"%", "%25"},
      {std::string("\0\xff", 2), "%00%FF"},
      {"~!'()", "%7E%21%27%28%29"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(form_urlencode(c.in), c.out);
  }
}
