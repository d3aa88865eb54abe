/*
 * Pulls a sign-in claim token out of an address, accepting it only when the address qualifies and
 * the token has the required length and hexadecimal digits.
 */
#include "shell/claim_token.h"

#include <algorithm>

#include "net/url.h"
#include "shell/scheme.h"

namespace tovisk::shell {
namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::optional<std::string> extract_claim_token(std::string_view url) {
  const auto parsed = net::parse_url(url);
  if (!parsed || (parsed->scheme != shell::kShellScheme && parsed->path != "/ok")) {
    return std::nullopt;
  }
  auto token = net::first_query_param(*parsed, "token");
  // Every check fails closed: a 31-digit token, or one containing 'g', yields nothing.
  if (!token || token->size() != kClaimTokenLength || !std::ranges::all_of(*token, is_hex_digit)) {
    return std::nullopt;
  }
  return token;
}

}  // namespace tovisk::shell
