/*
 * Ties the shared runner state to its facilities: the constructor gives the state its project
 * lookup. ensure_runner, reached from start_if_enrolled and enroll, bumps the connection
 * generation and starts the runner thread once. The free functions only forward to the link for
 * the command table.
 */
#include "runner/client/runner_link.h"

#include <system_error>
#include <utility>

#include "runner/client/channel.h"
#include "runner/client/token_file.h"
#include "util/private_file.h"
#include "util/text.h"

namespace tovisk::runner {

RunnerLink::RunnerLink(RunnerFacilities facilities)
    : facilities_(with_defaults(std::move(facilities))) {
  if (auto picked = facilities_.picked_folders) {
    // Without picked folders, project_of stays empty, and project_for then treats a folder as its
    // own project.
    state_.project_of = [picked](const std::filesystem::path& folder) {
      return picked->project_of(folder);
    };
  }
}

void RunnerLink::ensure_runner() {
  // The bump comes before the started check, so a call made while the thread is running still
  // makes it reconnect.
  state_.generation.fetch_add(1);
  if (state_.started.exchange(true)) {
    return;
  }
  try {
    facilities_.start_runner_thread(
        [this](std::stop_token stop) { run_runner(state_, facilities_, std::move(stop)); });
  } catch (const std::system_error&) {
    // No thread could be started; the next ensure-the-runner step tries again.
    state_.started.store(false);
  }
}

void RunnerLink::start_if_enrolled() {
  const auto dir = facilities_.app_data_dir ? facilities_.app_data_dir() : std::nullopt;
  if (!dir) {
    return;
  }
  std::error_code ec;
  // Only existence is checked. An error while checking counts as no file, and a token file that
  // reads as blank still starts the runner.
  if (std::filesystem::exists(runner_token_path(*dir), ec)) {
    ensure_runner();
  }
}

std::expected<void, std::string> RunnerLink::enroll(std::string_view token) {
  const auto dir = facilities_.app_data_dir ? facilities_.app_data_dir() : std::nullopt;
  if (!dir) {
    return std::unexpected(std::string(kEnrollFailed));
  }
  const std::string_view trimmed = text::trim(token);
  if (!files::create_private_folders(*dir) || !write_runner_token(*dir, trimmed)) {
    return std::unexpected(std::string(kEnrollFailed));
  }
  ensure_runner();
  return {};
}

bool RunnerLink::build_busy() const { return state_.build_busy(); }

void RunnerLink::stop_builds() {
  // When no command is running, this request stops the next one to start instead.
  state_.stops.request();
  if (facilities_.operations.stop_engines) {
    facilities_.operations.stop_engines("");
  }
  if (facilities_.set_tooltip) {
    facilities_.set_tooltip(kTooltipIdle);
  }
}

std::expected<void, std::string> runner_enroll(RunnerLink& link, std::string_view token) {
  return link.enroll(token);
}

bool runner_status(const RunnerLink& link) { return link.build_busy(); }

void runner_stop(RunnerLink& link) { link.stop_builds(); }

}  // namespace tovisk::runner
