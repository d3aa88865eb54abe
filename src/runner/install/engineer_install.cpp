#include "runner/install/engineer_install.h"

#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <system_error>
#include <utility>
#include <vector>

#include "runner/client/messages.h"
#include "runner/install/digest.h"
#include "runner/install/download.h"
#include "runner/install/engineer_platform.h"
#include "runner/install/manifest.h"
#include "runner/install/unpack.h"
#include "util/log.h"
#include "util/private_file.h"
#include "util/text.h"

#ifndef TOVISK_ENGINEER_RELEASE_HOST
#define TOVISK_ENGINEER_RELEASE_HOST "https://github.com"
#endif
#ifndef TOVISK_ENGINEER_FALLBACK_SHA256_0
#define TOVISK_ENGINEER_FALLBACK_SHA256_0 ""
#endif
#ifndef TOVISK_ENGINEER_FALLBACK_SHA256_1
#define TOVISK_ENGINEER_FALLBACK_SHA256_1 ""
#endif

namespace tovisk::runner::install {
namespace {

namespace fs = std::filesystem;

using Result = std::expected<fs::path, InstallError>;

bool holds_adapter(const fs::path& version_folder) {
  std::error_code ec;
  return fs::is_regular_file(version_folder / kEngineer.adapter_program, ec);
}

void remove_quietly(const fs::path& file) {
  std::error_code ignored;
  fs::remove(file, ignored);
}

// A folder of its own under engine/.staging where one install unpacks and sets up its programs.
// The version lookup never looks inside engine/.staging, so a half-written install (a corrupt
// entry, a full disk, a crash) is never taken for an installed version. Unless it was moved into
// place, the folder and everything in it goes with the object.
class Staging {
 public:
  static std::optional<Staging> create(const fs::path& engine_root) {
    const fs::path parent = engine_root / kStagingFolder;
    // mkdtemp makes the install's own folder 0700; the ones above it are made so too.
    if (!files::create_private_folders(parent)) return std::nullopt;
    std::string pattern = (parent / "install-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
    return Staging(fs::path(pattern));
  }

  Staging(Staging&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  Staging& operator=(Staging&&) = delete;
  ~Staging() {
    if (!path_.empty()) {
      std::error_code ignored;
      fs::remove_all(path_, ignored);
    }
  }

  const fs::path& path() const { return path_; }

  // Renames the staging folder to `target`. A folder already there that does not hold the adapter
  // (left by an install of an older shell) is replaced; one that holds it (another install that
  // finished first) is kept and this one discarded.
  bool move_to(const fs::path& target) {
    std::error_code ec;
    if (holds_adapter(target)) return true;
    if (fs::exists(target, ec)) fs::remove_all(target, ec);
    fs::rename(path_, target, ec);
    if (ec) return holds_adapter(target);
    path_.clear();
    return true;
  }

 private:
  explicit Staging(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

class Installer {
 public:
  explicit Installer(const InstallRequest& request) : request_(request) {}

  Result run() {
    post(5);
    if (const auto version = installed_version(request_.app_dir)) {
      const fs::path folder = engine_root() / *version;
      if (holds_adapter(folder)) {
        post(100);
        return folder;
      }
    }

    const auto body = fetch_manifest(request_.manifest_url);
    if (!body) return std::unexpected(body.error());
    const auto manifest = read_manifest(*body, kEngineer.manifest_key);
    if (!manifest) return std::unexpected(manifest.error());

    folder_ = engine_root() / manifest->version;
    if (holds_adapter(folder_)) {
      post(100);
      return folder_;
    }
    const bool from_manifest_archive = !manifest->url.empty() && !manifest->sha256.empty();
    // The release archives hold programs that run later: one without a pinned digest could be
    // anything, so nothing is fetched unless both are pinned. Without them and without an
    // archive in the manifest there is nothing this computer can install yet, which is what the
    // user is told, rather than that a download failed.
    if (!from_manifest_archive && !fallback_pinned()) {
      return std::unexpected(InstallError::NotAvailableHere);
    }

    post(8);
    auto staging = Staging::create(engine_root());
    if (!staging) return std::unexpected(InstallError::CannotSave);
    work_ = staging->path();

    const Result placed = from_manifest_archive ? from_manifest(manifest->url, manifest->sha256)
                                                : from_release_host();
    if (!placed) return placed;
    // Only a complete set-up becomes the version folder, in one rename.
    if (!staging->move_to(folder_)) return std::unexpected(InstallError::CannotSetUp);
    return folder_;
  }

 private:
  fs::path engine_root() const { return request_.app_dir / "engine"; }

  void post(int percent) const {
    request_.outbox.post(engine_setup_message(request_.progress_id, percent));
  }

  Result from_manifest(const std::string& url, const std::string& sha256) {
    const fs::path archive = work_ / "download.zip";
    auto unpacked = fetch_checked(url, archive, sha256, [this](int p) { post(10 + 7 * p / 10); });
    if (!unpacked) return std::unexpected(unpacked.error());
    post(100);
    if (!holds_adapter(work_)) return std::unexpected(InstallError::NoUsableProgram);
    return work_;
  }

  bool fallback_pinned() const {
    return std::ranges::none_of(request_.fallback_sha256, [](const std::string& pinned) {
      return text::trim(pinned).empty();
    });
  }

  // Only once fallback_pinned() said yes.
  Result from_release_host() {
    const std::string host(text::trim_trailing_slashes(request_.release_host));
    for (std::size_t i = 0; i < kEngineer.fallback_paths.size(); ++i) {
      const int base = i == 0 ? 10 : 50;
      const fs::path archive = work_ / ("download-" + std::to_string(i) + ".zip");
      auto unpacked =
          fetch_checked(host + std::string(kEngineer.fallback_paths[i]), archive,
                        request_.fallback_sha256[i], [&](int p) { post(base + 40 * p / 100); });
      if (!unpacked) return std::unexpected(unpacked.error());
      post(i == 0 ? 50 : 90);
    }
    if (!holds_adapter(work_)) return std::unexpected(InstallError::NoUsableProgram);
    post(100);
    return work_;
  }

  // Downloads one archive, checks its digest, unpacks it, deletes it and sets up the programs.
  std::expected<void, InstallError> fetch_checked(const std::string& url, const fs::path& archive,
                                                  std::string_view sha256,
                                                  const std::function<void(int)>& on_progress) {
    if (auto downloaded = download_archive(url, archive, on_progress); !downloaded) {
      return downloaded;
    }
    const auto digest = sha256_file_hex(archive);
    if (!digest) return std::unexpected(InstallError::CannotReadDownload);
    if (!digest_matches(*digest, sha256)) {
      remove_quietly(archive);
      return std::unexpected(InstallError::DownloadDidNotCheckOut);
    }
    if (auto unpacked = unpack_archive(archive, work_, kEngineer.set_execute_bit, request_.limits);
        !unpacked) {
      return unpacked;
    }
    remove_quietly(archive);
    if (auto adapter = set_up_program(work_, kEngineer.adapter_program, &is_adapter_name,
                                      kEngineer.set_execute_bit);
        !adapter) {
      return adapter;
    }
    return set_up_program(work_, kEngineer.agent_program, &is_agent_name,
                          kEngineer.set_execute_bit);
  }

  const InstallRequest& request_;
  fs::path folder_;  // engine/<version>: where a complete install ends up
  fs::path work_;    // the staging folder the archives are unpacked and set up in
};

}  // namespace

std::string default_release_host() { return TOVISK_ENGINEER_RELEASE_HOST; }

std::array<std::string, 2> default_fallback_sha256() {
  return {TOVISK_ENGINEER_FALLBACK_SHA256_0, TOVISK_ENGINEER_FALLBACK_SHA256_1};
}

std::optional<std::string> installed_version(const fs::path& app_dir) {
  std::error_code ec;
  fs::directory_iterator it(app_dir / "engine", ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    std::error_code type_ec;
    if (name == "sessions" || !text::is_valid_utf8(name) || !it->is_directory(type_ec)) continue;
    if (holds_adapter(it->path())) names.push_back(std::move(name));
  }
  if (ec || names.empty()) return std::nullopt;
  return *std::max_element(names.begin(), names.end());
}

std::expected<fs::path, std::string> install_engineer(const InstallRequest& request) {
  auto result = Installer(request).run();
  if (!result) return std::unexpected(std::string(message(result.error())));
  return std::move(*result);
}

void run_install_worker(const runner::InstallJob& job, std::string manifest_url) {
  const InstallRequest request{.app_dir = job.app_dir,
                               .manifest_url = std::move(manifest_url),
                               .progress_id = job.progress_id,
                               .outbox = job.outbox};
  const auto installed = install_engineer(request);
  if (!installed) {
    log_line("runner", "engineer install: " + installed.error());
    job.outbox.post(result_error(job.request_id, installed.error()));
    return;
  }
  const std::string version = installed->filename().string();
  const nlohmann::json name = text::is_valid_utf8(version) ? nlohmann::json(version) : nullptr;
  job.outbox.post(result_ok(job.request_id, {{"installed", true}, {"version", name}}));
}

}  // namespace tovisk::runner::install
