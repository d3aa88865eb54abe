/*
 * Implements choosing the local build folder through the desktop's asynchronous folder chooser,
 * and revealing an existing folder in the file manager.
 */
#include "shell/folder_commands.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "util/text.h"

namespace tovisk::shell {

void pick_build_folder(platform::Desktop& desktop, platform::Settle settle,
                       FolderPicked on_picked) {
  auto done = [settle = std::move(settle),
               on_picked = std::move(on_picked)](std::optional<std::string> path) {
    // A whitespace-only path such as "   " counts as cancelled. A non-blank path is passed on
    // untrimmed.
    if (!path || text::trim(*path).empty()) {
      settle(nlohmann::json(nullptr));
      return;
    }
    if (on_picked) on_picked(*path);
    settle(nlohmann::json(*path));
  };
  desktop.pick_folder(kPickFolderTitle, std::move(done));
}

std::expected<void, std::string> reveal_build_folder(platform::Desktop& desktop,
                                                     const std::string& path) {
  std::error_code ec;
  // The error_code overload keeps filesystem failures from throwing. Such failures, a missing path
  // and a regular file all map to kRevealUnavailable.
  if (path.empty() || !std::filesystem::is_directory(path, ec)) {
    return std::unexpected(std::string(kRevealUnavailable));
  }
  if (!desktop.open_folder(path)) {
    return std::unexpected(std::string(kRevealFailed));
  }
  return {};
}

}  // namespace tovisk::shell
