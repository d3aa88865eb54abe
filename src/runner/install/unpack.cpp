/*
 * Unpacks a ZIP archive into a version folder under a size budget and finds the engineer's
 * programs in what it held. unpack_archive walks the entries in order, creates folders, and hands
 * each file to write_entry. write_entry streams the file's blocks into an owner-only file and
 * charges every block, and every sparse gap, to one Budget for the whole archive. set_up_program
 * afterwards copies a matching file to a fixed name when none is there.
 */
#include "runner/install/unpack.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "util/archive.h"
#include "util/private_file.h"
#include "util/text.h"

namespace tovisk::runner::install {
namespace {

namespace fs = std::filesystem;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// The engineer lives in the user's data folder and runs as the user alone: its files, folders and
// programs are the owner's only.
constexpr fs::perms kExecutable = fs::perms::owner_all;

// Replacing the permissions with owner_all gives the owner read, write and execute and clears
// every group and other bit.
bool make_executable(const fs::path& file) {
  std::error_code ec;
  fs::permissions(file, kExecutable, fs::perm_options::replace, ec);
  return !ec;
}

bool ensure_folder(const fs::path& folder) { return files::create_private_folders(folder); }

// Copies a regular file into an owner-only one. (std::filesystem::copy_file opens both files
// without close-on-exec, so a process spawned meanwhile would inherit them.)
bool copy_privately(const fs::path& from, const fs::path& to) {
  // O_NOFOLLOW makes the open fail when the source is a symbolic link, so only the file itself is
  // copied.
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return false;
  const int out = files::open_private_file(to);
  bool ok = out >= 0;
  std::array<char, 64 * 1024> buffer{};
  while (ok) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (ssize_t done = 0; ok && done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      // A write of zero bytes counts as failure, because retrying it could loop forever.
      ok = w > 0;
      if (ok) done += w;
    }
  }
  ::close(in);
  if (out >= 0 && ::close(out) != 0) ok = false;
  return ok;
}

// What one unpack may still write, checked before every block.
class Budget {
 public:
  Budget(const UnpackLimits& limits, std::uintmax_t archive_size, fs::path folder)
      : limits_(limits), folder_(std::move(folder)) {
    // The test against max_total / max_ratio forms the product only when it stays under the cap.
    // With the defaults (1 GiB, 200), a 1,000,000-byte archive may write 200,000,000 bytes, and an
    // archive above 5,368,709 bytes gets the full 1 GiB.
    const std::uintmax_t by_ratio =
        archive_size > limits.max_total / std::max<std::uintmax_t>(limits.max_ratio, 1)
            ? limits.max_total
            : archive_size * limits.max_ratio;
    allowed_ = std::min(limits.max_total, by_ratio);
  }

  std::expected<void, InstallError> take(std::size_t size) {
    // written_ never passes allowed_, so this subtraction cannot wrap.
    if (size > allowed_ - written_) return std::unexpected(InstallError::DownloadDidNotCheckOut);
    written_ += size;
    if (limits_.free_space) {
      const auto free = limits_.free_space(folder_);
      // With the default 512 MiB reserve, a 64 KiB block fails once fewer than 512 MiB plus 64 KiB
      // are free. When the free space is unknown, it is not checked.
      if (free && *free < limits_.min_free + size) {
        return std::unexpected(InstallError::CannotSetUp);
      }
    }
    return {};
  }

 private:
  const UnpackLimits& limits_;
  fs::path folder_;
  std::uintmax_t allowed_ = 0;
  std::uintmax_t written_ = 0;
};

// Writes the current entry's data to `destination`.
std::expected<void, InstallError> write_entry(archive::Reader& reader, const fs::path& destination,
                                              bool executable, Budget& budget) {
  if (!ensure_folder(destination.parent_path())) return std::unexpected(InstallError::CannotSetUp);
  const int fd = files::open_private_file(destination);
  // The descriptor from open_private_file is handed to stdio. When fdopen fails nothing owns the
  // descriptor, so it is closed by hand.
  std::unique_ptr<std::FILE, FileCloser> out(fd >= 0 ? ::fdopen(fd, "wb") : nullptr);
  if (fd >= 0 && !out) ::close(fd);
  if (!out) return std::unexpected(InstallError::CannotSetUp);
  // Without a buffer, each fwrite reaches the file before the next block's free-space check.
  std::setvbuf(out.get(), nullptr, _IONBF, 0);

  std::int64_t written = 0;
  for (;;) {
    const auto block = reader.read_block();
    // The reader reports an error as an empty expected, and the end of the entry's data as an
    // empty optional.
    if (!block) return std::unexpected(InstallError::DownloadDidNotCheckOut);
    if (!*block) break;
    const auto [data, size, offset] = **block;
    // A block may start past the data written so far. For example, with 4096 bytes written and an
    // offset of 8192, the 4096 gap bytes are charged and the file seeks forward, leaving a hole.
    // An offset behind what was written is refused.
    if (offset != written) {
      // A gap (a sparse entry) counts against the budget like the zeros it stands for.
      if (offset < written) return std::unexpected(InstallError::CannotSetUp);
      if (auto room = budget.take(static_cast<std::size_t>(offset - written)); !room) return room;
      if (::fseeko(out.get(), static_cast<off_t>(offset), SEEK_SET) != 0) {
        return std::unexpected(InstallError::CannotSetUp);
      }
      written = offset;
    }
    if (auto room = budget.take(size); !room) return room;
    if (size > 0 && std::fwrite(data, 1, size, out.get()) != size) {
      return std::unexpected(InstallError::CannotSetUp);
    }
    written += static_cast<std::int64_t>(size);
  }
  if (std::fflush(out.get()) != 0) return std::unexpected(InstallError::CannotSetUp);
  // The stream is released first so the deleter does not close it again, and so the result of the
  // close can be checked.
  if (std::fclose(out.release()) != 0) return std::unexpected(InstallError::CannotSetUp);
  if (executable && !make_executable(destination)) {
    return std::unexpected(InstallError::CannotSetUp);
  }
  return {};
}

}  // namespace

std::optional<std::uintmax_t> UnpackLimits::free_disk_space(const fs::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uintmax_t>(info.f_bavail) * info.f_frsize;
}

std::expected<void, InstallError> unpack_archive(const fs::path& archive_file,
                                                 const fs::path& folder, bool executable,
                                                 const UnpackLimits& limits) {
  std::error_code size_ec;
  const std::uintmax_t archive_size = fs::file_size(archive_file, size_ec);
  if (size_ec) return std::unexpected(InstallError::DownloadDidNotCheckOut);
  Budget budget(limits, archive_size, folder);

  auto reader = archive::Reader::open_zip(archive_file);
  if (!reader) return std::unexpected(InstallError::DownloadDidNotCheckOut);

  for (;;) {
    const auto entry = reader->next();
    if (!entry) return std::unexpected(InstallError::DownloadDidNotCheckOut);
    if (!*entry) break;
    // An empty destination means the name was rejected; such entries are skipped, not treated as
    // errors.
    const auto destination = archive::entry_destination((*entry)->name, folder);
    if (!destination) continue;
    const archive::EntryType type = (*entry)->type;
    if (type == archive::EntryType::Other) continue;

    if (destination->folder || type == archive::EntryType::Folder) {
      if (!ensure_folder(destination->path)) return std::unexpected(InstallError::CannotSetUp);
      continue;
    }
    if (auto written = write_entry(*reader, destination->path, executable, budget); !written) {
      return written;
    }
  }
  return {};
}

bool is_adapter_name(std::string_view file_name) {
  return text::ascii_lower(file_name).starts_with("codex-acp");
}

bool is_agent_name(std::string_view file_name) {
  const std::string name = text::ascii_lower(file_name);
  static constexpr std::array<std::string_view, 6> kOtherPrograms = {
      "acp", "app-server", "sandbox", "command-runner", "responses", "code-mode"};
  // Any of these substrings anywhere in a name disqualifies it. So "codex-acp" and
  // "codex-app-server" fail before the codex checks, while "codex-x86_64-unknown-linux-musl"
  // passes.
  for (const std::string_view other : kOtherPrograms) {
    if (name.find(other) != std::string::npos) return false;
  }
  return name == "codex" || name == "codex.exe" || name.starts_with("codex-x86_64-") ||
         name.starts_with("codex-aarch64-");
}

std::expected<void, InstallError> set_up_program(const fs::path& folder,
                                                 std::string_view target_name,
                                                 bool (*rule)(std::string_view), bool executable) {
  const fs::path target = folder / target_name;
  std::error_code ec;
  if (fs::is_regular_file(target, ec)) return {};

  std::optional<fs::path> found;
  fs::recursive_directory_iterator it(folder, ec);
  const fs::recursive_directory_iterator end;
  // An iteration error ends the walk and keeps what was found so far; each later match replaces
  // the earlier one.
  while (!ec && it != end) {
    std::error_code type_ec;
    // symlink_status does not follow links, so a link never counts as a match.
    if (it->symlink_status(type_ec).type() == fs::file_type::regular &&
        rule(it->path().filename().string())) {
      found = it->path();
    }
    it.increment(ec);
  }
  // Finding no match is not an error here, and a match that is the target itself needs no copy.
  if (!found || *found == target) return {};

  if (!copy_privately(*found, target)) return std::unexpected(InstallError::CannotSetUp);
  if (executable && !make_executable(target)) return std::unexpected(InstallError::CannotSetUp);
  return {};
}

}  // namespace tovisk::runner::install
