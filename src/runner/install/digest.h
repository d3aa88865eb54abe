// SHA-256 digests of downloaded archives, and the comparison with the digest the archive must have.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tovisk::runner::install {

// The SHA-256 digest of the whole file as 64 lower-case hexadecimal digits; the error is a short
// lower-case reason.
std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& file);

// Whether a computed digest equals the expected one, after trimming white space from both ends of
// the expected text and comparing ASCII letters without regard to case.
bool digest_matches(std::string_view computed_hex, std::string_view expected);

}  // namespace tovisk::runner::install
