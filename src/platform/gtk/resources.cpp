#include "platform/gtk/resources.h"

#include <mutex>

extern "C" void tovisk_chrome_register_resource(void);

namespace tovisk::platform::gtk {

// Any thread: the application's icon may be read before the window exists, from any thread, so
// the registration is guarded to happen once.
void ensure_resources() {
  static std::once_flag once;
  std::call_once(once, [] { tovisk_chrome_register_resource(); });
}

}  // namespace tovisk::platform::gtk
