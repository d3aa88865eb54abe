/*
 * Gives the shell's own data and cache folders: the XDG variable's value when absolute, else the
 * fallback under HOME, always with the application identifier appended.
 */
#include <cstdlib>

#include "util/config.h"
#include "platform/os.h"

namespace tovisk::platform {
namespace {

std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* fallback_under_home) {
  const char* value = std::getenv(variable);
  std::filesystem::path base;
  if (value != nullptr && *value == '/') {
    base = value;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = std::filesystem::path(home) / fallback_under_home;
  } else {
    // No folder when the variable is relative or unset and HOME is unset or empty.
    return std::nullopt;
  }
  return base / config::kIdentifier;
}

}  // namespace

std::optional<std::filesystem::path> app_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

std::optional<std::filesystem::path> app_cache_dir() { return xdg_dir("XDG_CACHE_HOME", ".cache"); }

}  // namespace tovisk::platform
