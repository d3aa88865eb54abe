// The shell's identity on a Linux desktop: the program class its windows carry, the desktop entry
// that gives notifications and the launcher its name and icon, and the icon in the user's icon
// theme. Repeated at every start; files are rewritten only when their bytes differ.
#include <gio/gio.h>

#include <cstdlib>
#include <system_error>

#include "util/config.h"
#include "platform/desktop_integration.h"
#include "platform/linux/desktop_entry.h"
#include "util/files.h"
#include "util/log.h"

namespace tovisk::platform {
namespace linux_desktop {
namespace {

std::optional<std::filesystem::path> xdg_home(const char* variable, const char* under_home) {
  const char* value = std::getenv(variable);
  if (value != nullptr && *value == '/') {
    return std::filesystem::path(value);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return std::nullopt;
  }
  return std::filesystem::path(home) / under_home;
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

std::optional<std::filesystem::path> data_home() { return xdg_home("XDG_DATA_HOME", ".local/share"); }

std::optional<std::filesystem::path> user_icon_file() {
  const auto home = data_home();
  if (!home) return std::nullopt;
  return *home / "icons/hicolor/128x128/apps" / (std::string(config::kIdentifier) + ".png");
}

std::optional<std::filesystem::path> config_home() { return xdg_home("XDG_CONFIG_HOME", ".config"); }

std::string desktop_file_name() { return std::string(config::kIdentifier) + ".desktop"; }

std::expected<std::string, std::string> desktop_entry_text(EntryUse use) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return std::unexpected("executable path unknown");
  }
  auto exec = quote_exec_argument(exe.string());
  if (!exec) {
    return std::unexpected(exec.error());
  }
  const std::string id(config::kIdentifier);
  std::string entry = "[Desktop Entry]\n"
                      "Type=Application\n"
                      "Name=" + std::string(config::kProductName) + "\n"
                      "Icon=" + id + "\n";
  if (use == EntryUse::Application) {
    entry += "Exec=" + *exec + " %u\n"
             "Terminal=false\n"
             "StartupWMClass=" + id + "\n"
             "Categories=Development;\n"
             "MimeType=x-scheme-handler/tovisk;\n"
             "X-GNOME-UsesNotifications=true\n";
  } else {
    // Opening at login starts the shell with no arguments of its own.
    entry += "Exec=" + *exec + "\n"
             "Terminal=false\n"
             "X-GNOME-Autostart-enabled=true\n";
  }
  return entry;
}

std::expected<std::filesystem::path, std::string> install_application_entry() {
  const auto home = data_home();
  if (!home) {
    return std::unexpected("no home folder");
  }
  auto entry = desktop_entry_text(EntryUse::Application);
  if (!entry) {
    return std::unexpected(entry.error());
  }
  const auto dir = *home / "applications";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const auto path = dir / desktop_file_name();
  if (!files::write_if_changed(path, *entry)) {
    return std::unexpected("cannot write " + path.string());
  }
  return path;
}

}  // namespace linux_desktop

void register_app_identity(std::string_view png) {
  // The program class names the shell's windows to the desktop, as the application identifier
  // does on other systems; it must be set before the display is opened.
  g_set_prgname(std::string(config::kIdentifier).c_str());
  g_set_application_name(std::string(config::kProductName).c_str());

  if (auto entry = linux_desktop::install_application_entry(); !entry) {
    log_line("aumid", entry.error());
    return;
  }

  // The icon, under the user's icon theme; failures here are silent, as the entry still names it.
  const auto icon = linux_desktop::user_icon_file();
  if (!icon || png.empty()) {
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(icon->parent_path(), ec);
  if (ec) {
    return;
  }
  (void)files::write_if_changed(*icon, png);
}

}  // namespace tovisk::platform
