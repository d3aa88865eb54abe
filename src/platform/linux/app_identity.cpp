// The shell's identity on a Linux desktop: the program class its windows carry, the desktop entry
// that gives notifications and the launcher its name and icon, and the icon in the user's icon
// theme. A portable install writes the entry and the icon at every start (rewritten only when
// their bytes differ), so a moved folder names its new place; a package install leaves both to
// the package. Either removes the user's entry of ours that names an executable gone since.
#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <system_error>

#include "util/config.h"
#include "platform/desktop_integration.h"
#include "platform/linux/desktop_entry.h"
#include "util/files.h"
#include "util/log.h"
#include "util/system_install.h"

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

std::optional<std::filesystem::path> user_application_entry() {
  const auto home = data_home();
  if (!home) return std::nullopt;
  return *home / "applications" / desktop_file_name();
}

std::optional<std::filesystem::path> config_home() { return xdg_home("XDG_CONFIG_HOME", ".config"); }

std::string desktop_file_name() { return std::string(config::kIdentifier) + ".desktop"; }

std::expected<std::filesystem::path, std::string> running_executable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return std::unexpected("executable path unknown");
  }
  return exe;
}

InstallKind install_kind(const std::filesystem::path& executable) {
  const auto dir = executable.parent_path().lexically_normal();
  if (files::system_install_folder(dir)) {
    return InstallKind::Package;
  }
  // The package's layout under any prefix: <prefix>/lib/tovisk/tovisk beside
  // <prefix>/share/applications/<identifier>.desktop, which the desktop reads from there.
  if (dir.filename() == "tovisk" && dir.parent_path().filename() == "lib") {
    std::error_code ec;
    const auto entry = dir.parent_path().parent_path() / "share/applications" / desktop_file_name();
    if (std::filesystem::is_regular_file(entry, ec)) {
      return InstallKind::Package;
    }
  }
  return InstallKind::Portable;
}

std::filesystem::path launch_program(const std::filesystem::path& executable) {
  if (executable.filename() == "tovisk-bin") {
    const auto launcher = executable.parent_path() / "tovisk";
    std::error_code ec;
    if (std::filesystem::is_regular_file(launcher, ec) && ::access(launcher.c_str(), X_OK) == 0) {
      return launcher;
    }
  }
  return executable;
}

std::expected<std::string, std::string> desktop_entry_text(
    EntryUse use, const std::filesystem::path& executable) {
  auto exec = quote_exec_argument(launch_program(executable).string());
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

std::expected<std::string, std::string> desktop_entry_text(EntryUse use) {
  const auto exe = running_executable();
  if (!exe) {
    return std::unexpected(exe.error());
  }
  return desktop_entry_text(use, *exe);
}

std::expected<std::filesystem::path, std::string> install_application_entry(
    const std::filesystem::path& executable) {
  const auto path = user_application_entry();
  if (!path) {
    return std::unexpected("no home folder");
  }
  auto entry = desktop_entry_text(EntryUse::Application, executable);
  if (!entry) {
    return std::unexpected(entry.error());
  }
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (!files::write_if_changed(*path, *entry)) {
    return std::unexpected("cannot write " + path->string());
  }
  return *path;
}

bool remove_stale_application_entry(const std::optional<std::filesystem::path>& also) {
  const auto path = user_application_entry();
  std::error_code ec;
  if (!path || !std::filesystem::is_regular_file(*path, ec)) {
    return false;
  }
  const std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> file(g_key_file_new(),
                                                                   &g_key_file_free);
  if (!g_key_file_load_from_file(file.get(), path->c_str(), G_KEY_FILE_NONE, nullptr)) {
    return false;
  }
  const auto value = [&file](const char* key) {
    gchar* text = g_key_file_get_string(file.get(), G_KEY_FILE_DESKTOP_GROUP, key, nullptr);
    std::string out = text != nullptr ? text : "";
    g_free(text);
    return out;
  };
  // Ours: every entry the shell has written names our identifier as its icon and window class.
  const std::string id(config::kIdentifier);
  if (value(G_KEY_FILE_DESKTOP_KEY_ICON) != id && value("StartupWMClass") != id) {
    return false;
  }
  // The program is Exec's first word, with the entry's quoting undone (the shell's quoting
  // rules, and "%%" for a literal "%").
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(value(G_KEY_FILE_DESKTOP_KEY_EXEC).c_str(), nullptr, &argv, nullptr)) {
    return false;
  }
  std::string program = argv[0];
  g_strfreev(argv);
  for (std::size_t at = 0; (at = program.find("%%", at)) != std::string::npos; ++at) {
    program.erase(at, 1);
  }
  // Only an absolute path can be judged; a bare name is the PATH's business.
  if (program.empty() || program.front() != '/') {
    return false;
  }
  const bool gone = !std::filesystem::exists(program, ec) && !ec;
  std::error_code same_ec;
  const bool named = also && std::filesystem::equivalent(program, *also, same_ec);
  if (!gone && !named) {
    return false;
  }
  if (!std::filesystem::remove(*path, ec)) {
    return false;
  }
  if (const auto icon = user_icon_file()) {
    std::filesystem::remove(*icon, ec);
  }
  log_line("aumid", "removed " + path->string() + ": it started " + program +
                        (gone ? ", which is gone" : ", which the package's own entry starts"));
  return true;
}

void install_identity_files(const std::filesystem::path& executable, std::string_view png) {
  if (install_kind(executable) == InstallKind::Package) {
    remove_stale_application_entry(executable);
    return;
  }
  remove_stale_application_entry();
  if (auto entry = install_application_entry(executable); !entry) {
    log_line("aumid", entry.error());
    return;
  }

  // The icon, under the user's icon theme; failures here are silent, as the entry still names it.
  const auto icon = user_icon_file();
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

}  // namespace linux_desktop

void register_app_identity(std::string_view png) {
  // The program class names the shell's windows to the desktop, as the application identifier
  // does on other systems; it must be set before the display is opened. Every install keeps it,
  // so the windows match whichever entry the desktop has.
  g_set_prgname(std::string(config::kIdentifier).c_str());
  g_set_application_name(std::string(config::kProductName).c_str());

  const auto executable = linux_desktop::running_executable();
  if (!executable) {
    log_line("aumid", executable.error());
    return;
  }
  linux_desktop::install_identity_files(*executable, png);
}

}  // namespace tovisk::platform
