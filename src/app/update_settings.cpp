#include "app/update_settings.h"

#include <cstdlib>
#include <string_view>

#include "util/config.h"

namespace tovisk::app {

UpdateSettings update_settings() {
  UpdateSettings settings;
#if defined(TOVISK_TEST_UPDATE_ORIGIN_VARIABLE)
  // Test builds only: the stand-in service listens on a port chosen at run time.
  const char* origin = std::getenv(TOVISK_TEST_UPDATE_ORIGIN_VARIABLE);
  settings.origin = origin != nullptr ? origin : "";
#else
  settings.origin = config::service_origin();
#endif
  constexpr std::string_view key = TOVISK_UPDATE_PUBLIC_KEY;
  if (!key.empty()) settings.public_key = std::string(key);
  return settings;
}

}  // namespace tovisk::app
