// The two commands about the project folder of local builds: choosing it with the desktop's folder
// chooser and showing it in the file manager.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/desktop.h"

namespace tovisk::shell {

inline constexpr std::string_view kPickFolderTitle = "Choose a project folder";
inline constexpr std::string_view kRevealUnavailable = "That folder isn't available.";
inline constexpr std::string_view kRevealFailed = "Couldn't open that folder.";

// Told of each folder the user chose, before the page hears of it.
using FolderPicked = std::function<void(const std::string& path)>;

// pick_build_folder: settles with the chosen folder, or null when the chooser was cancelled or
// the path is blank. The event loop keeps running while the chooser is open. `on_picked` learns
// the chosen folder first, so the folder is usable by the time the page can name it to anyone.
void pick_build_folder(platform::Desktop& desktop, platform::Settle settle, FolderPicked on_picked);

// reveal_build_folder {path}: opens an existing folder in the file manager.
std::expected<void, std::string> reveal_build_folder(platform::Desktop& desktop,
                                                     const std::string& path);

}  // namespace tovisk::shell
