#include "shell/claim_token.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>


using tovisk::shell::extract_claim_token;

namespace {

const std::string kLower = "0123456789abcdef0123456789abcdef";
const std::string kUpper = "0123456789ABCDEF0123456789ABCDEF";
const std::string kMixed = "DeadBeef0123456789aBcDeF01234567";

}  // namespace

TEST(ClaimToken, TakenFromTheLoopbackCallbackAndFromShellAddresses) {
  const struct {
    std::string url;
    std::string token;
  } cases[] = {
      {"http://127.0.0.1:49152/ok?token=" + kLower, kLower},
      // Upper-case and mixed-case digits are accepted and kept as written.
      {"http://127.0.0.1:49152/ok?token=" + kUpper, kUpper},
      {"http://127.0.0.1:49152/ok?token=" + kMixed, kMixed},
      // The path "/ok" qualifies on any host, port and scheme.
      {"https://tovisk.app/ok?token=" + kLower, kLower},
      {"http://localhost/ok?from=browser&token=" + kLower + "&x=1", kLower},
      {"http://127.0.0.1:5/ok?token=" + kLower + "#fragment", kLower},
      // Any `tovisk` address qualifies, whatever its host and path.
      {"tovisk://auth/callback?token=" + kLower, kLower},
      {"tovisk://claim?token=" + kLower, kLower},
      {"tovisk://anything/at/all/?x=&token=" + kUpper, kUpper},
      {"tovisk:?token=" + kLower, kLower},
      {"tovisk:opaque?token=" + kLower, kLower},
      {"TOVISK://auth?token=" + kLower, kLower},
      // Escaped digits decode to the same token.
      {"tovisk://auth?token=%30123456789abcdef0123456789abcdef", kLower},
      {"tovisk://auth?%74oken=" + kLower, kLower},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_claim_token(c.url), c.token) << c.url;
}

TEST(ClaimToken, RefusesEveryOtherShape) {
  const std::string refused[] = {
      // Wrong length.
      "http://127.0.0.1:5/ok?token=" + kLower.substr(0, 31),
      "http://127.0.0.1:5/ok?token=" + kLower + "0",
      "http://127.0.0.1:5/ok?token=",
      "http://127.0.0.1:5/ok?token",
      "tovisk://auth?token=" + kLower + kLower,
      // A character that is not a hexadecimal digit.
      "http://127.0.0.1:5/ok?token=" + kLower.substr(0, 31) + "g",
      "tovisk://auth?token=" + kLower.substr(0, 31) + "-",
      "tovisk://auth?token=0x" + kLower.substr(0, 30),
      "tovisk://auth?token=+" + kLower.substr(0, 31),
      "tovisk://auth?token=%20" + kLower.substr(0, 31),
      "tovisk://auth?token=" + kLower.substr(0, 31) + "%FF",
      "tovisk://auth?token=" + kLower.substr(0, 16) + "%00" + kLower.substr(0, 15),
      "tovisk://auth?token=%EF%BC%90" + kLower.substr(0, 31),  // a full-width digit
      // No token parameter at all, or one with another name.
      "tovisk://auth",
      "tovisk://auth?Token=" + kLower,
      "tovisk://auth?tokens=" + kLower,
      "tovisk://auth?x_token=" + kLower,
      "tovisk://auth#token=" + kLower,
      "tovisk://auth/" + kLower,
      // Paths other than exactly "/ok" on other schemes.
      "http://127.0.0.1:5/?token=" + kLower,
      "http://127.0.0.1:5/OK?token=" + kLower,
      "http://127.0.0.1:5/ok/?token=" + kLower,
      "http://127.0.0.1:5/okay?token=" + kLower,
      "http://127.0.0.1:5/x/ok?token=" + kLower,
      "http://127.0.0.1:5/%6Fk?token=" + kLower,
      "http://127.0.0.1:5/auth/desktop/claim?token=" + kLower,
      "https://tovisk.app/dashboard?token=" + kLower,
      "toviskx://auth?token=" + kLower,
      // Not an absolute address.
      "/ok?token=" + kLower,
      "?token=" + kLower,
      "token=" + kLower,
      "",
      "tovisk://auth?token=" + kLower + "%zz",
  };
  for (const auto& url : refused) EXPECT_EQ(extract_claim_token(url), std::nullopt) << url;
}

TEST(ClaimToken, OnlyTheFirstTokenParameterCounts) {
  const std::string bad = kLower.substr(0, 31);
  EXPECT_EQ(extract_claim_token("tovisk://auth?token=" + kLower + "&token=" + kUpper), kLower);
  EXPECT_EQ(extract_claim_token("http://127.0.0.1:5/ok?token=" + bad + "&token=" + kLower),
            std::nullopt);
  EXPECT_EQ(extract_claim_token("tovisk://auth?token=&token=" + kLower), std::nullopt);
  EXPECT_EQ(extract_claim_token("tovisk://auth?token&token=" + kLower), std::nullopt);
  // A name that decodes to `token` is the same parameter, so it hides a later valid one as well.
  EXPECT_EQ(extract_claim_token("tovisk://auth?to%6Ben=" + bad + "&token=" + kLower), std::nullopt);
}
