// The name this computer is shown under in the web app when it is connected for builds.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tovisk::app {

inline constexpr std::string_view kDefaultComputerName = "Desktop";
inline constexpr std::size_t kMaxComputerNameChars = 80;

// Reads one environment variable; nothing when it is not set.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;
// The system's host name; nothing when it cannot be read.
using HostNameReader = std::function<std::optional<std::string>()>;

// The computer's name: the first of COMPUTERNAME and HOSTNAME that is set to valid UTF-8, trimmed
// and cut to its first 80 characters. Linux sessions seldom export either, so when neither is
// set the system's host name takes their place. A chosen value that is blank gives "Desktop"
// rather than falling through to the next source, so a blank variable means the same on every
// platform.
std::string computer_name(const EnvReader& env, const HostNameReader& system_host_name);

// The same, from the process environment and gethostname().
std::string computer_name();

}  // namespace tovisk::app
