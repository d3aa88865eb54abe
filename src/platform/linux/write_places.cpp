#include <cstdlib>

#include "platform/process.h"

namespace tovisk::platform {
namespace {

std::optional<std::filesystem::path> from_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value != '/') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

std::vector<std::filesystem::path> project_write_places(
    const std::filesystem::path& project, const std::vector<std::filesystem::path>& more) {
  std::vector<std::filesystem::path> places{project};
  places.insert(places.end(), more.begin(), more.end());
  places.insert(places.end(), {"/tmp", "/var/tmp", "/dev/shm", "/dev/null", "/dev/zero",
                               "/dev/full", "/dev/tty", "/dev/ptmx", "/dev/pts"});
  for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
    if (auto folder = from_environment(name)) places.push_back(*folder);
  }
  // Download caches only: folders whose programs land on the PATH (~/.cargo/bin, ~/go/bin,
  // ~/.local/bin) stay out of reach, or a build could plant a program the user runs later.
  if (auto cache = from_environment("XDG_CACHE_HOME")) places.push_back(*cache);
  if (const auto home = from_environment("HOME")) {
    for (const char* cache : {".cache", ".npm", ".yarn", ".pnpm-store", ".local/share/pnpm",
                              ".bun/install/cache", ".cargo/registry", ".cargo/git",
                              "go/pkg/mod", ".m2/repository", ".gradle/caches"}) {
      places.push_back(*home / cache);
    }
  }
  return places;
}

}  // namespace tovisk::platform
