// Opening at login: an XDG autostart entry for the current user. Its presence is the state; an
// entry another tool marked Hidden=true counts as switched off.
#include <system_error>

#include "util/config.h"
#include "platform/desktop_integration.h"
#include "platform/linux/desktop_entry.h"
#include "util/files.h"

namespace tovisk::platform {
namespace {

// Login start kept as a single file: set_registered writes or deletes the autostart entry, and
// is_registered reads that same file back, so no other state is stored.
class AutostartEntry final : public LoginItem {
 public:
  explicit AutostartEntry(std::optional<std::filesystem::path> dir) : dir_(std::move(dir)) {}

  std::expected<bool, std::string> is_registered() const override {
    const auto path = entry_path();
    if (!path) {
      return std::unexpected(path.error());
    }
    std::error_code ec;
    // A missing entry means off, not an error; only a failed existence check is reported.
    if (!std::filesystem::exists(*path, ec)) {
      if (ec) {
        return std::unexpected("autostart entry unreadable");
      }
      return false;
    }
    // A folder or other non-file under the entry's name is reported unreadable rather than off.
    auto text = std::filesystem::is_regular_file(*path, ec)
                    ? files::read_all(*path)
                    : std::expected<std::string, std::string>(std::unexpected("not a file"));
    if (!text) {
      return std::unexpected("autostart entry unreadable");
    }
    // The key is matched only at the start of a line after the first, written exactly as
    // "Hidden=true".
    return text->find("\nHidden=true") == std::string::npos;
  }

  std::expected<void, std::string> set_registered(bool on) override {
    const auto path = entry_path();
    if (!path) {
      return std::unexpected(path.error());
    }
    std::error_code ec;
    if (!on) {
      // Removing an entry that is not there sets no error, so switching off twice succeeds.
      std::filesystem::remove(*path, ec);
      if (ec) {
        return std::unexpected("cannot remove the autostart entry");
      }
      return {};
    }
    auto entry = linux_desktop::desktop_entry_text(linux_desktop::EntryUse::Autostart);
    if (!entry) {
      return std::unexpected(entry.error());
    }
    // Its error is not checked: a folder that could not be made shows up as the write below
    // failing.
    std::filesystem::create_directories(path->parent_path(), ec);
    if (!files::write_whole(*path, *entry)) {
      return std::unexpected("cannot write the autostart entry");
    }
    return {};
  }

 private:
  // An explicit folder wins over the config home; "/x" gives "/x/" followed by the desktop file
  // name.
  std::expected<std::filesystem::path, std::string> entry_path() const {
    if (dir_) {
      return *dir_ / linux_desktop::desktop_file_name();
    }
    const auto config = linux_desktop::config_home();
    if (!config) {
      return std::unexpected("no home folder");
    }
    return *config / "autostart" / linux_desktop::desktop_file_name();
  }

  std::optional<std::filesystem::path> dir_;
};

}  // namespace

std::unique_ptr<LoginItem> create_login_item(std::optional<std::filesystem::path> autostart_dir) {
  return std::make_unique<AutostartEntry>(std::move(autostart_dir));
}

}  // namespace tovisk::platform
