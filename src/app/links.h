// What arrives at the shell as an address: navigations of the app view, the links the desktop
// opens, the arguments of a launch and the claim tokens the sign-in listener hears. The decisions
// are the shell folder's; this carries them out, on the main thread.
#pragma once

#include <string>
#include <vector>

#include "app/shell_state.h"

namespace tovisk::app {

// A claim token arrived (the loopback callback, a link, an argument). The answer to a sign-in
// this shell started is claimed; any other token could be anybody's, and is claimed only once the
// user has said it is theirs.
void deliver_token(Shell& shell, const std::string& web_url, const std::string& token);

// The navigation handler of `app`: decides, runs the action, and says whether the page follows.
bool navigate_app(Shell& shell, const std::string& url);

// A second launch: its only `tovisk` argument is a new link; the window comes forward; every
// argument carrying a claim token is claimed.
void handle_second_instance(Shell& shell, const std::vector<std::string>& argv);

// The links this process was started with: only their claim tokens count.
void handle_start_links(Shell& shell, const std::vector<std::string>& argv);

}  // namespace tovisk::app
