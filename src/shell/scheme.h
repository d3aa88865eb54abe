// Matching of the shell's own `tovisk` addresses.
#pragma once

#include <optional>
#include <string_view>

namespace tovisk::shell {

inline constexpr std::string_view kShellScheme = "tovisk";

// True when `url` has scheme `tovisk`, the given host (both absent counts as equal) and, when a
// path is given, that path with ASCII letters compared without case. Query and fragment are
// ignored. Unparsable addresses never match.
bool matches_shell_address(std::string_view url, std::string_view host,
                           std::optional<std::string_view> path);

// True when the address's scheme is `tovisk` (any case).
bool is_shell_address(std::string_view url);

}  // namespace tovisk::shell
