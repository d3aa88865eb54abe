// The `tovisk` scheme for the current user: the shell's XDG desktop entry (which names this
// executable and the scheme) made the default handler of x-scheme-handler/<scheme>. Done at every
// start, so a moved executable registers itself again.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "platform/application.h"
#include "platform/linux/desktop_entry.h"

namespace tovisk::platform {

std::expected<void, std::string> register_url_scheme(std::string_view scheme) {
  const auto path = linux_desktop::install_application_entry();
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

}  // namespace tovisk::platform
