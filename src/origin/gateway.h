// The API gateway: the origin server hands it every "/_api" request of the page. It checks the
// gate secret, forwards the request to the service's API with the shell's session cookies and
// client headers, stores the answer's cookies and streams the answer back to the page.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.h"
#include "origin/http_exchange.h"
#include "origin/origin_state.h"

namespace tovisk::origin {

// The route the origin server takes for "/_api" targets. Its admission judges the head alone
// (judge_api_request), so a refused request's body is never held. Its handler answers 403
// "Forbidden" without the gate, 400 "Bad Request" for a target with a dot segment, 502 "Bad
// gateway: <reason>" when the service cannot be reached, and otherwise the service's own status,
// the passed-back headers and the body as it arrives. The handler returns an error text when the
// connection ends without a complete answer.
ApiRoute make_gateway(std::shared_ptr<const OriginState> state);

// The gate first, then the target: Forbidden without the gate, BadRequest when the target to
// forward has a dot segment, Forward otherwise.
ApiVerdict judge_api_request(const OriginState& state, std::string_view target,
                             const net::Headers& headers);

// True when the part of an "/_api" target that is joined to the API base (the path after "/_api",
// before any "?") holds a "." or ".." segment in any spelling: segments are split at "/" and "\"
// after percent-decoding, so "%2e%2E", "%2f.." and ".\" count. Such a target could leave the API
// base once the address is normalised, so it is never forwarded.
bool has_dot_segment(std::string_view target);

// One request, judged and forwarded as above.
std::expected<void, std::string> handle_api_request(const OriginState& state,
                                                    const PageRequest& request,
                                                    PageConnection& connection);

// Page headers that never reach the service (name compared without ASCII case): hop-by-hop and
// framing headers, the page's own cookie, origin, referer and encoding, the browser's "sec-fetch-"
// and "sec-ch-" hints, the shell's client headers (the page cannot set them) and the gate.
bool is_never_forwarded(std::string_view name);

// Sets a request header: an earlier header of exactly the same name (case-sensitive) is removed
// first, except for names beginning with "x-" or "X-", which may repeat.
void set_header(net::Headers& headers, std::string name, std::string value);

// The headers sent to the service: the page's forwardable headers in the page's order, then
// Cookie (when not empty), Origin (the web URL without trailing "/", when not empty),
// X-Tovisk-Client, X-Tovisk-Client-Version and X-Tovisk-Client-OS.
net::Headers forwarded_headers(const net::Headers& page_headers, std::string_view cookie_header,
                               std::string_view web_url);

// The service's answer head as the page sees it: status line with the service's reason phrase
// (the standard phrase when the service's protocol has none), "Connection: close", and the first
// value of each passed-back header under its lower-case name.
std::string page_answer_head(const net::HttpResponseHead& head);

// The standard reason phrase of a status code; empty for codes without one.
std::string_view standard_reason_phrase(int status);

// Answer bodies reach the page in pieces of at most this many bytes. The first piece shares its
// write with the answer head when it has arrived by the time the gateway would wait for more.
inline constexpr std::size_t kPieceSize = 16384;

}  // namespace tovisk::origin
