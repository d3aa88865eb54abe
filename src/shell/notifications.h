// System notifications: the rules that decide whether a page's notification is shown (focus,
// force, the reply indicator and the spacing of reply notifications), and showing one.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop.h"
#include "platform/desktop_integration.h"
#include "shell/notify_request.h"
#include "shell/reply_indicator.h"
#include "util/clock.h"
#include "util/thread_check.h"

namespace tovisk::shell {

// Reply notifications closer together than this show no second notification.
inline constexpr std::chrono::seconds kReplyToastSpacing{4};

struct NotificationDeps {
  platform::Desktop& desktop;
  platform::Notifier& notifier;
  const Clock& clock;
  ReplyIndicator& indicator;
  // True while the main window has the keyboard focus (kept by the window's event handler, on
  // the main thread).
  const std::atomic<bool>& window_focused;
  // Opens an in-app route in the main window (nothing when the route rule refuses it).
  std::function<void(std::string_view route)> open_route;
};

// Main thread: made there at start-up, and every call is made there (page commands, navigation
// handlers, the window's event handler, a notification's activation).
class Notifications {
 public:
  explicit Notifications(NotificationDeps deps) : deps_(std::move(deps)) {}

  // Shows the notification, or only turns the indicator on, or does nothing, by the rules above.
  void notify(const NotifyRequest& request);

  // Shows a notification whatever the focus, indicator and spacing; activating it brings the
  // window back and opens `route` when there is one. A failure is logged, and returned for the
  // callers that must know whether it was seen.
  std::expected<void, std::string> show_toast(std::string_view title, std::string_view body,
                                              std::optional<std::string> route);

 private:
  NotificationDeps deps_;
  std::optional<Clock::time_point> last_toast_;
  TOVISK_THREAD_CHECKER(thread_);
};

}  // namespace tovisk::shell
