// The engineer manifest the service returns: which version to install and, for this platform, the
// archive's address and SHA-256 digest.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "runner/install/install_error.h"

namespace tovisk::runner::install {

// The version folder used when the manifest names none.
inline constexpr std::string_view kDefaultVersion = "0.160.0";
// The folder under engine/ that holds installs under way; never a version.
inline constexpr std::string_view kStagingFolder = ".staging";

struct EngineerManifest {
  std::string version;  // a plain folder name
  std::string url;      // empty when the manifest gives none for this platform
  std::string sha256;   // as given, untrimmed; empty when absent
};

// Reads the manifest body. Its fields come from the `data` object when there is one, otherwise
// from the top level; only the `platform_key` entry of `platforms` is read. Fails with
// ManifestUnreadable when the body is not UTF-8 text holding JSON, or when the version is not a
// plain folder name (it would otherwise place the install outside engine/).
std::expected<EngineerManifest, InstallError> read_manifest(std::string_view body,
                                                            std::string_view platform_key);

// A name that is one folder directly inside engine/: not empty, not "." or "..", without "/",
// "\" or NUL, and neither the engine homes folder "sessions" nor the staging folder.
bool is_plain_version_name(std::string_view name);

}  // namespace tovisk::runner::install
