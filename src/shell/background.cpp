#include "shell/background.h"

#include <system_error>

#include "util/files.h"
#include "util/private_file.h"

namespace tovisk::shell {

void BackgroundMode::on_window_event(platform::WindowEvent event) {
  TOVISK_CHECK_ON_THREAD(thread_);
  using enum platform::WindowEvent;
  switch (event) {
    case Resized:
    case ScaleChanged:
      deps_.desktop.fit_webviews();
      break;
    case FocusGained:
      window_focused_ = true;
      deps_.indicator.set(false);
      if (deps_.update_check) {
        deps_.update_check();
      }
      break;
    case FocusLost:
      window_focused_ = false;
      break;
    case CloseRequested:
      on_close();
      break;
  }
}

void BackgroundMode::on_close() {
  // The close itself is refused by the platform layer: the window is never destroyed.
  window_focused_ = false;
  deps_.desktop.hide_window();
  const bool in_tray = !deps_.tray_shown || deps_.tray_shown();
  if (!in_tray && !background_requested_ && deps_.request_background) {
    background_requested_ = true;
    deps_.request_background(kBackgroundReason);
  }

  std::optional<std::filesystem::path> marker;
  if (const auto dir = deps_.app_data_dir()) {
    marker = *dir / kCloseHintMarker;
    std::error_code ec;
    if (std::filesystem::exists(*marker, ec)) {
      return;
    }
  }
  if (hint_shown_) {
    return;
  }
  hint_shown_ = true;
  if (marker) {
    (void)files::create_private_folders(marker->parent_path());
    // Best effort: unwritten, the hint comes once a run.
    (void)files::write_whole(*marker, "1", 0600);
  }
  if (in_tray) {
    deps_.show_hint(kCloseHintTitle, kCloseHintBody);
  } else {
    deps_.show_hint(kNoTrayHintTitle, kNoTrayHintBody);
  }
}

}  // namespace tovisk::shell
