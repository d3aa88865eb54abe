// flood_runner: the runner link and the engine sessions as the shell runs them, without the
// window, for a service written by someone else to drive from outside (bench/engine/flood.py).
//
//   flood_runner API_BASE AGENT_PROGRAM
//
// It enrolls with the token "bench" in a fresh application data folder, in which AGENT_PROGRAM
// stands installed as the engineer's adapter, connects to API_BASE's runner channel and then
// does what the service asks. SIGUSR1 is a re-enrollment: the connection generation moves on, as
// runner_enroll does. It runs until it is killed.
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "runner/client/runner_link.h"
#include "runner/client/token_file.h"
#include "runner/engine/engine_sessions.h"
#include "runner/install/engineer_platform.h"

namespace {

namespace fs = std::filesystem;
using namespace tovisk::runner;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: flood_runner API_BASE AGENT_PROGRAM\n");
    return 2;
  }
  const std::string api_base = argv[1];
  const fs::path agent = fs::absolute(argv[2]);

  // Every thread started from here on leaves SIGUSR1 to the waiting thread below.
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);

  std::string pattern = (fs::temp_directory_path() / "tovisk-flood-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path app_dir = pattern;
  const fs::path version = app_dir / "engine" / "1.0.0";
  fs::create_directories(version);
  fs::copy_file(agent, version / tovisk::runner::install::kEngineer.adapter_program);
  fs::permissions(version / tovisk::runner::install::kEngineer.adapter_program,
                  fs::perms::owner_all);
  if (!write_runner_token(app_dir, "bench")) return 1;

  RunnerFacilities facilities;
  facilities.app_data_dir = [app_dir] { return std::optional<fs::path>(app_dir); };
  facilities.api_base = [api_base] { return api_base; };
  facilities.channel_url = [](std::string_view base,
                              std::string_view token) -> std::optional<std::string> {
    if (!base.starts_with("http://")) return std::nullopt;
    return "ws://" + std::string(base.substr(7)) + "/runner/ws?token=" + std::string(token);
  };
  // flood.py makes its projects in the temporary folder: that stands as the folder the user
  // picked.
  auto picked = std::make_shared<PickedFolders>(fs::path());
  picked->remember(fs::temp_directory_path());
  facilities.picked_folders = std::move(picked);
  RunnerLink link(std::move(facilities));
  auto sessions = std::make_unique<engine::EngineSessions>(
      link.state(), [version](const EngineStartJob&) {
        return std::expected<fs::path, std::string>(version);
      });
  RunnerOperations& ops = link.operations();
  ops.start_engine = [&sessions](EngineStartJob job) { sessions->start_engine(std::move(job)); };
  ops.write_engine_line = [&sessions](std::string_view id, std::string_view line) {
    return sessions->write_engine_line(id, line);
  };
  ops.stop_engines = [&sessions](std::string_view id) { sessions->stop_engines(id); };
  ops.installed_version = [](const fs::path&) { return std::optional<std::string>("1.0.0"); };
  link.start_if_enrolled();

  for (;;) {
    int signal = 0;
    if (sigwait(&usr1, &signal) == 0 && signal == SIGUSR1) {
      link.ensure_runner();
    }
  }
}
