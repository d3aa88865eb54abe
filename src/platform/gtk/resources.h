// The executable's compiled-in resource bundle (embedded pages, the application's icon).
#pragma once

namespace tovisk::platform::gtk {

// Registers the bundle once; safe to call from any place that reads it.
void ensure_resources();

}  // namespace tovisk::platform::gtk
