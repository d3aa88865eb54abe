// The pieces of a jailed spawn that are about places, not processes: which folders a command sees
// and may change, and the jail program's arguments that say so. Used by process.cpp only.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace tovisk::platform::jail {

// The jail program (bubblewrap) from the system's own folders, never from the PATH: a folder on
// the user's PATH may be one a build could write to.
std::optional<std::filesystem::path> program();

// Opens the folder through no symbolic link at all (a link anywhere in the path fails with ELOOP),
// as a path descriptor, close-on-exec. errno on failure.
std::expected<UniqueFd, int> open_folder(const std::filesystem::path& folder);

// Opens `folder`, which must lie within the open `project` folder, through no symbolic link.
std::expected<UniqueFd, int> open_within(const UniqueFd& project,
                                         const std::filesystem::path& project_path,
                                         const std::filesystem::path& folder);

// The jail program's arguments up to and including the "--" that precedes the command, for a
// child whose environment is `environment` (its PATH decides which folders of programs stay
// visible). The project folder is bound from descriptor `project_fd` as the child sees it.
std::vector<std::string> arguments(const ProjectJail& jail, const EnvironmentList& environment,
                                   int project_fd);

// The places the write sandbox lets a command change when there is no full jail: the project,
// the jail's writable folders, the temporary folders, the download caches and the device files
// every program writes to.
std::vector<std::filesystem::path> write_places(const ProjectJail& jail);

}  // namespace tovisk::platform::jail
