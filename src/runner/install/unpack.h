// Unpacking a downloaded ZIP archive into a version folder, and setting up the two programs from
// what it held.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <filesystem>
#include <optional>
#include <string_view>

#include "runner/install/install_error.h"

namespace tovisk::runner::install {

// How far an archive may expand. Unpacking stops with an error once the data written exceeds
// `max_total` bytes or `max_ratio` times the archive's size (a small archive that expands to
// gigabytes is not an engineer), or when writing the next block would leave less than `min_free`
// bytes free on the disk, so an install never fills the disk.
struct UnpackLimits {
  std::uintmax_t max_total = std::uintmax_t{1} << 30;
  std::uintmax_t max_ratio = 200;
  std::uintmax_t min_free = std::uintmax_t{512} << 20;
  // The bytes free for this user on the disk that holds the folder; nothing when unknown. Tests
  // replace it.
  std::function<std::optional<std::uintmax_t>(const std::filesystem::path&)> free_space =
      free_disk_space;

  static std::optional<std::uintmax_t> free_disk_space(const std::filesystem::path& folder);
};

// Unpacks every safe entry of a ZIP archive into `folder`, in archive order. Entries that are
// neither regular files nor folders (links, devices, fifos) are skipped like unsafe names. With
// `executable`, every unpacked file gets its execute bits. Past a limit it fails with
// DownloadDidNotCheckOut (the archive's size rules) or CannotSetUp (the disk's free space); what
// it wrote stays for the caller to remove.
std::expected<void, InstallError> unpack_archive(const std::filesystem::path& archive,
                                                 const std::filesystem::path& folder,
                                                 bool executable, const UnpackLimits& limits = {});

// The name rules for finding the programs in an unpacked archive (names compared in lower case).
bool is_adapter_name(std::string_view file_name);
bool is_agent_name(std::string_view file_name);

// Makes sure `folder` holds `target_name` as a regular file: when it does not, the last file (in
// depth-first, directory-listing order) whose name passes `rule` is copied there.
std::expected<void, InstallError> set_up_program(const std::filesystem::path& folder,
                                                 std::string_view target_name,
                                                 bool (*rule)(std::string_view), bool executable);

}  // namespace tovisk::runner::install
