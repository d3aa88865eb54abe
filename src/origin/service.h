// Every address at which the shell reaches the Tovisk service, in one place. Each function is a
// pure text operation on the addresses resolved at start-up (service origin, web URL, API base);
// none of them touches the network.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovisk::origin {

// The API base joined with a page path: trailing "/" of the base removed, a leading "/_api" of
// the path removed, and the rest appended directly when it starts with "/" or "?", after a "/"
// otherwise. An empty rest gives the trimmed base. The gateway and the sign-in claim use it.
std::string api_address(std::string_view api_base, std::string_view path);

// Where a claim token is redeemed while the local origin runs: the API base joined with
// "/auth/desktop/claim?token=" and the token, inserted as given (tokens are hexadecimal).
std::string claim_address(std::string_view api_base, std::string_view token);

// Where the webview itself redeems a claim token without a local origin: the web URL as stored
// (a trailing slash is kept), then "/_api/auth/desktop/claim?token=" and the token.
std::string claim_fallback_address(std::string_view web_url, std::string_view token);

// The runner's WebSocket address: the API base with "https://" turned into "wss://" or "http://"
// into "ws://" (case-sensitive; any other base fails), trailing "/" removed, "/runner/ws"
// appended, and the token added as a form-encoded "token" query parameter. Nothing when the base
// has neither prefix or the result is not an absolute address with a host.
std::optional<std::string> runner_channel_url(std::string_view api_base, std::string_view token);

// The engineer manifest: the API base without trailing "/", then "/runner/engine?token=" and the
// token, inserted as given. The request carries kEngineerManifestUserAgent.
std::string engineer_manifest_url(std::string_view api_base, std::string_view token);
inline constexpr std::string_view kEngineerManifestUserAgent = "tovisk";

// The update manifest: the service origin followed by "/desktop/latest.json".
std::string update_manifest_url(std::string_view service_origin);

// What the reachability probe asks: the API base itself, unchanged.
std::string reachability_target(std::string_view api_base);

// application/x-www-form-urlencoded form of a value: ASCII letters, digits and "*-._" stay, a
// space becomes "+", every other byte becomes "%XX" with upper-case hexadecimal digits.
std::string form_urlencode(std::string_view value);

}  // namespace tovisk::origin
