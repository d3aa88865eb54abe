// The shell's XDG desktop entry: one text for the application entry (its name, icon and the
// `tovisk` scheme) and the autostart entry, so every place that names the shell says the same.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tovisk::platform::linux_desktop {

enum class EntryUse { Application, Autostart };

// $XDG_DATA_HOME (else ~/.local/share), and $XDG_CONFIG_HOME (else ~/.config).
std::optional<std::filesystem::path> data_home();
std::optional<std::filesystem::path> config_home();
// The shell's icon under the user's icon theme, where register_app_identity installs it.
std::optional<std::filesystem::path> user_icon_file();

// The entry naming the running executable; the error when its path is unknown or cannot be
// written into an Exec line.
std::expected<std::string, std::string> desktop_entry_text(EntryUse use);

// Writes the application entry into the user's applications folder when its bytes differ from
// what is there. Returns the entry's path.
std::expected<std::filesystem::path, std::string> install_application_entry();

// The file name of both entries: the application identifier followed by ".desktop".
std::string desktop_file_name();

}  // namespace tovisk::platform::linux_desktop
