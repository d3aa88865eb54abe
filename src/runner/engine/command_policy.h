// The command safety policy: every command line the service asks the runner to run in a project
// folder is tested against a fixed list of rules first. A match blocks it with a short message for
// the user and nothing is started. A pure function of the text: no configuration, no state.
// It is advice, not the wall: it spares the user a command that was surely a mistake, and a line
// it cannot see through still runs, inside the sandbox that actually confines it.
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
// Each simple command the shell would run is judged too, and so are the commands run by another:
// through a wrapper (env, nice, xargs...), the string env -S splits, and find's -exec, -execdir,
// -ok and -okdir.
std::expected<void, std::string_view> check_command(std::string_view command_line);

}  // namespace tovisk::runner::engine
