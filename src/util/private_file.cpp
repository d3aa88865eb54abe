/*
 * Writes owner-only files and folders. replace_privately writes into a mkostemp sibling, syncs it
 * and renames it over the target; a crash can leave such a sibling behind, which
 * remove_stale_copies finds by the same prefix and pattern. create_private_folders builds missing
 * folders with mode 0700, and make_private_folder then strips group and other bits from the named
 * folder.
 */
#include "util/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace tovisk::files {
namespace {

// The name mkostemp gives the temporary copy of a file named `name`: "." + name + "." and six
// letters or digits.
constexpr std::string_view kCopyPattern = "XXXXXX";

// For /data/state.json the prefix is ".state.json." and a copy is named like ".state.json.a1B2c3".
std::string copy_prefix(const std::filesystem::path& file) {
  return "." + file.filename().string() + ".";
}

bool is_copy_name(std::string_view name, std::string_view prefix) {
  // The length check makes the suffix exactly six characters, matching the six X's mkostemp
  // replaces.
  if (!name.starts_with(prefix) || name.size() != prefix.size() + kCopyPattern.size()) {
    return false;
  }
  for (const char c : name.substr(prefix.size())) {
    const bool alphanumeric =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alphanumeric) {
      return false;
    }
  }
  return true;
}

constexpr mode_t kGroupAndOthers = S_IRWXG | S_IRWXO;

bool is_folder(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool write_fully(int fd, std::string_view bytes) {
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

bool replace_privately(const std::filesystem::path& file, std::string_view bytes) {
  // The temporary goes in the same folder as the target, so rename stays within one file system.
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
  std::string temporary = (folder / (copy_prefix(file) + std::string(kCopyPattern))).string();
  // mkostemp creates the file exclusively with mode 0600; fchmod keeps it so under any umask.
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && write_fully(fd, bytes) && ::fsync(fd) == 0;
  // close runs even when an earlier step failed, so the descriptor is never leaked.
  ok = ::close(fd) == 0 && ok;
  // rename() replaces the old file in one step: a reader sees the old content or the new.
  ok = ok && ::rename(temporary.c_str(), file.c_str()) == 0;
  // Any failure, rename included, removes the temporary, and the target keeps its old content.
  if (!ok) {
    ::unlink(temporary.c_str());
  }
  return ok;
}

std::size_t remove_stale_copies(const std::filesystem::path& file) {
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
  const std::string prefix = copy_prefix(file);
  std::size_t removed = 0;
  std::error_code error;
  // A listing error ends the walk; copies removed so far are still counted.
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    std::error_code ignored;
    // is_regular_file follows links, so the is_symlink test leaves a link with a copy's name, and
    // its target, untouched.
    if (is_copy_name(name, prefix) && it->is_regular_file(ignored) && !it->is_symlink(ignored) &&
        ::unlink(it->path().c_str()) == 0) {
      ++removed;
    }
  }
  return removed;
}

int open_private_file(const std::filesystem::path& file) {
  // An existing file is truncated but keeps its mode; 0600 applies only on creation.
  return ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY,
                S_IRUSR | S_IWUSR);
}

bool create_private_folders(const std::filesystem::path& folder) {
  if (folder.empty()) {
    return false;
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) {
    return S_ISDIR(info.st_mode);
  }
  if (errno != ENOENT) {
    return false;
  }
  const std::filesystem::path parent = folder.parent_path();
  // Recursion stops at the root, whose parent is itself, or at an empty parent for a relative path
  // such as a/b.
  if (!parent.empty() && parent != folder && !create_private_folders(parent)) {
    return false;
  }
  // The umask can only take bits away from 0700. Another process making the folder at the same
  // moment is no failure.
  if (::mkdir(folder.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
    return false;
  }
  // The final stat confirms that what exists, possibly made by another process, is a folder.
  return is_folder(folder);
}

bool make_private_folder(const std::filesystem::path& folder) {
  if (!create_private_folders(folder)) {
    return false;
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    return false;
  }
  // Only the named folder is tightened; parents that already existed keep their modes.
  if ((info.st_mode & kGroupAndOthers) == 0) {
    return true;
  }
  return ::chmod(folder.c_str(), info.st_mode & 07777 & ~kGroupAndOthers) == 0;
}

}  // namespace tovisk::files
