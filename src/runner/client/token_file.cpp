#include "runner/client/token_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "util/files.h"
#include "util/text.h"

namespace tovisk::runner {
namespace {

bool write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::filesystem::path runner_token_path(const std::filesystem::path& app_dir) {
  return app_dir / kRunnerTokenFile;
}

bool write_runner_token(const std::filesystem::path& app_dir, std::string_view token) {
  const std::filesystem::path target = runner_token_path(app_dir);
  std::string temporary = (app_dir / ".runner-token.XXXXXX").string();
  // mkstemp creates the file with mode 0600 whatever the umask.
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && write_whole(fd, token) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temporary.c_str(), target.c_str()) == 0) {
    return true;
  }
  ::unlink(temporary.c_str());
  return false;
}

std::optional<std::string> read_runner_token(const std::filesystem::path& app_dir) {
  auto content = files::read_all(runner_token_path(app_dir));
  if (!content || !text::is_valid_utf8(*content)) {
    return std::nullopt;
  }
  const std::string_view trimmed = text::trim(*content);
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
