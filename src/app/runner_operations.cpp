/*
 * Fills the runner link's operations table with lambdas: installs go to the install worker, while
 * engine start, line writes and stops all go through one heap-allocated EngineSessions, and the
 * workspace entries are added last. Every install builds its manifest address from the API base
 * resolved at that moment and the job's own token.
 */
#include "app/runner_operations.h"

#include <utility>

#include "origin/selection.h"
#include "origin/service.h"
#include "runner/engine/engine_sessions.h"
#include "runner/engine/workspace.h"
#include "runner/install/engineer_install.h"

namespace tovisk::app {
namespace {

// The manifest address for the API base of this moment and the connection's token.
std::string manifest_url(std::string_view token) {
  // The base is looked up on each call, never cached, so each job uses the base current when it
  // starts.
  return origin::engineer_manifest_url(origin::resolve_api_base(), token);
}

}  // namespace

void fill_runner_operations(runner::RunnerLink& link) {
  runner::RunnerOperations& ops = link.operations();
  runner::RunnerState& state = link.state();

  ops.installed_version = runner::install::installed_version;
  ops.install_engineer = [](runner::InstallJob job) {
    const std::string url = manifest_url(job.token);
    runner::install::run_install_worker(job, url);
  };

  // Never destroyed: reader threads of running engines refer to it.
  auto* engines = new runner::engine::EngineSessions(
      state, [](const runner::EngineStartJob& job) {
        // Each engine start installs through this callback, using the engine's id as the progress
        // id.
        return runner::install::install_engineer({.app_dir = job.app_dir,
                                                  .manifest_url = manifest_url(job.token),
                                                  .progress_id = job.engine_id,
                                                  .outbox = job.outbox});
      });
  // The lambdas hold the raw pointer, which stays valid because the sessions object is never
  // freed.
  ops.start_engine = [engines](runner::EngineStartJob job) { engines->start_engine(std::move(job)); };
  ops.write_engine_line = [engines](std::string_view id, std::string_view line) {
    return engines->write_engine_line(id, line);
  };
  ops.stop_engines = [engines](std::string_view id) { engines->stop_engines(id); };

  runner::engine::add_workspace_operations(state, ops);
}

}  // namespace tovisk::app
