/*
 * Tracks the update lifecycle and reports it to the web app as script. UpdateController keeps its
 * State under mutex_. check_task, run through deps_.run_task, checks for a release, downloads it
 * and stores the package as a shared HeldUpdate. relaunch_to_update marks the state Applying, and
 * install_task then installs the package and restarts. settle_on_held derives the status from
 * whether a package is held, and every path leaves Applying alone except a failed install.
 * push_status copies the state under the lock and sends the script text through deps_.run_in_app
 * outside it.
 */
#include "update/update_state.h"

#include "util/log.h"

namespace tovisk::update {

std::string_view status_name(UpdateStatus status) {
  switch (status) {
    case UpdateStatus::Idle:
      return "idle";
    case UpdateStatus::Downloading:
      return "downloading";
    case UpdateStatus::Ready:
      return "ready";
    case UpdateStatus::Applying:
      return "applying";
  }
  // Reached only for a value outside the listed enumerators, which is reported as idle.
  return "idle";
}

nlohmann::json StatusObject::to_json() const {
  nlohmann::json out = {{"status", status_name(status)}};
  if (version) out["version"] = *version;
  if (current_version) out["currentVersion"] = *current_version;
  return out;
}

std::string status_script(const StatusObject& status) {
  // Versions come from the manifest, so they are written as JSON text, never spliced raw; the
  // replacement handler keeps text that is not valid UTF-8 from throwing.
  const std::string object =
      status.to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The script does nothing unless the page defines window.__TOVISK_DESKTOP__. When it does, the
  // script stores the status there and dispatches a tovisk:desktop-update event carrying the same
  // object.
  return "(function(){var d=window.__TOVISK_DESKTOP__;if(!d){return;}var s=" + object +
         ";d.update=s;window.dispatchEvent(new CustomEvent(\"tovisk:desktop-update\",{detail:s}));"
         "})();";
}

UpdateController::UpdateController(UpdateDeps deps) : deps_(std::move(deps)) {}

void UpdateController::log(std::string_view text) const {
  if (deps_.log) {
    deps_.log(text);
  } else {
    log_line("updater", text);
  }
}

void UpdateController::on_startup() {
  if (deps_.skip_reason) {
    log(*deps_.skip_reason);
    return;
  }
  start_check();
}

void UpdateController::on_focus() {
  if (deps_.skip_reason) return;
  {
    std::lock_guard lock(mutex_);
    if (state_.busy()) return;
    // Focus checks wait kFocusCheckInterval after the last finished check, whereas on_startup
    // checks without that wait.
    if (state_.last_check && deps_.clock.now() - *state_.last_check < kFocusCheckInterval) return;
  }
  start_check();
}

void UpdateController::start_check() {
  deps_.run_task([this] { check_task(); });
}

void UpdateController::push_status() {
  StatusObject object;
  {
    std::lock_guard lock(mutex_);
    object = {state_.status, state_.version, state_.current_version};
  }
  deps_.run_in_app(status_script(object));
}

UpdateSnapshot UpdateController::snapshot() const {
  std::lock_guard lock(mutex_);
  return {state_.checking,
          {state_.status, state_.version, state_.current_version},
          state_.last_check,
          state_.held != nullptr};
}

void UpdateController::settle_on_held(State& state) {
  if (state.held) {
    state.status = UpdateStatus::Ready;
    state.version = state.held->release.version;
    state.current_version = state.held->release.current_version;
  } else {
    state.status = UpdateStatus::Idle;
    state.version.reset();
    state.current_version.reset();
  }
}

void UpdateController::check_task() {
  {
    std::lock_guard lock(mutex_);
    // Busy is tested again here because two tasks can be queued before either one sets checking.
    if (state_.busy()) return;
    state_.checking = true;
  }

  std::optional<std::string> failure;
  auto found = deps_.updater.check();
  if (!found) {
    failure = std::move(found.error());
  } else if (!*found) {
    std::lock_guard lock(mutex_);
    // With no release offered, the state is settled only when nothing is held, so a downloaded
    // package stays Ready.
    if (!state_.held && state_.status != UpdateStatus::Applying) settle_on_held(state_);
  } else {
    const Release& release = **found;
    bool download = true;
    {
      std::lock_guard lock(mutex_);
      // The download is skipped when the same version is already held and either ready or being
      // installed.
      const bool holds_it = state_.held && state_.version == release.version &&
                            (state_.status == UpdateStatus::Ready ||
                             state_.status == UpdateStatus::Applying);
      // A relaunch may have begun while the manifest was on its way; an install under way is
      // never turned back into a download.
      if (holds_it || state_.status == UpdateStatus::Applying) {
        download = false;
      } else {
        state_.status = UpdateStatus::Downloading;
        state_.version = release.version;
        state_.current_version = release.current_version;
      }
    }
    if (download) {
      auto package = deps_.updater.download(release);
      if (!package) {
        failure = std::move(package.error());
      } else {
        // Shared ownership lets install_task keep using the package even if a later check replaces
        // state_.held.
        auto update = std::make_shared<const HeldUpdate>(HeldUpdate{release, std::move(*package)});
        {
          std::lock_guard lock(mutex_);
          state_.held = std::move(update);
          if (state_.status != UpdateStatus::Applying) settle_on_held(state_);
        }
        push_status();
      }
    }
  }

  {
    std::lock_guard lock(mutex_);
    state_.checking = false;
    // last_check records the end of each check, whether it succeeded or failed, and that is what
    // on_focus measures from.
    state_.last_check = deps_.clock.now();
    if (failure && state_.status != UpdateStatus::Applying) settle_on_held(state_);
  }
  if (failure) {
    push_status();
    log(*failure);
  }
}

void UpdateController::relaunch_to_update() {
  std::shared_ptr<const HeldUpdate> update;
  {
    std::lock_guard lock(mutex_);
    // The call is ignored during an install or when nothing is held, so repeated calls start only
    // one install.
    if (state_.status == UpdateStatus::Applying || !state_.held) return;
    state_.status = UpdateStatus::Applying;
    update = state_.held;
  }
  push_status();
  deps_.run_task([this, update] { install_task(update); });
}

void UpdateController::install_task(const std::shared_ptr<const HeldUpdate>& update) {
  if (auto installed = deps_.updater.install(*update); installed) {
    // On success, control passes to deps_.restart and the state stays Applying.
    deps_.restart();
    return;
  } else {
    log("install failed: " + installed.error());
  }
  {
    std::lock_guard lock(mutex_);
    // A failed install returns to Ready with the package still held, so another relaunch can be
    // tried.
    settle_on_held(state_);
  }
  push_status();
}

}  // namespace tovisk::update
