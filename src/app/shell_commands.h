// The bodies of the commands the page invokes through the bridge, registered in the shell's
// command table before the window exists. Each runs on the main thread.
#pragma once

#include "app/shell_state.h"

namespace tovisk::app {

void register_commands(Shell& shell);

}  // namespace tovisk::app
