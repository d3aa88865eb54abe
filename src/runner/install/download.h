// The engineer's HTTP exchanges: the manifest request and the archive downloads, with the
// download progress rule and the mapping from failures to the user's sentences.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runner/install/install_error.h"

namespace tovisk::runner::install {

// The whole-request limit of one archive download.
inline constexpr std::chrono::seconds kDownloadLimit{1200};
// The limits of the manifest request: the service answers it at once, so a silent peer is a
// failure rather than something to wait on for ever.
inline constexpr std::chrono::seconds kManifestConnectLimit{30};
inline constexpr std::chrono::seconds kManifestReadLimit{60};
// Archive bytes are written to the file in pieces of at most this size.
inline constexpr std::size_t kWriteChunk = 65536;

// The error for an HTTP error status (400 and above).
InstallError error_for_status(int status);

// A Content-Length value: decimal digits with an optional leading "+"; nothing when it is not one.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// Decides when download progress is posted. After each chunk, p = min(99, floor(100 * received /
// length)); a post happens when p is at least 2 above the p of the last post (the first at p >= 2).
class ProgressGate {
 public:
  explicit ProgressGate(std::optional<std::uint64_t> length) : length_(length) {}
  // The p to post after `received` bytes in all, or nothing. Never posts without a known, non-zero
  // length.
  std::optional<int> after(std::uint64_t received);

 private:
  std::optional<std::uint64_t> length_;
  int last_ = 0;
};

// GET of the manifest address with "User-Agent: tovisk", redirects followed. Returns the body.
std::expected<std::string, InstallError> fetch_manifest(const std::string& url);

// GET of an archive into `file` (created with its folders, replacing an older one), calling
// `on_progress(p)` whenever the progress rule says so.
std::expected<void, InstallError> download_archive(const std::string& url,
                                                   const std::filesystem::path& file,
                                                   const std::function<void(int)>& on_progress);

}  // namespace tovisk::runner::install
