// The updater facility of our own: the manifest and package over HTTP, the minisign check and,
// on Linux, the portable install.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/http_client.h"
#include "update/minisign.h"
#include "update/updater.h"

namespace tovisk::update {

// The most the updater holds of each answer; an answer that says or turns out to be longer ends
// its exchange at once. A manifest is a few hundred bytes, with the signature (the base64 of a
// .minisig file, under 1 KiB) inside it, so 1 MiB is ample. The package is held whole in memory
// until it is installed: 512 MiB is far above a portable archive (the shell, one library and the
// web app), so releases can grow, yet it bounds what a hostile answer can take.
inline constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxPackageBytes = std::size_t{512} << 20;

// A download may take long on a slow line, but one that stops sending for this long fails.
inline constexpr net::HttpLimits kPackageLimits{.connect = std::chrono::seconds(10),
                                                .read = std::chrono::seconds(30)};

struct HttpUpdaterSettings {
  std::string manifest_url;
  // The update public key from the build settings; without one no package verifies.
  std::optional<std::string> public_key;
  std::string running_version;
  std::span<const std::string_view> platform_keys;
  std::filesystem::path install_folder;  // the folder holding the running executable
  net::HttpLimits package_limits = kPackageLimits;
  std::size_t max_package_bytes = kMaxPackageBytes;  // tests lower it
};

class HttpUpdater final : public Updater {
 public:
  explicit HttpUpdater(HttpUpdaterSettings settings);

  std::expected<std::optional<Release>, std::string> check() override;
  std::expected<std::string, std::string> download(const Release& release) override;
  std::expected<void, std::string> install(const HeldUpdate& update) override;

 private:
  HttpUpdaterSettings settings_;
  std::expected<MinisignKey, std::string> key_;
};

}  // namespace tovisk::update
