// Whether the running shell was put in place by the system's package manager: the Debian package
// installs it under /usr/lib/tovisk, and /opt/tovisk is the other folder packages of ours use.
// Such an install is the package manager's to update, and the package brings the desktop entry,
// the icon and the `tovisk` scheme handler; a portable install looks after both itself.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tovisk::files {

inline constexpr std::array<std::string_view, 2> kSystemInstallFolders = {"/usr/lib/tovisk",
                                                                          "/opt/tovisk"};

// The system folder that holds `executable_dir` (itself or a folder inside it), if one does. The
// path is compared as written, after removing "." and ".." lexically.
inline std::optional<std::string_view> system_install_folder(
    const std::filesystem::path& executable_dir) {
  const std::filesystem::path dir = executable_dir.lexically_normal();
  for (const std::string_view system : kSystemInstallFolders) {
    const std::filesystem::path inside = dir.lexically_relative(std::filesystem::path(system));
    if (!inside.empty() && *inside.begin() != "..") return system;
  }
  return std::nullopt;
}

}  // namespace tovisk::files
