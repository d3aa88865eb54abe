/*
 * Swaps two folders in one atomic rename with the kernel's RENAME_EXCHANGE flag, so neither path
 * is ever missing midway; both must already exist, and relative paths resolve from the current
 * folder.
 */
#include "platform/folder_swap.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>

namespace tovisk::platform {

std::expected<void, std::string> exchange_folders(const std::filesystem::path& a,
                                                  const std::filesystem::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    return std::unexpected(std::string("folder exchange failed: ") + std::strerror(errno));
  }
  return {};
}

}  // namespace tovisk::platform
