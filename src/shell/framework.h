// Receives every page-side invocation: runs the permission check, then either a framework window
// function or a shell command.
#pragma once

#include "platform/desktop.h"
#include "shell/commands.h"

namespace tovisk::shell {

class FrameworkRouter {
 public:
  FrameworkRouter(platform::Desktop& desktop, const CommandTable& commands)
      : desktop_(desktop), commands_(commands) {}

  void handle(const platform::Invocation& call, platform::Settle settle) const;

 private:
  platform::Desktop& desktop_;
  const CommandTable& commands_;
};

inline constexpr std::string_view kRefusal = "not allowed on this page";

}  // namespace tovisk::shell
