// Installing an update over a portable install: the package is the portable archive
// (tovisk-<version>-linux-x86_64.tar.gz holding one top folder with `tovisk`, `ui/` and the icon).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovisk::update {

// The executable's name inside an install folder.
inline constexpr std::string_view kExecutableName = "tovisk";

// Why the shell must not update the install in `executable_dir`, if it must not: an executable
// in a system install folder (files::system_install_folder) belongs to the system's package
// manager, which updates it.
std::optional<std::string> system_install_reason(const std::filesystem::path& executable_dir);

// Unpacks the archive (gzip-compressed tar, already verified) into a staging folder beside
// `install_folder`, swaps the two folders atomically and removes the old content. The archive's
// single top folder becomes the install's content; an entry outside it, an unsafe name, a link
// or special file, or a missing executable fails the install. On any failure the install folder
// is untouched and the staging folder is removed. The error is a short lower-case reason.
std::expected<void, std::string> install_portable(std::string_view archive,
                                                  const std::filesystem::path& install_folder);

}  // namespace tovisk::update
