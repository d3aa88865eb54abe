/*
 * Decides per request whether to show a toast, only light the reply indicator, or do nothing, then
 * shows toasts through show_toast. `last_toast_` is the state shared by both paths: ordinary
 * toasts stamp it, and reply toasts are spaced against it.
 */
#include "shell/notifications.h"

#include "util/log.h"

namespace tovisk::shell {

void Notifications::notify(const NotifyRequest& request) {
  TOVISK_CHECK_ON_THREAD(thread_);
  // A forced request skips the focus check and the spacing; a forced reply lights the indicator
  // without stamping the time.
  if (request.force) {
    if (request.reply) {
      deps_.indicator.set(true);
    } else {
      last_toast_ = deps_.clock.now();
    }
  } else {
    // Suppression needs both the window's flag and the desktop to report focus.
    if (deps_.window_focused.load() && deps_.desktop.has_focus()) {
      return;
    }
    const auto now = deps_.clock.now();
    if (!request.reply) {
      last_toast_ = now;
    } else {
      deps_.indicator.set(true);
      // A clock that reads earlier than the last toast is treated as too soon as well.
      if (last_toast_ && (now < *last_toast_ || now - *last_toast_ < kReplyToastSpacing)) {
        return;
      }
      last_toast_ = now;
    }
  }
  (void)show_toast(request.title, request.body, request.route);
}

std::expected<void, std::string> Notifications::show_toast(std::string_view title,
                                                           std::string_view body,
                                                           std::optional<std::string> route) {
  TOVISK_CHECK_ON_THREAD(thread_);
  // Activation presents the window and clears the indicator before opening the route.
  auto activate = [this, route = std::move(route)] {
    show_main_window(deps_.desktop, deps_.indicator);
    if (route) {
      deps_.open_route(*route);
    }
  };
  auto shown = deps_.notifier.show(title, body, std::move(activate));
  if (!shown) {
    log_line("notify", shown.error());
  }
  return shown;
}

}  // namespace tovisk::shell
