/*
 * POSIX file helpers built on raw descriptors: read_all, append_private, write_whole and
 * write_if_changed go through open, fstat and a retrying write loop, while raise_descriptor_limit
 * and free_descriptors work on RLIMIT_NOFILE and, for the count, /proc/self/fd. write_if_changed
 * reads before it writes, so an unchanged file is left untouched.
 */
#include "util/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace tovisk::files {
namespace {

constexpr mode_t kGroupAndOthers = S_IRWXG | S_IRWXO;

// Loops until every byte is written, retrying on EINTR and taking a short write as progress; a
// zero-byte write counts as failure so the loop cannot spin.
bool write_fully(int fd, std::string_view bytes) noexcept {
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

std::expected<std::string, std::string> read_all(const std::filesystem::path& path, Accept accept) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
  if (accept == Accept::RegularFile) {
    // O_NONBLOCK keeps a pipe put in the file's place from holding the open up.
    flags |= O_NOFOLLOW | O_NONBLOCK;
  }
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    return std::unexpected("open failed");
  }
  struct stat info {};
  // With Accept::Anything any kind of file is read, so a FIFO or character device is read until
  // its end of file.
  if (::fstat(fd, &info) != 0 || (accept == Accept::RegularFile && !S_ISREG(info.st_mode))) {
    ::close(fd);
    return std::unexpected("not a regular file");
  }
  std::string out;
  // The reserve is only a hint: a size of 0 skips it and the loop still reads whatever the file
  // yields.
  if (S_ISREG(info.st_mode) && info.st_size > 0) {
    out.reserve(static_cast<std::size_t>(info.st_size));
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      ::close(fd);
      return std::unexpected("read failed");
    }
    if (n == 0) {
      break;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool append_private(const std::filesystem::path& path, std::string_view bytes) noexcept {
  // O_NONBLOCK keeps a pipe put in the file's place from holding the open up.
  const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
  const int fd = ::open(path.c_str(), flags, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    return false;
  }
  struct stat info {};
  // O_NOFOLLOW already makes open fail on a symbolic link; this check refuses a FIFO or device
  // that did open.
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  // The mask keeps the owner and special bits, so 0644 becomes 0600; a failed fchmod is ignored
  // and the append still goes ahead.
  if (ok && (info.st_mode & kGroupAndOthers) != 0) {
    (void)::fchmod(fd, info.st_mode & 07777 & ~kGroupAndOthers);  // the write matters more
  }
  ok = ok && write_fully(fd, bytes);
  ::close(fd);
  return ok;
}

std::expected<std::filesystem::path, std::string> executable_dir() {
  std::error_code ec;
  // Resolves the Linux /proc link to the running binary, so it fails where /proc is not mounted.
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
    // When raising fails, limit still holds the old values, so the old soft limit is returned.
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
    // Entries "." and ".." parse no digits and are skipped by the end check.
    const unsigned long number = std::strtoul(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && number < soft &&
        number != static_cast<unsigned long>(own)) {
      ++taken;
    }
  }
  ::closedir(folder);
  // Example: soft limit 1024 with descriptors 0, 1 and 2 open besides the listing's own gives
  // 1021; min keeps the subtraction from wrapping.
  return static_cast<std::size_t>(soft - std::min(taken, soft));
}

}  // namespace tovisk::files

namespace tovisk::files {

bool write_whole(const std::filesystem::path& path, std::string_view bytes, unsigned mode) noexcept {
  // mode applies only when the file is created; an existing file keeps its permissions and is
  // truncated.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    return false;
  }
  const bool ok = write_fully(fd, bytes);
  // A failing close also counts, since a delayed write error can surface there.
  return ::close(fd) == 0 && ok;
}

bool write_if_changed(const std::filesystem::path& path, std::string_view bytes,
                      unsigned mode) noexcept {
  // Any read failure, a missing file included, falls through to a full write.
  if (const auto current = read_all(path); current && *current == bytes) {
    return true;
  }
  return write_whole(path, bytes, mode);
}

}  // namespace tovisk::files
