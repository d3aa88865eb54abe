#include "util/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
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

std::uint64_t raise_descriptor_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return 0;
  }
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      limit = raised;
    }
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

std::size_t free_descriptors() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return 0;
  }
  if (limit.rlim_cur == RLIM_INFINITY) {
    return SIZE_MAX;
  }
  const auto soft = static_cast<std::uint64_t>(limit.rlim_cur);
  // The limit bounds descriptor numbers, not their count: only numbers below it take a place.
  // Listing the folder needs a descriptor of its own, which is left out of the count.
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) {
    return 0;
  }
  const int own = ::dirfd(folder);
  std::uint64_t taken = 0;
  while (const dirent* entry = ::readdir(folder)) {
    char* end = nullptr;
    const unsigned long number = std::strtoul(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && number < soft &&
        number != static_cast<unsigned long>(own)) {
      ++taken;
    }
  }
  ::closedir(folder);
  return static_cast<std::size_t>(soft - std::min(taken, soft));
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
