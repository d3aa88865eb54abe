// Exchanging two folders in one step, so that a reader sees either the old or the new content
// under a name and never a mixture or nothing.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace tovisk::platform {

// Swaps the two folders' names atomically (both must exist on the same file system). The error
// is a short lower-case reason.
std::expected<void, std::string> exchange_folders(const std::filesystem::path& a,
                                                  const std::filesystem::path& b);

}  // namespace tovisk::platform
