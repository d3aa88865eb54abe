/*
 * Names, writes, reads and removes the runner token file in the application data folder. Writing
 * is handed whole to files::replace_privately; reading rejects text that is not UTF-8 or is blank
 * once trimmed.
 */
#include "runner/client/token_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "util/files.h"
#include "util/private_file.h"
#include "util/text.h"

namespace tovisk::runner {

std::filesystem::path runner_token_path(const std::filesystem::path& app_dir) {
  return app_dir / kRunnerTokenFile;
}

bool write_runner_token(const std::filesystem::path& app_dir, std::string_view token) {
  return files::replace_privately(runner_token_path(app_dir), token);
}

std::optional<std::string> read_runner_token(const std::filesystem::path& app_dir) {
  auto content = files::read_all(runner_token_path(app_dir));
  if (!content || !text::is_valid_utf8(*content)) {
    return std::nullopt;
  }
  const std::string_view trimmed = text::trim(*content);
  // Such a file still exists, so start_if_enrolled starts the runner, yet this gives nothing.
  if (trimmed.empty()) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

void delete_runner_token(const std::filesystem::path& app_dir) noexcept {
  std::error_code ignored;
  std::filesystem::remove(runner_token_path(app_dir), ignored);
}

}  // namespace tovisk::runner
