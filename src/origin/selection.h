// Which addresses the shell talks to and which page the window loads first.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tovisk::origin {

// Reads an environment variable; a value that is unset, not valid UTF-8, or only white space
// counts as unset. The value comes back trimmed.
std::optional<std::string> env_override(const char* name);

// TOVISK_WEB_URL (trimmed) or the service origin. Reads the environment on every call.
std::string resolve_web_url();

// TOVISK_API_URL (trimmed) or the service origin followed by "/_api".
std::string resolve_api_base();

// True when `folder/index.html` is UTF-8 text holding both "/assets/" and `id="root"`.
bool has_shipped_web_app(const std::filesystem::path& folder);

// The base address with every trailing "/" removed, followed by "/dashboard".
std::string first_page_address(std::string_view base_address);

// Checks that the first page address parses as an absolute URL; the error is the parser's message.
std::expected<void, std::string> check_first_page_address(const std::string& address);

inline constexpr std::string_view kNoSpaLine =
    "no SPA at $RESOURCE/ui (release) or ui/dist (debug bundled)";

}  // namespace tovisk::origin
