// Fills the runner's operations table: the engineer installer, the engine sessions and the
// workspace operations, each reading the API base afresh when it starts.
#pragma once

#include "runner/client/runner_link.h"

namespace tovisk::app {

// Called once during start-up, before the runner can start. What it creates lives until the
// process ends.
void fill_runner_operations(runner::RunnerLink& link);

}  // namespace tovisk::app
