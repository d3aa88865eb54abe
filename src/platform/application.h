// The process's application object: the event loop and the window facility it serves.
#pragma once

#include <functional>
#include <memory>

#include "platform/desktop.h"

namespace tovisk::platform {

class Application {
 public:
  virtual ~Application() = default;
  virtual Desktop& desktop() = 0;
  // Runs the event loop. `on_start` runs once on the main thread before the loop handles any
  // other event. Returns the exit code given to Desktop::quit.
  virtual int run(int argc, char** argv, std::function<void()> on_start) = 0;
};

// The application of this platform (GTK on Linux). Ends the process with a message on standard
// error when no display can be opened.
std::unique_ptr<Application> create_application();

}  // namespace tovisk::platform
