// The update state and what drives it: the two check triggers, the check task, the status the
// page sees and relaunching to install a held update.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "update/updater.h"
#include "util/clock.h"

namespace tovisk::update {

enum class UpdateStatus { Idle, Downloading, Ready, Applying };

std::string_view status_name(UpdateStatus status);

// Focusing the window starts a check only this long after the last one finished.
inline constexpr std::chrono::seconds kFocusCheckInterval{1800};

// What the page is told: {"status": …} plus "version" and "currentVersion" when they are set.
struct StatusObject {
  UpdateStatus status = UpdateStatus::Idle;
  std::optional<std::string> version;
  std::optional<std::string> current_version;

  nlohmann::json to_json() const;
};

// The script that hands a status object to the page: it sets the desktop bridge's `update` and
// dispatches "tovisk:desktop-update" with the same object, and does nothing without the bridge.
std::string status_script(const StatusObject& status);

struct UpdateDeps {
  Clock& clock;
  Updater& updater;
  // Runs a task away from the calling thread (the check and install tasks).
  std::function<void(std::function<void()>)> run_task;
  // Runs a script in the `app` webview; may be called from any thread.
  std::function<void(std::string script)> run_in_app;
  // Ends this process and starts the installed version; called after a successful install.
  std::function<void()> restart;
  // Set when this install is not updated by the shell (for example a system package): checks
  // never run and the reason is logged once at start-up.
  std::optional<std::string> skip_reason{};
  // Where "tovisk updater: " lines go; standard error unless a test listens.
  std::function<void(std::string_view text)> log{};
};

// A copy of the state, for tests and the page-load push.
struct UpdateSnapshot {
  bool checking = false;
  StatusObject status;
  std::optional<Clock::time_point> last_check;
  bool holds_update = false;
};

class UpdateController {
 public:
  explicit UpdateController(UpdateDeps deps);

  // The check at the end of start-up.
  void on_startup();
  // The window gained the focus: a check unless one runs, a download or install is under way, or
  // the last check ended less than kFocusCheckInterval ago.
  void on_focus();
  // Sends the current status object to the page.
  void push_status();
  // Installs the held update and restarts; nothing while applying or with nothing held.
  void relaunch_to_update();

  UpdateSnapshot snapshot() const;

 private:
  struct State {
    bool checking = false;
    UpdateStatus status = UpdateStatus::Idle;
    std::optional<std::string> version;
    std::optional<std::string> current_version;
    std::optional<Clock::time_point> last_check;
    std::shared_ptr<const HeldUpdate> held;

    // A check, a download or an install is under way, so nothing new may start.
    bool busy() const {
      return checking || status == UpdateStatus::Downloading || status == UpdateStatus::Applying;
    }
  };

  void start_check();
  void check_task();
  void install_task(const std::shared_ptr<const HeldUpdate>& update);
  // Ready with the held update's versions when one is held, idle without versions otherwise.
  // Called with the lock held.
  static void settle_on_held(State& state);
  void log(std::string_view text) const;

  UpdateDeps deps_;
  mutable std::mutex mutex_;
  State state_;
};

}  // namespace tovisk::update
