// Receives every page-side invocation: runs the permission check, then either a framework function
// (window, app, open at login, notifications, events) or a shell command. docs/page-api.md lists
// the functions as pages see them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.h"
#include "shell/commands.h"
#include "shell/tray.h"
#include "util/thread_check.h"

namespace tovisk::shell {

// What the framework functions reach beyond the window. The tray's start-up step creates both,
// before any page exists; until they are attached the functions that need them are rejected.
struct FrameworkServices {
  // The same "Open at Login" registration as the tray's check item, so its check mark follows.
  LoginItems* login_items = nullptr;
  // Shows a notification through the shell's toast facility, whatever the focus.
  std::function<void(std::string_view title, std::string_view body)> show_toast;
};

// Main thread: the window facility hands it every invocation there.
class FrameworkRouter {
 public:
  FrameworkRouter(platform::Desktop& desktop, const CommandTable& commands)
      : desktop_(desktop), commands_(commands) {}

  void attach(FrameworkServices services) {
    TOVISK_CHECK_ON_THREAD(thread_);
    services_ = std::move(services);
  }

  // Settles the invocation exactly once.
  void handle(const platform::Invocation& call, platform::Settle settle) const;

 private:
  platform::Desktop& desktop_;
  const CommandTable& commands_;
  FrameworkServices services_;
  TOVISK_THREAD_CHECKER(thread_);
};

inline constexpr std::string_view kRefusal = "not allowed on this page";

// The names of every framework function the router runs, in its table's order.
std::vector<std::string_view> framework_function_names();

// An event name is 1 to 256 ASCII letters, digits, "-", "/", ":" and "_".
bool is_valid_event_name(std::string_view name);

// The script that hands one event to a page's listeners. Every value in it is JSON with all
// non-ASCII characters escaped, so no name or payload can end the call it sits in.
std::string event_dispatch_script(std::string_view event, const nlohmann::json& payload,
                                  std::string_view source);

}  // namespace tovisk::shell
