// Shell actions that other features carry out. The navigation, deep-link and second-instance
// handlers call them; each is filled in by the feature that owns it (updates, the application
// menu, notifications, sign-in), and one left empty does nothing.
#pragma once

#include <functional>
#include <string>

#include "shell/notify_request.h"

namespace tovisk::shell {

struct ShellActions {
  std::function<void()> relaunch_to_update;
  std::function<void()> open_app_menu;
  std::function<void(const NotifyRequest&)> notify;
  // Redeems a claim token; returns at once, the network work runs on a thread of its own.
  std::function<void(const std::string& web_url, const std::string& token)> claim;
};

}  // namespace tovisk::shell
