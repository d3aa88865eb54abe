// The `tovisk` scheme for the current user. A portable install makes its XDG desktop entry (which
// names this executable and the scheme) the default handler of x-scheme-handler/<scheme>, at
// every start, so a moved folder registers itself again. A package install registers nothing of
// its own: the package's entry carries the scheme, and a per-user handler would outlive the
// package.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "platform/application.h"
#include "platform/linux/desktop_entry.h"

namespace tovisk::platform {
namespace linux_desktop {

std::expected<void, std::string> register_scheme_handler(const std::filesystem::path& executable,
                                                         std::string_view scheme) {
  if (install_kind(executable) == InstallKind::Package) {
    return {};
  }
  const auto path = install_application_entry(executable);
  if (!path) {
    return std::unexpected("scheme registration: " + path.error());
  }
  const std::string mime = "x-scheme-handler/" + std::string(scheme);
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(path->c_str());
  if (info == nullptr) {
    return std::unexpected("scheme registration: desktop entry not readable");
  }
  GError* error = nullptr;
  const bool ok = g_app_info_set_as_default_for_type(G_APP_INFO(info), mime.c_str(), &error);
  g_object_unref(info);
  if (!ok) {
    std::string message = std::string("scheme registration: ") + error->message;
    g_clear_error(&error);
    return std::unexpected(std::move(message));
  }
  return {};
}

}  // namespace linux_desktop

std::expected<void, std::string> register_url_scheme(std::string_view scheme) {
  const auto executable = linux_desktop::running_executable();
  if (!executable) {
    return std::unexpected("scheme registration: " + executable.error());
  }
  return linux_desktop::register_scheme_handler(*executable, scheme);
}

}  // namespace tovisk::platform
