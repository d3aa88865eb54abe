// Logging the GErrors of this layer: one line "tovisk <area>: <what>: <message>". Texts that could
// carry a secret (an address with a token, a page's data) are never passed here.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "platform/gtk/glib_ptr.h"
#include "util/log.h"

namespace tovisk::platform::gtk {

inline void log_error(std::string_view area, std::string_view what, const GErrorHolder& error) {
  log_line(area, std::string(what) + ": " + error.message());
}

// For a call that may fail again and again (a signal sent ten times a second on a bus that went
// away): only its first failure is logged. Any thread.
class LogOnce {
 public:
  void operator()(std::string_view area, std::string_view what, const GErrorHolder& error) {
    if (!logged_.exchange(true)) {
      log_error(area, what, error);
    }
  }

 private:
  std::atomic<bool> logged_{false};
};

}  // namespace tovisk::platform::gtk
