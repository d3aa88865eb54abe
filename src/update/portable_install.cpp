#include "update/portable_install.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <system_error>

#include "platform/folder_swap.h"
#include "util/archive.h"
#include "util/system_install.h"

namespace tovisk::update {
namespace {

namespace fs = std::filesystem;

// Writes the current entry's data to a new file; the mode keeps the archive's execute bits.
std::expected<void, std::string> write_file(archive::Reader& reader, const fs::path& path,
                                            mode_t mode) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected("cannot create " + path.filename().string());
  // A short write (for example a full disk) and a damaged archive both come back as failures.
  const bool copied = reader.copy_data_to(fd);
  const bool closed = ::close(fd) == 0;
  if (!copied || !closed) return std::unexpected("cannot write " + path.filename().string());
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
  auto reader = archive::Reader::open_tar_gz(package);
  if (!reader) return std::unexpected("package is not a tar.gz archive");
  std::string top;
  for (;;) {
    const auto entry = reader->next();
    if (!entry || (*entry && (*entry)->warned)) return std::unexpected("damaged archive");
    if (!*entry) break;
    const std::string_view name = (*entry)->name;
    // The engineer installer's name rule, applied to the whole name before anything is stripped;
    // an update refuses the archive instead of skipping the entry.
    if (!archive::entry_destination(name, folder)) {
      return std::unexpected("archive holds an unsafe entry name");
    }
    const auto inner = below_top(name, top);
    if (!inner) return std::unexpected("archive has more than one top folder");
    const archive::EntryType type = (*entry)->type;
    if (type == archive::EntryType::Other) {
      return std::unexpected("archive holds a link or special file");
    }
    if (inner->empty() || *inner == "/") {
      if (type != archive::EntryType::Folder) return std::unexpected("archive has no top folder");
      continue;
    }
    const auto destination = archive::entry_destination(*inner, folder);
    if (!destination) return std::unexpected("archive holds an unsafe entry name");
    if (type == archive::EntryType::Folder) {
      std::error_code ec;
      fs::create_directories(destination->path, ec);
      if (ec) return std::unexpected("cannot create a folder");
      continue;
    }
    const mode_t mode = ((*entry)->permissions & 0755) | 0600;
    if (auto written = write_file(*reader, destination->path, mode); !written) return written;
  }
  return {};
}

}  // namespace

std::optional<std::string> system_install_reason(const fs::path& executable_dir) {
  const auto system = files::system_install_folder(executable_dir);
  if (!system) return std::nullopt;
  return "installed under " + std::string(*system) +
         ": the system's package manager updates it, so no update check runs";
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
