#include "shell/notifications.h"

#include "util/log.h"

namespace tovisk::shell {

void Notifications::record_toast_time(Clock::time_point now) {
  std::lock_guard lock(last_toast_mutex_);
  last_toast_ = now;
}

void Notifications::notify(const NotifyRequest& request) {
  if (request.force) {
    if (request.reply) {
      deps_.indicator.set(true);
    } else {
      record_toast_time(deps_.clock.now());
    }
  } else {
    if (deps_.window_focused.load() && deps_.desktop.has_focus()) {
      return;
    }
    const auto now = deps_.clock.now();
    if (!request.reply) {
      record_toast_time(now);
    } else {
      deps_.indicator.set(true);
      std::lock_guard lock(last_toast_mutex_);
      // A clock that reads earlier than the last toast is treated as too soon as well.
      if (last_toast_ && (now < *last_toast_ || now - *last_toast_ < kReplyToastSpacing)) {
        return;
      }
      last_toast_ = now;
    }
  }
  show_toast(request.title, request.body, request.route);
}

void Notifications::show_toast(std::string_view title, std::string_view body,
                               std::optional<std::string> route) {
  auto activate = [this, route = std::move(route)] {
    show_main_window(deps_.desktop, deps_.indicator);
    if (route) {
      deps_.open_route(*route);
    }
  };
  if (auto shown = deps_.notifier.show(title, body, std::move(activate)); !shown) {
    log_line("notify", shown.error());
  }
}

}  // namespace tovisk::shell
