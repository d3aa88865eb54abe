// The engineer installer: finds the installed engineer, and downloads, checks and unpacks it into
// the application data folder when it is missing. The layout below the application data folder:
//
//   engine/<version>/                  one installed version; the folder name is the version
//   engine/<version>/<adapter program> its presence as a regular file marks the version installed
//   engine/<version>/<agent program>
//   engine/sessions/                   the engine homes; never taken for a version
//   engine/.staging/install-XXXXXX/    one install under way: the archives download, unpack and
//                                      are set up here, and the folder is renamed to
//                                      engine/<version> only once the adapter is in place; a
//                                      failed install removes it
//
// Program names come from engineer_platform.h. An install never replaces or updates a version that
// is already there.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "runner/client/operations.h"
#include "runner/client/outgoing_queue.h"
#include "runner/install/unpack.h"

namespace tovisk::runner::install {

// Where the fallback release archives come from, and the SHA-256 digest each must have. The
// defaults are build settings (TOVISK_ENGINEER_RELEASE_HOST, TOVISK_ENGINEER_FALLBACK_SHA256_0/1).
std::string default_release_host();
std::array<std::string, 2> default_fallback_sha256();

struct InstallRequest {
  std::filesystem::path app_dir{};
  // The engineer manifest's full address, token included. Never logged.
  std::string manifest_url{};
  // The engineId of the engine_setup progress messages.
  std::string progress_id{};
  Outbox outbox{};
  // The fallback archives are programs that run later; an archive without a pinned digest is not
  // downloaded at all.
  std::string release_host = default_release_host();
  std::array<std::string, 2> fallback_sha256 = default_fallback_sha256();
  // How far each archive may expand on disk.
  UnpackLimits limits{};
};

// The installed version's folder name under <app_dir>/engine, or nothing. Of the folders with a
// valid UTF-8 name that hold the adapter program as a regular file, the last in byte order wins
// (plain text order: "0.99.0" comes after "0.160.0").
std::optional<std::string> installed_version(const std::filesystem::path& app_dir);

// Installs the engineer unless a version is there already, posting engine_setup progress on the
// way. Returns the version folder, or the user-facing error text.
std::expected<std::filesystem::path, std::string> install_engineer(const InstallRequest& request);

// The engine_install operation, on the worker thread the runner started for it: runs the install
// with the job's progress id and posts the result for the job's requestId.
void run_install_worker(const runner::InstallJob& job, std::string manifest_url);

}  // namespace tovisk::runner::install
