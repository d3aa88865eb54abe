// The process's application object: the event loop, the single-instance guard and the window
// facility it serves.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/desktop_integration.h"

namespace tovisk::platform {

struct LaunchHandlers {
  // Once, on the main thread, before the loop handles other events: this process's arguments
  // (the first is the program path).
  std::function<void(const std::vector<std::string>& argv)> on_start;
  // On the main thread of the running instance when the program is launched again: the second
  // launch's arguments (the first is its program path) and its working folder. The second process
  // exits once this has run.
  std::function<void(const std::vector<std::string>& argv, const std::string& cwd)>
      on_second_instance;
};

// Main thread: made, run and destroyed there; its methods are called there.
class Application {
 public:
  virtual ~Application() = default;
  virtual Desktop& desktop() = 0;
  // The pieces that live on the window facility of this platform, made here since only the
  // application knows which facility it is.
  // Builds the application menu (before or after the main window exists). `on_item` runs on the
  // main thread with the id of a chosen item that is not a system item.
  virtual std::unique_ptr<AppMenu> create_app_menu(const std::vector<MenuEntry>& entries,
                                                   MenuItemHandler on_item) = 0;
  // Lays the snap region over the main window, which must exist; it moves with every resize
  // and every fit of the webviews.
  virtual std::expected<std::unique_ptr<SnapOverlay>, std::string> install_snap_overlay(
      SnapOverlayHooks hooks) = 0;
  // Runs the event loop and returns the exit code given to Desktop::quit. In a second launch it
  // hands the arguments to the running instance and returns at once.
  virtual int run(int argc, char** argv, LaunchHandlers handlers) = 0;
  // After run has returned: gives up the single-instance name, so that the program started next
  // becomes the running instance, and replaces this process with `program` and `argv` (argv[0]
  // becomes the program's path). Returns only on failure, with a short reason.
  virtual std::string replace_process(const std::filesystem::path& program,
                                      const std::vector<std::string>& argv) = 0;
};

// The application of this platform (GTK on Linux). Ends the process through the fatal-error hook
// when no display can be opened, and routes the toolkit's fatal log messages through it too.
std::unique_ptr<Application> create_application();

// Registers this executable as the current user's handler of `scheme:` addresses.
std::expected<void, std::string> register_url_scheme(std::string_view scheme);

}  // namespace tovisk::platform
