// Operating-system facts the shell needs that are not about windows.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tovisk::platform {

// The user's application data folder joined with the application identifier
// ($XDG_DATA_HOME, else ~/.local/share, then "com.tovisk.app").
std::optional<std::filesystem::path> app_data_dir();

// Where the web engine keeps its cache for this application.
std::optional<std::filesystem::path> app_cache_dir();

}  // namespace tovisk::platform
