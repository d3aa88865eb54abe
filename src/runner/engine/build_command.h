// The build command runner: every shell command a workspace operation runs in the project folder
// goes through run_build_command. It applies the command policy, honours the process-wide stop
// request, bounds the run by a time limit, keeps the computer awake and marks the build as busy
// while the command runs, kills the whole process group when stopped or timed out, and hands back
// the command's output and exit code. It blocks until the command has ended or been killed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runner/client/runner_state.h"
#include "util/clock.h"

namespace tovisk::runner::engine {

inline constexpr std::string_view kStopped = "Stopped.";
inline constexpr std::string_view kCouldntRun = "Couldn't run that command.";
inline constexpr std::string_view kCommandStopped = "That command was stopped.";

// What a command that ran (or that the policy refused) left behind. Output is decoded as UTF-8
// with every invalid sequence replaced by U+FFFD.
struct CommandOutcome {
  std::string standard_output{};
  std::int32_t exit_code = 0;  // 128 + the signal number when a signal ended it
  std::string standard_error{};
};

// A finished run, or one of the three messages above.
using CommandResult = std::expected<CommandOutcome, std::string>;

// Exit code and standard error of a command the policy refused; the message is the error text.
inline constexpr std::int32_t kBlockedExitCode = 126;

// Runs `command_line` with /bin/sh -c in `folder` with an emptied environment plus PATH, HOME,
// USERPROFILE, LANG=C.UTF-8, TEMP and TMP, in the jail of a local build (platform::ProjectJail):
// it may change the project and `also_writable` (a folder the caller reads back), and the
// download caches. The time limit is measured on `clock`, which only tests replace. A stop request
// ends every run going on when it is made.
CommandResult run_build_command(RunnerState& state, const std::filesystem::path& folder,
                                std::string_view command_line, std::chrono::seconds time_limit,
                                const Clock& clock,
                                const std::vector<std::filesystem::path>& also_writable);
CommandResult run_build_command(RunnerState& state, const std::filesystem::path& folder,
                                std::string_view command_line, std::chrono::seconds time_limit,
                                const Clock& clock);
CommandResult run_build_command(RunnerState& state, const std::filesystem::path& folder,
                                std::string_view command_line, std::chrono::seconds time_limit,
                                const std::vector<std::filesystem::path>& also_writable);
CommandResult run_build_command(RunnerState& state, const std::filesystem::path& folder,
                                std::string_view command_line, std::chrono::seconds time_limit);

}  // namespace tovisk::runner::engine
