// The base folders through GLib, which reads the XDG variables and the user's user-dirs.dirs the
// way the rest of the desktop does.
#include <glib.h>

#include <cstdlib>

#include "platform/base_dirs.h"
#include "util/config.h"
#include "util/files.h"

namespace tovisk::platform {
namespace {

// Null and empty both mean unset: XDG_RUNTIME_DIR set to "" gives nothing rather than an empty
// path.
std::optional<std::filesystem::path> present(const char* dir) {
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  return std::filesystem::path(dir);
}

std::optional<std::filesystem::path> special(GUserDirectory which) {
  return present(g_get_user_special_dir(which));
}

// Appends config::kIdentifier, so each app folder is a base folder with the app's identifier under
// it. Nothing is checked here, so an empty base still gives a relative path.
std::filesystem::path app(const char* base) {
  return std::filesystem::path(base) / std::string(config::kIdentifier);
}

}  // namespace

std::optional<std::filesystem::path> base_dir(std::string_view name) {
  // Kept for the executable fallback below.
  const std::filesystem::path home = g_get_home_dir();
  if (name == "home") return present(g_get_home_dir());
  if (name == "cache") return present(g_get_user_cache_dir());
  if (name == "config") return present(g_get_user_config_dir());
  // Both names give one folder; appData and appLocalData below likewise share one.
  if (name == "data" || name == "localData") return present(g_get_user_data_dir());
  if (name == "temp") return present(g_get_tmp_dir());
  if (name == "runtime") {
    // GLib falls back to the cache folder; the framework's runtime folder exists only when the
    // session names one.
    return present(std::getenv("XDG_RUNTIME_DIR"));
  }
  if (name == "audio") return special(G_USER_DIRECTORY_MUSIC);
  if (name == "desktop") return special(G_USER_DIRECTORY_DESKTOP);
  if (name == "document") return special(G_USER_DIRECTORY_DOCUMENTS);
  if (name == "download") return special(G_USER_DIRECTORY_DOWNLOAD);
  if (name == "picture") return special(G_USER_DIRECTORY_PICTURES);
  if (name == "public") return special(G_USER_DIRECTORY_PUBLIC_SHARE);
  if (name == "template") return special(G_USER_DIRECTORY_TEMPLATES);
  if (name == "video") return special(G_USER_DIRECTORY_VIDEOS);
  // Built without present(), so this name gives a path even when the data folder is unset.
  if (name == "font") return std::filesystem::path(g_get_user_data_dir()) / "fonts";
  if (name == "executable") {
    // Only an absolute XDG_BIN_HOME counts: "bin" or an empty value falls back to .local/bin in
    // the home folder.
    if (const char* bin = std::getenv("XDG_BIN_HOME"); bin != nullptr && *bin == '/') return bin;
    return home / ".local/bin";
  }
  if (name == "resource") {
    // Nothing when the executable's folder cannot be found.
    auto dir = files::executable_dir();
    return dir ? std::optional(*dir) : std::nullopt;
  }
  if (name == "appConfig") return app(g_get_user_config_dir());
  if (name == "appData" || name == "appLocalData") return app(g_get_user_data_dir());
  if (name == "appCache") return app(g_get_user_cache_dir());
  if (name == "appLog") return app(g_get_user_data_dir()) / "logs";
  // Any name not listed gives nothing; the match is exact, so "Home" is not "home".
  return std::nullopt;
}

}  // namespace tovisk::platform
