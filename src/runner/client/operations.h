// What the runner channel dispatches to: the engineer installer, the engine sessions and the
// project workspace. Each is a slot the start-up sequence fills; an operation whose slot is empty
// is answered exactly as an operation the runner does not know.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "runner/client/outgoing_queue.h"

namespace tovisk::runner {

// A workspace operation's answer: the result payload, or the user-facing error text.
using WorkspaceResult = std::expected<nlohmann::json, std::string>;

// What an engineer install worker is given. It posts its progress and its result itself.
struct InstallJob {
  Outbox outbox;
  std::filesystem::path app_dir;
  std::string token;  // the runner token of the connection; never logged
  std::string progress_id;
  std::string request_id;
};

// What an engine start worker is given. It posts its progress and its result itself.
struct EngineStartJob {
  Outbox outbox;
  std::filesystem::path app_dir;
  std::string token;  // the runner token of the connection; never logged
  std::string engine_id;
  std::string cwd;
  std::string mode;
  std::string model;
  std::string request_id;
};

struct RunnerOperations {
  // engine_status: the installed engineer's version folder name, or nothing.
  std::function<std::optional<std::string>(const std::filesystem::path& app_dir)> installed_version;
  // engine_install and engine_start: run on a worker thread of their own, one per request.
  std::function<void(InstallJob)> install_engineer;
  std::function<void(EngineStartJob)> start_engine;
  // engine_in: a line for the engine with that id; nothing happens when there is none. False
  // when the engine's input queue is full and the line was not taken.
  std::function<bool(std::string_view engine_id, std::string_view line)> write_engine_line;
  // engine_stop and stop (and the runner_stop command): an empty id stops every engine.
  std::function<void(std::string_view engine_id)> stop_engines;
  // The workspace operations, given the project folder. They run on the runner thread.
  std::function<WorkspaceResult(const std::filesystem::path& cwd)> git_save;
  std::function<WorkspaceResult(const std::filesystem::path& cwd)> git_head;
  std::function<WorkspaceResult(const std::filesystem::path& cwd)> preflight;
  std::function<WorkspaceResult(const std::filesystem::path& cwd, std::string_view command)>
      start_process;
  std::function<WorkspaceResult(const std::filesystem::path& cwd, std::string_view upload_url)>
      upload_artifacts;
};

}  // namespace tovisk::runner
