/*
 * Picks a display name for the computer: the first of COMPUTERNAME and HOSTNAME that is set and
 * valid UTF-8, else the system host name if valid UTF-8, trimmed and cut to kMaxComputerNameChars.
 * kDefaultComputerName is returned when nothing qualifies or trimming leaves nothing. The
 * no-argument overload feeds getenv and gethostname into the injectable one.
 */
#include "app/computer_name.h"

#include <unistd.h>

#include <array>
#include <cstdlib>

#include "util/text.h"

namespace tovisk::app {

std::string computer_name(const EnvReader& env, const HostNameReader& system_host_name) {
  std::optional<std::string> chosen;
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
    // A set but invalid COMPUTERNAME is skipped, so HOSTNAME still gets its turn.
    if (auto value = env(name); value && text::is_valid_utf8(*value)) {
      chosen = std::move(value);
      break;
    }
  }
  if (!chosen) {
    if (auto host = system_host_name(); host && text::is_valid_utf8(*host)) {
      chosen = std::move(host);
    }
  }
  if (!chosen) {
    return std::string(kDefaultComputerName);
  }
  // Trimming comes after the choice, so a COMPUTERNAME that trims to empty gives the default
  // rather than falling through to HOSTNAME.
  const std::string_view trimmed = text::trim(*chosen);
  if (trimmed.empty()) {
    return std::string(kDefaultComputerName);
  }
  return std::string(text::first_chars(trimmed, kMaxComputerNameChars));
}

std::string computer_name() {
  const auto env = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) {
      return std::nullopt;
    }
    return std::string(value);
  };
  const auto host = []() -> std::optional<std::string> {
    // Host names are at most 64 bytes on Linux; the spare byte keeps the result terminated even
    // when a longer name is cut.
    std::array<char, 256> buffer{};
    if (gethostname(buffer.data(), buffer.size() - 1) != 0) {
      return std::nullopt;
    }
    return std::string(buffer.data());
  };
  return computer_name(env, host);
}

}  // namespace tovisk::app
