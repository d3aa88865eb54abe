#include "update/portable_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "platform/folder_swap.h"
#include "runner/install/unpack.h"

namespace tovisk::update {
namespace {

namespace fs = std::filesystem;

struct ArchiveDeleter {
  void operator()(archive* reader) const { archive_read_free(reader); }
};

constexpr std::array<std::string_view, 2> kSystemFolders = {"/usr/lib/tovisk", "/opt/tovisk"};

// Writes the current entry's data to a new file; the mode keeps the archive's execute bits.
std::expected<void, std::string> write_file(archive* reader, const fs::path& path, mode_t mode) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected("cannot create " + path.filename().string());
  // A short write (for example a full disk) and a damaged archive both come back as failures.
  const int r = archive_read_data_into_fd(reader, fd);
  const bool closed = ::close(fd) == 0;
  if (r != ARCHIVE_OK || !closed) return std::unexpected("cannot write " + path.filename().string());
  return {};
}

// The name below the archive's one top folder, or nothing when the entry is not under `top`
// (which the first entry fixes).
std::optional<std::string> below_top(std::string_view name, std::string& top) {
  const auto slash = name.find('/');
  const std::string_view first = name.substr(0, slash);
  if (top.empty()) top = first;
  if (first != top) return std::nullopt;
  if (slash == std::string_view::npos) return std::string();
  return std::string(name.substr(slash + 1));
}

std::expected<void, std::string> unpack(std::string_view package, const fs::path& folder) {
  std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
  if (!reader) return std::unexpected("archive reader unavailable");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK) {
    return std::unexpected("package is not a tar.gz archive");
  }
  std::string top;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return std::unexpected("damaged archive");
    const char* raw = archive_entry_pathname(entry);
    const std::string_view name = raw != nullptr ? raw : "";
    // The engineer installer's name rule, applied to the whole name before anything is stripped;
    // an update refuses the archive instead of skipping the entry.
    if (!runner::install::entry_destination(name, folder)) {
      return std::unexpected("archive holds an unsafe entry name");
    }
    const auto inner = below_top(name, top);
    if (!inner) return std::unexpected("archive has more than one top folder");
    const auto type = archive_entry_filetype(entry);
    const bool plain = archive_entry_hardlink(entry) == nullptr &&
                       archive_entry_symlink(entry) == nullptr;
    if (!plain || (type != AE_IFREG && type != AE_IFDIR)) {
      return std::unexpected("archive holds a link or special file");
    }
    if (inner->empty() || *inner == "/") {
      if (type != AE_IFDIR) return std::unexpected("archive has no top folder");
      continue;
    }
    const auto destination = runner::install::entry_destination(*inner, folder);
    if (!destination) return std::unexpected("archive holds an unsafe entry name");
    if (type == AE_IFDIR) {
      std::error_code ec;
      fs::create_directories(destination->path, ec);
      if (ec) return std::unexpected("cannot create a folder");
      continue;
    }
    const mode_t mode = (archive_entry_perm(entry) & 0755) | 0600;
    if (auto written = write_file(reader.get(), destination->path, mode); !written) return written;
  }
  return {};
}

}  // namespace

std::optional<std::string> system_install_reason(const fs::path& executable_dir) {
  const fs::path dir = executable_dir.lexically_normal();
  for (const std::string_view system : kSystemFolders) {
    const fs::path inside = dir.lexically_relative(fs::path(system));
    if (!inside.empty() && *inside.begin() != "..") {
      return "installed under " + std::string(system) +
             ": the system's package manager updates it, so no update check runs";
    }
  }
  return std::nullopt;
}

std::expected<void, std::string> install_portable(std::string_view archive_bytes,
                                                  const fs::path& install_folder) {
  const fs::path folder = install_folder.lexically_normal();
  std::string pattern =
      (folder.parent_path() / ("." + folder.filename().string() + ".update-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected("cannot create a staging folder beside the install");
  }
  const fs::path staging = pattern;
  std::error_code ec;
  const auto discard_staging = [&staging] {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  };

  auto unpacked = unpack(archive_bytes, staging);
  if (unpacked) {
    const auto status = fs::status(staging / kExecutableName, ec);
    if (ec || !fs::is_regular_file(status) ||
        (status.permissions() & fs::perms::owner_exec) == fs::perms::none) {
      unpacked = std::unexpected("archive holds no executable " + std::string(kExecutableName));
    }
  }
  if (unpacked) {
    // mkdtemp made the staging folder private; the install folder is an ordinary one.
    fs::permissions(staging, fs::perms(0755), fs::perm_options::replace, ec);
    if (ec) unpacked = std::unexpected("cannot set the staging folder's permissions");
  }
  if (unpacked) {
    if (auto swapped = platform::exchange_folders(staging, folder); !swapped) {
      unpacked = std::unexpected(swapped.error());
    }
  }
  // After a swap the staging name holds the old install; before one, the unfinished new one.
  discard_staging();
  return unpacked;
}

}  // namespace tovisk::update
