// Where updates come from and who signs them. The executable supplies these, so that the release
// build carries the service origin and the build-time key while a test build of the shell carries
// a test origin and a test key instead.
#pragma once

#include <optional>
#include <string>

namespace tovisk::app {

struct UpdateSettings {
  std::string origin;                     // the manifest is this followed by /desktop/latest.json
  std::optional<std::string> public_key;  // nothing: no package verifies, no update is offered
};

UpdateSettings update_settings();

}  // namespace tovisk::app
