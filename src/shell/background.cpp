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

  const std::string_view marker_name = in_tray ? kCloseHintMarker : kNoTrayHintMarker;
  bool& shown = in_tray ? tray_hint_shown_ : no_tray_hint_shown_;
  if (shown) {
    return;
  }
  std::optional<std::filesystem::path> marker;
  if (const auto dir = deps_.app_data_dir()) {
    marker = *dir / marker_name;
    std::error_code ec;
    if (std::filesystem::exists(*marker, ec)) {
      shown = true;
      return;
    }
  }
  const auto hinted = in_tray ? deps_.show_hint(kCloseHintTitle, kCloseHintBody)
                              : deps_.show_hint(kNoTrayHintTitle, kNoTrayHintBody);
  if (!hinted) {
    // Nobody saw it (the caller logged why): a later close, or a later run, tries again.
    return;
  }
  shown = true;
  if (marker) {
    (void)files::create_private_folders(marker->parent_path());
    // Best effort: unwritten, the hint comes once a run.
    (void)files::write_whole(*marker, "1", 0600);
  }
}

}  // namespace tovisk::shell
