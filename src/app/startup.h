// The process from entry to exit: the fatal-error hook, the application, the start-up sequence.
#pragma once

namespace tovisk::app {

// Builds and runs the application. Returns the event loop's exit code; fatal errors end the
// process through the fatal-error hook instead.
int run(int argc, char** argv);

}  // namespace tovisk::app
