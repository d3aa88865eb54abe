// The update manifest's platform keys on each platform, looked up in order. Everything
// platform-specific about reading the manifest lives here.
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace tovisk::update {

inline constexpr std::array<std::string_view, 2> kWindowsUpdateKeys = {"windows-x86_64-nsis",
                                                                       "windows-x86_64"};
// The portable archive first: it is what a self-updating install unpacks.
inline constexpr std::array<std::string_view, 2> kLinuxUpdateKeys = {"linux-x86_64-portable",
                                                                     "linux-x86_64"};

// The keys of the platform this shell is built for.
inline constexpr std::span<const std::string_view> kUpdateKeys = kLinuxUpdateKeys;

}  // namespace tovisk::update
