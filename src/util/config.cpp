/*
 * Version and service host come from build-time macros; the OS word is chosen by the preprocessor.
 */
#include "util/config.h"

namespace tovisk::config {

std::string_view version() { return TOVISK_VERSION; }

std::string service_origin() { return std::string("https://") + TOVISK_SERVICE_HOST; }

std::string_view client_os() {
#if defined(_WIN32)
  return "win";
#else
  return "linux";
#endif
}

}  // namespace tovisk::config
