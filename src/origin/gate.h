// The gate of the API gateway: a per-process secret that only the shell's own page knows, the
// script that makes that page send it, and the check that every "/_api" request must pass.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The HTTP client's header list (net/http_client.h), spelled out here so that this header needs
// nothing else of the client: the fuzz targets are built with a clang that cannot compile the
// client's std::expected. Both declarations name the same type.
namespace tovisk::net {
using Headers = std::vector<std::pair<std::string, std::string>>;
}  // namespace tovisk::net

namespace tovisk::origin {

// 64 lower-case hexadecimal digits from 32 bytes of the kernel's random source (getrandom).
// Should the kernel refuse, the bytes come from the clock instead (gate_secret_from_clock).
// The secret is never written to disk or to the log.
std::string make_gate_secret();

// The clock fallback: with n the nanoseconds since the Unix epoch (0 before it) modulo 2^32,
// byte i (0 to 31) is bits 8 to 15 of n * (i + 1) modulo 2^32; written as hexadecimal.
std::string gate_secret_from_clock(std::chrono::nanoseconds since_epoch);

// Lower-case hexadecimal of bytes, two digits each.
std::string hex_lower(std::string_view bytes);

// The script that runs in every page of the main webview before the page's own scripts. It keeps
// the secret in a closure and adds it to the page's API calls: "X-Tovisk-Origin" on fetch and
// XMLHttpRequest, the "tovisk_gate" query parameter on EventSource (which cannot carry headers).
// A call is an API call when its URL text contains "/_api" anywhere and, resolved against the
// document's base address, has exactly the origin `origin_url` ("http://127.0.0.1:<port>", the
// origin server's): the secret never goes to another site.
std::string gate_script(std::string_view secret, std::string_view origin_url);

// The request header and the query parameter that carry the secret.
inline constexpr std::string_view kGateHeader = "X-Tovisk-Origin";
inline constexpr std::string_view kGateQueryKey = "tovisk_gate";

// A target with the gate taken out of its query.
struct GateSplit {
  std::string target;                     // what is forwarded
  std::optional<std::string> query_gate;  // the last "tovisk_gate" value, percent-decoded
};

// Removes every "tovisk_gate" piece from the query (pieces split at "&", empty ones dropped, the
// others kept in order) and decodes the last one's value ("%XX" becomes that byte; a "%" without
// two hexadecimal digits stays as it is).
GateSplit split_query_gate(std::string_view target);

// Decodes "%XX" escapes to single bytes; "+" and malformed escapes stay unchanged.
std::string percent_decode_bytes(std::string_view text);

// The gate check for a target beginning with "/_api". The candidate is the value of the first
// "x-tovisk-origin" header (any case) when that value is not empty, otherwise the query gate. The
// request passes when the secret is not empty and the candidate equals it; then the target to
// forward (without the gate) comes back. Nothing when it does not pass.
std::optional<std::string> check_gate(std::string_view target, const net::Headers& headers,
                                      std::string_view secret);

// Equality whose duration depends only on the lengths: inputs of equal length are compared byte
// by byte to the end, the differences accumulated. Different lengths are unequal at once.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace tovisk::origin
