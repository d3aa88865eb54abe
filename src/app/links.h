// What arrives at the shell as an address: navigations of the app view, the links the desktop
// opens, the arguments of a launch and the claim tokens the sign-in listener hears. The decisions
// are the shell folder's; this carries them out, on the main thread.
#pragma once

#include <string>
#include <vector>

#include "app/shell_state.h"
#include "auth/signin_gate.h"

namespace tovisk::app {

// A claim token arrived at the loopback callback, with the sign-in gate's verdict on it: the
// answer to a sign-in this shell started (Claim) is claimed; any other token could be anybody's
// (Ask), and is claimed only once the user has said it is theirs; a refused one does nothing.
void deliver_token(Shell& shell, const std::string& web_url, const std::string& token,
                   auth::SigninGate::Verdict verdict);

// Hands an address to the default browser, the one way the shell does: a navigation of the app
// view, a new window the page asks for and the context menu's "Open Link in Browser" all come
// here. A sign-in address goes with a new one-time `state` and starts a pending sign-in.
void open_in_browser(Shell& shell, const std::string& url);

// The navigation handler of `app`: decides, runs the action, and says whether the page follows.
bool navigate_app(Shell& shell, const std::string& url);

// A second launch: its only `tovisk` argument is a new link; the window comes forward; every
// argument carrying a claim token is claimed.
void handle_second_instance(Shell& shell, const std::vector<std::string>& argv);

// The links this process was started with: only their claim tokens count.
void handle_start_links(Shell& shell, const std::vector<std::string>& argv);

}  // namespace tovisk::app
