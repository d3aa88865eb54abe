// Small file helpers. Files the shell writes are written whole; nothing is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tovisk::files {

// What read_all takes at the path it is given.
enum class Accept {
  Anything,     // whatever the path names, symbolic links followed
  RegularFile,  // a regular file only: a symbolic link is refused rather than followed
};

// Reads a whole file; the error is a short lower-case reason.
std::expected<std::string, std::string> read_all(const std::filesystem::path& path,
                                                 Accept accept = Accept::Anything);

// Appends bytes to a file only its owner may use: created 0600 when absent, and an existing one
// (an older version made it 0644) loses group's and others' access. A symbolic link or anything
// but a regular file is refused, never followed. Returns false on any failure.
bool append_private(const std::filesystem::path& path, std::string_view bytes) noexcept;

// The folder that holds the running executable, when it can be found.
std::expected<std::filesystem::path, std::string> executable_dir();

// Raises the soft limit of open descriptors to the hard limit, so that the usual soft limit of
// 1,024 does not leave the webviews' sockets and pipes to the mercy of whoever connects to the
// origin server. Returns the soft limit in force afterwards (the old one when raising fails).
std::uint64_t raise_descriptor_limit() noexcept;

// How many more descriptors the process may open before it reaches its soft limit; 0 when that
// cannot be told. Counted from /proc/self/fd, so it is a moment's figure.
std::size_t free_descriptors() noexcept;

}  // namespace tovisk::files

namespace tovisk::files {

// Creates or truncates a file and writes all of `bytes` to it (mode `mode` when it is created).
// Returns false on any failure.
bool write_whole(const std::filesystem::path& path, std::string_view bytes,
                 unsigned mode = 0644) noexcept;

// Writes the file only when it does not already hold exactly `bytes`. Returns false on failure.
bool write_if_changed(const std::filesystem::path& path, std::string_view bytes,
                      unsigned mode = 0644) noexcept;

}  // namespace tovisk::files
