// The `tovisk` scheme for the current user: an XDG desktop entry naming this executable, made the
// default handler of x-scheme-handler/<scheme>. Written at every start, so a moved executable
// registers itself again.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "app/config.h"
#include "platform/application.h"
#include "util/files.h"

namespace tovisk::platform {
namespace {

std::optional<std::filesystem::path> applications_dir() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && *data == '/') {
    return std::filesystem::path(data) / "applications";
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return std::nullopt;
  }
  return std::filesystem::path(home) / ".local/share/applications";
}

// One Exec argument, quoted as desktop entries want it: inside double quotes '"', '`', '$' and
// '\' take a backslash; then the value's own escaping doubles every backslash; '%' is doubled
// because Exec gives it a meaning of its own.
std::expected<std::string, std::string> quote_exec_argument(const std::string& arg) {
  // A plain path is written bare: some launchers (xdg-open's generic mode) take the first word of
  // Exec literally and do not undo the quoting.
  const bool plain = !arg.empty() && arg.find_first_not_of(
                                         "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                         "0123456789/._-+,@") == std::string::npos;
  if (plain) {
    return arg;
  }
  std::string quoted = "\"";
  for (const char c : arg) {
    if (c == '\n' || c == '\r' || c == '\0') {
      return std::unexpected("executable path holds a line break");
    }
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      quoted += '\\';
    }
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (const char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::expected<void, std::string> register_url_scheme(std::string_view scheme) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return std::unexpected("scheme registration: executable path unknown");
  }
  const auto dir = applications_dir();
  if (!dir) {
    return std::unexpected("scheme registration: no home folder");
  }
  auto exec = quote_exec_argument(exe.string());
  if (!exec) {
    return std::unexpected("scheme registration: " + exec.error());
  }
  const std::string id = std::string(config::kIdentifier) + ".desktop";
  const std::string mime = "x-scheme-handler/" + std::string(scheme);
  const std::string entry = "[Desktop Entry]\n"
                            "Type=Application\n"
                            "Name=" + std::string(config::kProductName) + "\n"
                            "Exec=" + *exec + " %u\n"
                            "Terminal=false\n"
                            "StartupWMClass=" + std::string(config::kIdentifier) + "\n"
                            "Categories=Development;\n"
                            "MimeType=" + mime + ";\n";

  std::filesystem::create_directories(*dir, ec);
  const auto path = *dir / id;
  const auto temp = *dir / ("." + id + ".tmp");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << entry;
    if (!out.flush()) {
      return std::unexpected("scheme registration: cannot write " + path.string());
    }
  }
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    return std::unexpected("scheme registration: cannot write " + path.string());
  }

  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(path.c_str());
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
