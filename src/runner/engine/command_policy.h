// The command safety policy: every command line the service asks the runner to run in a project
// folder is tested against a fixed list of rules first. A match blocks it with a short message for
// the user and nothing is started. A pure function of the text: no configuration, no state.
#pragma once

#include <expected>
#include <string_view>

namespace tovisk::runner::engine {

inline constexpr std::string_view kNeedsAdministrator =
    "That command needs administrator rights, so it was blocked.";
inline constexpr std::string_view kChangesDisk = "That command changes a disk, so it was blocked.";
inline constexpr std::string_view kWritesDiskImage =
    "That command writes a disk image, so it was blocked.";
inline constexpr std::string_view kEditsRegistry =
    "That command edits the registry, so it was blocked.";
inline constexpr std::string_view kOpensRemoteShell =
    "That command opens a remote shell, so it was blocked.";
inline constexpr std::string_view kPublishesWithGit =
    "Publishing goes through Tovisk, not a git push from this folder.";
inline constexpr std::string_view kDeletesOutsideProject =
    "That command deletes outside the project, so it was blocked.";
inline constexpr std::string_view kTurnsComputerOff =
    "That command would turn the computer off, so it was blocked.";

// Allowed, or blocked with the message of the first rule that matches. The rules look at the text
// with Unicode white space trimmed from both ends and only the ASCII letters lowered; substring
// tests are plain (spaces exactly as written), and words are the runs between Unicode white space.
std::expected<void, std::string_view> check_command(std::string_view command_line);

}  // namespace tovisk::runner::engine
