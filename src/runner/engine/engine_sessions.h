// Engines: agent processes that work in a project folder on behalf of the service. The runner
// relays whole lines between the service and each process, keeps one registry of the running
// engines (at most one per id and one per folder), keeps the computer awake while any runs, and
// kills an engine's whole process group on request.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/keep_awake.h"
#include "platform/process.h"
#include "runner/client/dispatch.h"
#include "runner/client/operations.h"
#include "runner/client/runner_state.h"

namespace tovisk::runner::engine {

// The user-facing failures of an engine start (besides the installer's own).
// "That folder isn't available.", shared with the workspace operations.
using runner::kFolderUnavailable;
inline constexpr std::string_view kWholeDrive = "Choose a project folder, not the whole drive.";
inline constexpr std::string_view kHomeFolder = "Choose a project folder, not your home folder.";
inline constexpr std::string_view kSessionRunning = "This build session is already running.";
inline constexpr std::string_view kFolderBusy = "Another build is already running in this folder.";
inline constexpr std::string_view kSetupFailed = "Couldn't set up the engineer. Try again.";
inline constexpr std::string_view kCannotRun =
    "This computer can't run builds safely yet. Build in the cloud instead.";

// How many bytes of input may wait for one engine that is slow to read them.
inline constexpr std::size_t kInputQueueRoom = 4 * 1024 * 1024;

// Makes sure the engineer is installed, posting its own engine_setup progress for the job's
// engine id. Yields the installed version folder, or the user-facing error text to reply.
using InstallStep =
    std::function<std::expected<std::filesystem::path, std::string>(const EngineStartJob&)>;

// Receives each non-blank line an engine writes to its standard error. The default writes
// "tovisk engineer: <line>".
using EngineLogger = std::function<void(std::string_view line)>;

// Looks up one variable of the shell's own environment.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// True when the id can name a folder of its own under engine/sessions: 1 to 255 bytes of valid
// UTF-8 without "/" or NUL, and neither "." nor "..".
bool is_plain_engine_id(std::string_view engine_id);

// The engine configuration text: {"features":{"prefer_mxc":true},"model":<model>}.
std::string engine_config_text(std::string_view model);

// The engine's whole environment, in order: the allowed variables of the shell's own environment
// that are set and valid UTF-8, LANG=C.UTF-8, then the engine's own settings.
platform::EnvironmentList engine_environment(const EnvironmentLookup& lookup,
                                             const std::filesystem::path& version_dir,
                                             const std::filesystem::path& engine_home,
                                             std::string_view config, std::string_view mode);

// The process-wide engine registry and the engine operations of the runner channel. Created once
// at start-up and kept for the life of the process: the reader threads refer to it.
class EngineSessions {
 public:
  EngineSessions(RunnerState& state, InstallStep install, EngineLogger log = {},
                 EnvironmentLookup environment = {});
  // The shell keeps it until the process ends. Destroying it (tests do) stops every engine and
  // waits for the reader threads, which refer to it, to finish.
  ~EngineSessions();
  EngineSessions(const EngineSessions&) = delete;
  EngineSessions& operator=(const EngineSessions&) = delete;

  // engine_start: runs on the worker thread the dispatcher started for it and posts exactly one
  // result for job.request_id through job.outbox.
  void start_engine(EngineStartJob job);

  // engine_in: queues the line and a line feed for the engine's standard input, which the
  // engine's own writer thread writes, so an engine that does not read never blocks the caller.
  // Silent when there is no such engine or the write fails; false only when the engine's queue
  // already holds kInputQueueRoom bytes, and the line is then not taken.
  bool write_engine_line(std::string_view engine_id, std::string_view line);

  // engine_stop, stop and runner_stop: kills the process group of the engine with that id (of
  // every engine when the id is empty) and takes it out of the registry.
  void stop_engines(std::string_view engine_id);

  // Takes the engine with that id out of the registry and kills its process.
  void remove_engine(std::string_view engine_id);

  // The ids of the running engines, in start order.
  std::vector<std::string> engine_ids() const;

 private:
  struct Input;
  struct Process;
  struct Engine {
    std::string id;
    std::filesystem::path folder;  // canonical
    std::uint64_t serial = 0;      // tells a restarted engine of the same id from the old one
    std::shared_ptr<Process> process;
    std::shared_ptr<Input> input;
  };

  // Which engine to take out: any with the id, or only the one instance.
  void remove(std::string_view engine_id, std::optional<std::uint64_t> serial);
  // Under the lock: the message of the first engine that clashes with the id or the folder.
  std::optional<std::string_view> clash(std::string_view engine_id,
                                        const std::filesystem::path& folder) const;
  void relay_output(std::string engine_id, std::uint64_t serial, platform::UniqueFd out,
                    Outbox outbox);
  void log_errors(platform::UniqueFd err);
  void write_input(std::shared_ptr<Input> input);
  // Starts a reader thread counted in `readers_`; false when no thread can be started.
  template <typename Work>
  bool start_reader(Work work);

  RunnerState& state_;
  InstallStep install_;
  EngineLogger log_;
  EnvironmentLookup environment_;

  mutable std::mutex mutex_;  // the registry lock: guards everything below
  std::vector<Engine> engines_;
  std::uint64_t next_serial_ = 1;
  std::optional<platform::AwakeHold> awake_;

  // Reader threads still running. Its own lock, never taken together with the registry lock.
  std::mutex readers_mutex_;
  std::condition_variable readers_done_;
  int readers_ = 0;
};

}  // namespace tovisk::runner::engine
