// The one-time claim token that the browser hands back at the end of sign-in, either to the
// loopback listener ("http://127.0.0.1:<port>/ok?token=…") or through a `tovisk` address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovisk::shell {

inline constexpr std::size_t kClaimTokenLength = 32;

// The claim token an absolute address carries, or nothing. Only `tovisk` addresses (any host and
// path) and addresses whose path is exactly "/ok" carry one. The token is the form-decoded value
// of the first query parameter named `token`, and it must be exactly 32 hexadecimal digits in
// either case; it is returned as written. When that first `token` is not valid the address
// carries nothing: a later `token` parameter is never considered, so a crafted address cannot
// smuggle a second value past a check that looked at the first.
std::optional<std::string> extract_claim_token(std::string_view url);

}  // namespace tovisk::shell
