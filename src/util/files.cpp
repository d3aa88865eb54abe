#include "util/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

namespace tovisk::files {
namespace {

bool write_fully(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::expected<std::string, std::string> read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected("open failed");
  }
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) {
    return std::unexpected("read failed");
  }
  return std::move(out).str();
}

bool append(const std::filesystem::path& path, std::string_view bytes) noexcept {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    return false;
  }
  const bool ok = write_fully(fd, bytes);
  ::close(fd);
  return ok;
}

std::expected<std::filesystem::path, std::string> executable_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) {
    return std::unexpected("executable path unknown");
  }
  return exe.parent_path();
}

}  // namespace tovisk::files

namespace tovisk::files {

bool write_whole(const std::filesystem::path& path, std::string_view bytes, unsigned mode) noexcept {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    return false;
  }
  const bool ok = write_fully(fd, bytes);
  return ::close(fd) == 0 && ok;
}

bool write_if_changed(const std::filesystem::path& path, std::string_view bytes,
                      unsigned mode) noexcept {
  if (const auto current = read_all(path); current && *current == bytes) {
    return true;
  }
  return write_whole(path, bytes, mode);
}

}  // namespace tovisk::files
