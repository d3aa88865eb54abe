#include "runner/client/dispatch.h"

#include <utility>

#include "runner/client/messages.h"

namespace tovisk::runner {
namespace {

using nlohmann::json;

// The folder `cwd` names, resolved, when the user picked it or a folder it lies in. Operations are
// given the resolved folder rather than the name the service sent, so no link in that name is
// followed a second time.
std::optional<std::filesystem::path> available_folder(std::string_view cwd,
                                                      const DispatchContext& context) {
  if (cwd.empty() || context.picked_folders == nullptr) {
    return std::nullopt;
  }
  return context.picked_folders->confine(std::filesystem::path(cwd));
}

// What an engine operation did. Not handled: the name is not an engine operation or its slot is
// empty, and the message goes on to be answered as an unknown operation.
struct EngineOutcome {
  bool handled = false;
  std::optional<std::string> reply;
};

EngineOutcome no_reply() { return {.handled = true, .reply = std::nullopt}; }

EngineOutcome replied(std::string reply) { return {.handled = true, .reply = std::move(reply)}; }

// The engine operations. They need no requestId.
EngineOutcome engine_operation(const RequestEnvelope& request, const DispatchContext& context) {
  const RunnerOperations& ops = context.operations;
  const std::string& op = request.op;

  if (op == "engine_status" && ops.installed_version) {
    const auto version = ops.installed_version(context.app_dir);
    json payload = {{"installed", version.has_value()},
                    {"version", version ? json(*version) : json(nullptr)}};
    return replied(result_ok(request.request_id, payload));
  }

  if (op == "engine_install" && ops.install_engineer) {
    InstallJob job{.outbox = context.outbox,
                   .app_dir = context.app_dir,
                   .token = context.token,
                   .progress_id = "install",
                   .request_id = request.request_id};
    context.start_worker([install = ops.install_engineer, job = std::move(job)]() mutable {
      install(std::move(job));
    });
    return no_reply();
  }

  if (op == "engine_start" && ops.start_engine) {
    // Refused before the worker starts, and so before any engineer install, with the result the
    // start itself gives for a missing folder.
    const auto folder = available_folder(request.arg("cwd"), context);
    if (!folder) {
      return replied(result_error(request.request_id, kFolderUnavailable));
    }
    std::string mode = "agent";
    if (request.args.is_object()) {
      const auto it = request.args.find("mode");
      if (it != request.args.end() && it->is_string()) {
        mode = it->get<std::string>();
      }
    }
    EngineStartJob job{.outbox = context.outbox,
                       .app_dir = context.app_dir,
                       .token = context.token,
                       .engine_id = request.arg("engineId"),
                       .cwd = folder->string(),
                       .mode = std::move(mode),
                       .model = request.arg("model"),
                       .request_id = request.request_id};
    context.start_worker(
        [start = ops.start_engine, job = std::move(job)]() mutable { start(std::move(job)); });
    return no_reply();
  }

  if (op == "engine_in" && ops.write_engine_line) {
    if (ops.write_engine_line(request.arg("engineId"), request.arg("line"))) {
      return no_reply();
    }
    // The engine has not read what it was sent before: the line is refused rather than held
    // without limit, and the service is told so it can send it again later.
    if (request.request_id.empty()) {
      return replied(std::string(kIgnoredRequestText));
    }
    return replied(result_error(request.request_id, kRequestIgnored));
  }

  if (op == "engine_stop" && ops.stop_engines) {
    ops.stop_engines(request.arg("engineId"));
    if (request.request_id.empty()) {
      return no_reply();
    }
    return replied(result_ok(request.request_id, json::object()));
  }

  return {};
}

// The workspace operation named `op`, or nothing when there is none by that name or its slot is
// empty.
std::optional<WorkspaceResult> workspace_operation(const RequestEnvelope& request,
                                                   const std::filesystem::path& folder,
                                                   const RunnerOperations& ops) {
  const std::string& op = request.op;
  if (op == "git_save" && ops.git_save) {
    return ops.git_save(folder);
  }
  if (op == "git_head" && ops.git_head) {
    return ops.git_head(folder);
  }
  if (op == "preflight" && ops.preflight) {
    return ops.preflight(folder);
  }
  if (op == "startProcess" && ops.start_process) {
    return ops.start_process(folder, request.arg("command"));
  }
  if (op == "uploadArtifacts" && ops.upload_artifacts) {
    return ops.upload_artifacts(folder, request.arg("uploadUrl"));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> handle_message(std::string_view text, const DispatchContext& context) {
  const json message = json::parse(text, nullptr, false);
  if (message.is_discarded()) {
    return std::string(kIgnoredRequestText);
  }
  const RequestEnvelope request = read_envelope(message);

  if (EngineOutcome engine = engine_operation(request, context); engine.handled) {
    return std::move(engine.reply);
  }

  // Everything else is answered only when it carries a requestId.
  const std::string& id = request.request_id;
  if (id.empty()) {
    return std::nullopt;
  }
  if (request.op == "stop") {
    context.state.stops.request();
    if (context.operations.stop_engines) {
      context.operations.stop_engines("");
    }
    return result_ok(id, json::object());
  }
  if (request.cwd.empty()) {
    return result_error(id, kPickFolderFirst);
  }
  // A folder the user did not pick is answered as one that does not exist.
  const auto folder = available_folder(request.cwd, context);
  if (!folder) {
    return result_error(id, kFolderUnavailable);
  }
  auto result = workspace_operation(request, *folder, context.operations);
  if (!result) {
    return result_error(id, kActionUnavailable);
  }
  if (!*result) {
    return result_error(id, result->error());
  }
  return result_ok(id, **result);
}

}  // namespace tovisk::runner
