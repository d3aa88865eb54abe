// The updater facility: what the update state machine asks of the outside world. The real one
// talks to the service and installs on this platform; tests give a scripted one.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "update/manifest.h"

namespace tovisk::update {

// A downloaded, verified package and the release it belongs to, kept in memory until installed.
struct HeldUpdate {
  Release release;
  std::string package;
};

class Updater {
 public:
  virtual ~Updater() = default;
  // Fetches and reads the manifest: a newer release, nothing when there is none, or a short
  // reason why the check failed.
  virtual std::expected<std::optional<Release>, std::string> check() = 0;
  // Downloads the release's package completely into memory and verifies its signature; a
  // package that does not verify is a failed download.
  virtual std::expected<std::string, std::string> download(const Release& release) = 0;
  // Installs the package. On success the caller restarts the application.
  virtual std::expected<void, std::string> install(const HeldUpdate& update) = 0;
};

}  // namespace tovisk::update
