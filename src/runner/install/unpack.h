// Unpacking a downloaded ZIP archive into a version folder, and setting up the two programs from
// what it held.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "runner/install/install_error.h"

namespace tovisk::runner::install {

struct EntryDestination {
  std::filesystem::path path;
  bool folder = false;  // the name ends with "/" or "\"
};

// Where an archive entry named `name` goes inside `folder`, or nothing when it must be skipped: an
// empty name, a name holding "..", or one that would land outside the folder (an absolute name).
// Both "/" and "\" separate folders in entry names.
std::optional<EntryDestination> entry_destination(std::string_view name,
                                                  const std::filesystem::path& folder);

// Unpacks every safe entry of a ZIP archive into `folder`, in archive order. Entries that are
// neither regular files nor folders (links, devices, fifos) are skipped like unsafe names. With
// `executable`, every unpacked file gets its execute bits.
std::expected<void, InstallError> unpack_archive(const std::filesystem::path& archive,
                                                 const std::filesystem::path& folder,
                                                 bool executable);

// The name rules for finding the programs in an unpacked archive (names compared in lower case).
bool is_adapter_name(std::string_view file_name);
bool is_agent_name(std::string_view file_name);

// Makes sure `folder` holds `target_name` as a regular file: when it does not, the last file (in
// depth-first, directory-listing order) whose name passes `rule` is copied there.
std::expected<void, InstallError> set_up_program(const std::filesystem::path& folder,
                                                 std::string_view target_name,
                                                 bool (*rule)(std::string_view), bool executable);

}  // namespace tovisk::runner::install
