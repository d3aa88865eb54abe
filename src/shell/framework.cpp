#include "shell/framework.h"

#include "app/config.h"
#include "shell/permissions.h"

namespace tovisk::shell {

void FrameworkRouter::handle(const platform::Invocation& call, platform::Settle settle) const {
  if (!is_call_allowed(call.name, call.window_label, call.webview_label, call.page_url)) {
    settle(std::unexpected(std::string(kRefusal)));
    return;
  }
  const std::string_view name = call.name;
  if (name == "window:minimize") {
    desktop_.minimize();
  } else if (name == "window:toggle_maximize") {
    desktop_.toggle_maximize();
  } else if (name == "window:start_dragging") {
    desktop_.start_dragging();
  } else if (name == "window:close") {
    desktop_.request_close();
  } else if (name == "window:is_maximized") {
    settle(nlohmann::json(desktop_.is_maximized()));
    return;
  } else if (name == "app:name") {
    settle(nlohmann::json(std::string(config::kProductName)));
    return;
  } else if (name == "app:version") {
    settle(nlohmann::json(std::string(config::version())));
    return;
  } else {
    commands_.dispatch(call, std::move(settle));
    return;
  }
  settle(nlohmann::json(nullptr));
}

}  // namespace tovisk::shell
