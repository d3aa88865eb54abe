// In-app routes: the sections of the web app that a notification or the tray may open. The list
// is closed on purpose, so an address handed over from outside can never steer the window to an
// arbitrary page.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovisk::shell {

// The longest identifier accepted after a section prefix such as "/apps/".
inline constexpr std::size_t kMaxRouteIdentifier = 128;

// The route a candidate path names, or nothing. After trimming white space the candidate must be
// one of "/chat", "/apps", "/jobs", "/team", "/connectors", "/dashboard", or one of "/chat/",
// "/apps/", "/jobs/", "/team/" followed by 1 to 128 of A-Z, a-z, 0-9, "-" and "_". Queries,
// fragments, trailing slashes, "..", "//" and backslashes are all refused. The route is the
// trimmed candidate.
std::optional<std::string> route_for(std::string_view candidate);

// Where the `app` webview should go to show a route: the base address without trailing "/"
// followed by the route. Nothing when the candidate is not a route, or when the webview's current
// address (empty when it has none) already shows it; a query, fragment or trailing "/" on the
// current address does not make it a different page.
std::optional<std::string> route_target_url(std::string_view base_address,
                                            std::string_view current_app_url,
                                            std::string_view candidate);

}  // namespace tovisk::shell
