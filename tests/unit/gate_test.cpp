// The gate: the secret, the script text and the check of "/_api" targets.
#include "origin/gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

using namespace tovisk::origin;
using tovisk::net::Headers;

namespace {

const std::string kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

bool is_lower_hex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

TEST(GateSecret, ComesFromTheRandomSourceAsLowerCaseHex) {
  const std::string a = make_gate_secret();
  const std::string b = make_gate_secret();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_TRUE(is_lower_hex(a)) << "not lower-case hexadecimal";
  EXPECT_EQ(b.size(), 64u);
  EXPECT_NE(a, b);
}

TEST(GateSecret, ClockFallbackDerivation) {
  using std::chrono::nanoseconds;
  const struct {
    long long nanos;
    std::string secret;
  } cases[] = {
      {0, std::string(64, '0')},
      // Before the epoch counts as zero.
      {-5, std::string(64, '0')},
      {255, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},
      {0x12345678, "56ac0359b0065db30a60b70d64ba1167bd146ac1176ec41b71c81e75cb2278cf"},
      // Only the low 32 bits of the count matter.
      {0x100000000LL + 0x12345678,
       "56ac0359b0065db30a60b70d64ba1167bd146ac1176ec41b71c81e75cb2278cf"},
      {0xFFFFFFFFLL, std::string(64, 'f')},
      {1'700'000'000'123'456'789LL,
       "cd9a673401ce9b683502cf9c6a3704d19e6b3805d29f6c3907d4a16e3b08d5a2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nanos);
    EXPECT_EQ(gate_secret_from_clock(nanoseconds(c.nanos)), c.secret);
  }
}

TEST(GateSecret, HexOfBytes) {
  EXPECT_EQ(hex_lower(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(hex_lower(""), "");
}

TEST(GateScript, CarriesTheSecretAsOneQuotedString) {
  const std::string script = gate_script(kSecret, "http://127.0.0.1:5000");
  EXPECT_TRUE(script.starts_with("(function(){"));
  EXPECT_TRUE(script.ends_with("})();"));
  const std::string quoted = "\"" + kSecret + "\"";
  const auto at = script.find(quoted);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(script.find(kSecret, at + quoted.size()), std::string::npos)
      << "the secret appears twice";
  EXPECT_EQ(script.find("__SECRET__"), std::string::npos);
  EXPECT_EQ(script.find("__ORIGIN__"), std::string::npos);
  EXPECT_NE(script.find(R"(origin="http://127.0.0.1:5000")"), std::string::npos);
  // A secret that is not plain text still makes a valid string literal.
  EXPECT_NE(gate_script("a\"b\\c", "").find(R"("a\"b\\c")"), std::string::npos);
}

TEST(GateCheck, PercentDecodingKeepsSingleBytes) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"%41%62", "Ab"},
      {"%4a%4A", "JJ"},
      {"a+b", "a+b"},
      {"%", "%"},
      {"%4", "%4"},
      {"%zz%41", "%zzA"},
      {"%%41", "%A"},
      {"%C3%A9", "\xC3\xA9"},
      {"%FF%00", std::string("\xFF\x00", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percent_decode_bytes(c.in), c.out);
  }
}

TEST(GateCheck, QueryGateIsTakenOutOfTheTarget) {
  const struct {
    std::string target;
    std::string forwarded;
    std::optional<std::string> gate;
  } cases[] = {
      {"/_api/x", "/_api/x", std::nullopt},
      {"/_api/x?", "/_api/x", std::nullopt},
      {"/_api/x?a=1&b=2", "/_api/x?a=1&b=2", std::nullopt},
      {"/_api/x?tovisk_gate=abc", "/_api/x", "abc"},
      {"/_api/x?a=1&tovisk_gate=abc&b", "/_api/x?a=1&b", "abc"},
      // The last gate piece wins; empty pieces are dropped.
      {"/_api/x?tovisk_gate=one&&tovisk_gate=two&", "/_api/x", "two"},
      {"/_api/x?tovisk_gate", "/_api/x", ""},
      {"/_api/x?tovisk_gate=a%3Db=c", "/_api/x", "a=b=c"},
      // Only the exact key counts, and other pieces stay exactly as written.
      {"/_api/x?Tovisk_gate=1&tovisk_gate2=2&%74ovisk_gate=3",
       "/_api/x?Tovisk_gate=1&tovisk_gate2=2&%74ovisk_gate=3", std::nullopt},
      {"/_api/x?q=a%20b&=v", "/_api/x?q=a%20b&=v", std::nullopt},
      // The split is at the first "?" only.
      {"/_api/x?a=?&tovisk_gate=g?", "/_api/x?a=?", "g?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const GateSplit split = split_query_gate(c.target);
    EXPECT_EQ(split.target, c.forwarded);
    EXPECT_EQ(split.query_gate, c.gate);
  }
}

TEST(GateCheck, HeaderOrQueryMustCarryTheSecret) {
  const std::string shorter = kSecret.substr(0, 63);
  const std::string longer = kSecret + "0";
  std::string wrong = kSecret;
  wrong.back() = 'e';
  std::string upper = kSecret;
  upper[10] = 'A';  // 'a' in upper case

  const struct {
    std::string name;
    std::string target;
    Headers headers;
    std::string secret;
    std::optional<std::string> forwarded;
  } cases[] = {
      {"header", "/_api/me?x=1", {{"X-Tovisk-Origin", kSecret}}, kSecret, "/_api/me?x=1"},
      {"header in any case", "/_api/me", {{"x-TOVISK-origin", kSecret}}, kSecret, "/_api/me"},
      {"query", "/_api/me?tovisk_gate=" + kSecret + "&x=1", {}, kSecret, "/_api/me?x=1"},
      {"query percent-encoded",
       "/_api/me?tovisk_gate=%30" + kSecret.substr(1),
       {},
       kSecret,
       "/_api/me"},
      {"only the gate in the query",
       "/_api/stream?tovisk_gate=" + kSecret,
       {},
       kSecret,
       "/_api/stream"},
      {"both",
       "/_api/me?tovisk_gate=" + kSecret,
       {{"X-Tovisk-Origin", kSecret}},
       kSecret,
       "/_api/me"},
      {"empty header, right query",
       "/_api/me?tovisk_gate=" + kSecret,
       {{"X-Tovisk-Origin", ""}},
       kSecret,
       "/_api/me"},
      {"wrong header, right query",
       "/_api/me?tovisk_gate=" + kSecret,
       {{"X-Tovisk-Origin", wrong}},
       kSecret,
       std::nullopt},
      {"right header, wrong query",
       "/_api/me?tovisk_gate=nope",
       {{"X-Tovisk-Origin", kSecret}},
       kSecret,
       "/_api/me"},
      {"first header only",
       "/_api/me",
       {{"X-Tovisk-Origin", wrong}, {"X-Tovisk-Origin", kSecret}},
       kSecret,
       std::nullopt},
      {"empty first header, right second header",
       "/_api/me",
       {{"X-Tovisk-Origin", ""}, {"X-Tovisk-Origin", kSecret}},
       kSecret,
       std::nullopt},
      {"no gate", "/_api/me", {{"Accept", "*/*"}}, kSecret, std::nullopt},
      {"one character short", "/_api/me", {{"X-Tovisk-Origin", shorter}}, kSecret, std::nullopt},
      {"one character long", "/_api/me", {{"X-Tovisk-Origin", longer}}, kSecret, std::nullopt},
      {"case matters in the secret",
       "/_api/me",
       {{"X-Tovisk-Origin", upper}},
       kSecret,
       std::nullopt},
      {"short query gate", "/_api/me?tovisk_gate=" + shorter, {}, kSecret, std::nullopt},
      {"empty query gate", "/_api/me?tovisk_gate=", {}, kSecret, std::nullopt},
      {"empty secret never passes",
       "/_api/me?tovisk_gate=",
       {{"X-Tovisk-Origin", ""}},
       "",
       std::nullopt},
      {"similar header name", "/_api/me", {{"X-Tovisk-Origin2", kSecret}}, kSecret, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_gate(c.target, c.headers, c.secret), c.forwarded);
  }
}

TEST(GateCheck, ConstantTimeEquality) {
  const struct {
    std::string a;
    std::string b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"xbc", "abc", false},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {std::string("a\0c", 3), std::string("a\0d", 3), false},
      {kSecret, kSecret, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(constant_time_equals(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
}
