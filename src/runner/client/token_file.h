// The runner token on disk: the file `runner-token` in the application data folder. It holds the
// token as UTF-8 text, trimmed, with nothing else. The file is readable by its owner only and is
// replaced atomically, so a reader sees either the old token or the new one, never a mix.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovisk::runner {

inline constexpr std::string_view kRunnerTokenFile = "runner-token";

std::filesystem::path runner_token_path(const std::filesystem::path& app_dir);

// Writes `token` as the whole content of the token file: a temporary file in the same folder,
// owner-only, flushed to disk, then renamed over the old file. The folder must exist. False on
// any failure, in which case the previous file is untouched and no temporary file is left.
bool write_runner_token(const std::filesystem::path& app_dir, std::string_view token);

// The token in the file, trimmed. Nothing when the file is missing or unreadable, is not UTF-8,
// or is blank.
std::optional<std::string> read_runner_token(const std::filesystem::path& app_dir);

// Removes the token file; a failure (including a missing file) is ignored.
void delete_runner_token(const std::filesystem::path& app_dir) noexcept;

}  // namespace tovisk::runner
