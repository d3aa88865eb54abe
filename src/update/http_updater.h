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

// Packages larger than this are refused before they fill the memory.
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
