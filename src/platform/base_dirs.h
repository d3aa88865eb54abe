// The desktop's base folders by the names pages use for them ("home", "download", "appData"...).
// On Linux they follow the XDG base and user folders; see docs/page-api.md for the whole list.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tovisk::platform {

// Nothing when the name is unknown or this desktop has no such folder.
std::optional<std::filesystem::path> base_dir(std::string_view name);

}  // namespace tovisk::platform
