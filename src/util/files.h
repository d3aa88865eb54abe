// Small file helpers. Files the shell writes are written whole; nothing is locked.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tovisk::files {

// Reads a whole file; the error is a short lower-case reason.
std::expected<std::string, std::string> read_all(const std::filesystem::path& path);

// Appends bytes to a file, creating it when absent. Returns false on any failure.
bool append(const std::filesystem::path& path, std::string_view bytes) noexcept;

// The folder that holds the running executable, when it can be found.
std::expected<std::filesystem::path, std::string> executable_dir();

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
