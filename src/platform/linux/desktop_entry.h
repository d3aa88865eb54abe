// The shell's XDG desktop entry: one text for the application entry (its name, icon and the
// `tovisk` scheme) and the autostart entry, so every place that names the shell says the same.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovisk::platform::linux_desktop {

enum class EntryUse { Application, Autostart };

// Who puts the shell on the desktop.
enum class InstallKind {
  Portable,  // the shell itself: its own entry, icon and scheme handler, naming where it is now
  Package,   // the package that installed it, whose entry, icon and handler the desktop already
             // has: the shell writes none of its own, which would shadow them for this user and
             // outlive the package's removal
};

// $XDG_DATA_HOME (else ~/.local/share), and $XDG_CONFIG_HOME (else ~/.config).
std::optional<std::filesystem::path> data_home();
std::optional<std::filesystem::path> config_home();
// The shell's icon under the user's icon theme, where register_app_identity installs it.
std::optional<std::filesystem::path> user_icon_file();
// The user's application entry: <data home>/applications/<identifier>.desktop.
std::optional<std::filesystem::path> user_application_entry();

// The running executable, from /proc/self/exe.
std::expected<std::filesystem::path, std::string> running_executable();

// Package when `executable` lies in a system install folder (files::system_install_folder), or
// in `<prefix>/lib/tovisk/` with the package's own entry in `<prefix>/share/applications/` (the
// package's files unpacked under another root, or installed from the build with another prefix);
// Portable otherwise.
InstallKind install_kind(const std::filesystem::path& executable);

// What a desktop entry starts for `executable`: the portable archive's launcher `tovisk` when
// `executable` is the shell it starts (`tovisk-bin` beside it), so the launcher's check of the
// system's libraries runs for every start; else the executable itself.
std::filesystem::path launch_program(const std::filesystem::path& executable);

// The entry naming `executable` (or the running executable); the error when its path is unknown
// or cannot be written into an Exec line.
std::expected<std::string, std::string> desktop_entry_text(EntryUse use,
                                                           const std::filesystem::path& executable);
std::expected<std::string, std::string> desktop_entry_text(EntryUse use);

// Writes the application entry naming `executable` into the user's applications folder when its
// bytes differ from what is there. Returns the entry's path.
std::expected<std::filesystem::path, std::string> install_application_entry(
    const std::filesystem::path& executable);

// Removes the user's application entry when it is ours (it names our identifier as its icon or
// window class) and its Exec starts an executable that no longer exists, as an earlier install
// that was moved or removed leaves it, or starts `also` (when given); the user's icon of ours
// goes with it. Another entry under our name, and ours naming another live executable, are kept.
// True when an entry was removed.
bool remove_stale_application_entry(const std::optional<std::filesystem::path>& also = {});

// The identity's files for `executable` at start: a stale entry removed, then for a portable
// install the application entry and the icon (`png`) written. A package install writes none, and
// also removes the entry an earlier version of the package wrote for itself (naming this same
// executable), which would outlive the package's removal.
void install_identity_files(const std::filesystem::path& executable, std::string_view png);

// The `scheme` handler for `executable`: for a portable install the application entry, made the
// user's default handler of x-scheme-handler/<scheme>; a package install registers nothing (the
// package's entry carries the scheme and the desktop's database names it).
std::expected<void, std::string> register_scheme_handler(const std::filesystem::path& executable,
                                                         std::string_view scheme);

// The file name of both entries: the application identifier followed by ".desktop".
std::string desktop_file_name();

}  // namespace tovisk::platform::linux_desktop
