// The compiled-in configuration: identity, the service host and the updater's settings. Nothing of
// it is read from disk at run time.
#pragma once

#include <string>
#include <string_view>

namespace tovisk::config {

inline constexpr std::string_view kProductName = "Tovisk";
inline constexpr std::string_view kIdentifier = "com.tovisk.app";
std::string_view version();

// The hosted service, e.g. "https://tovisk.app": scheme https, the build-time host, no path.
std::string service_origin();

// Labels of the one window and its webviews.
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kAppView = "app";
inline constexpr std::string_view kSplashView = "splash";
inline constexpr std::string_view kOfflineView = "offline";

// Geometry and colour of the main window, in logical pixels.
inline constexpr int kWindowWidth = 1280;
inline constexpr int kWindowHeight = 800;
inline constexpr int kWindowMinWidth = 800;
inline constexpr int kWindowMinHeight = 560;

// The client OS word used in the user agent and the client headers ("win" on Windows).
std::string_view client_os();

}  // namespace tovisk::config
