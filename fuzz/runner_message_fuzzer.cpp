// libFuzzer target for the runner channel's dispatcher: every text the service sends goes through
// handle_message, which reads the request envelope and picks the operation.
//
// The first input byte says whether the engine's input queue takes lines; the rest is one text
// frame. Every operation slot is filled with a stand-in that only counts, so each dispatch path
// runs without side effects; /tmp stands as the folder the user picked. The checks: a reply,
// when there is one, is a compact result object with its keys in ascending order, carries the
// request's requestId, and has either a payload or one of the protocol's error texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "runner/client/dispatch.h"
#include "runner/client/messages.h"

namespace {

using nlohmann::json;
using namespace tovisk::runner;

void require(bool condition) {
  if (!condition) std::abort();
}

const std::set<std::string> kErrors = {
    "That request was ignored.", "Pick a folder first.", "That folder isn't available.",
    "That action isn't available.", "workspace said no"};

RunnerOperations stand_ins(bool input_taken) {
  RunnerOperations ops;
  ops.installed_version = [](const std::filesystem::path&) {
    return std::optional<std::string>("1.0.0");
  };
  ops.install_engineer = [](InstallJob job) { require(job.progress_id == "install"); };
  ops.start_engine = [](EngineStartJob) {};
  ops.write_engine_line = [input_taken](std::string_view, std::string_view) {
    return input_taken;
  };
  ops.stop_engines = [](std::string_view) {};
  ops.git_save = [](const std::filesystem::path&) -> WorkspaceResult {
    return json{{"saved", true}, {"sha", "abc"}};
  };
  ops.git_head = [](const std::filesystem::path&) -> WorkspaceResult {
    return std::unexpected(std::string("workspace said no"));
  };
  ops.preflight = [](const std::filesystem::path&) -> WorkspaceResult {
    return json{{"missing", json::array()}};
  };
  ops.start_process = [](const std::filesystem::path&, std::string_view) -> WorkspaceResult {
    return json{{"port", 5173}};
  };
  ops.upload_artifacts = [](const std::filesystem::path&, std::string_view) -> WorkspaceResult {
    return json{{"uploaded", true}};
  };
  return ops;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  RunnerState state;
  const RunnerOperations ops = stand_ins((data[0] & 1) == 0);
  // The seeds name /tmp, inside the one folder picked here, and /, outside it.
  static const PickedFolders* const picked = [] {
    auto* folders = new PickedFolders(std::filesystem::path());
    folders->remember("/tmp");
    return folders;
  }();
  const DispatchContext context{.state = state,
                                .operations = ops,
                                .outbox = Outbox(),
                                .app_dir = "/nonexistent-app-dir",
                                .token = "tok",
                                .start_worker = [](std::function<void()> work) { work(); },
                                .picked_folders = picked};
  const auto reply = handle_message(text, context);
  if (!reply) return 0;

  const json parsed = json::parse(*reply, nullptr, false);
  require(parsed.is_object());
  require(parsed.dump() == *reply);  // compact, keys in ascending order
  require(parsed.value("type", "") == "result");
  require(parsed.contains("ok") && parsed["ok"].is_boolean());
  if (parsed["ok"].get<bool>()) {
    require(parsed.contains("payload") && !parsed.contains("error"));
  } else {
    require(parsed.contains("error") && !parsed.contains("payload"));
    require(kErrors.contains(parsed["error"].get<std::string>()));
  }
  // The requestId as received; an absent one, or one of another type, reads as empty.
  const json message = json::parse(text, nullptr, false);
  if (parsed.contains("requestId")) {
    require(message.is_object());
    const auto id = message.find("requestId");
    const std::string expected_id =
        id != message.end() && id->is_string() ? id->get<std::string>() : std::string();
    require(parsed["requestId"] == expected_id);
  } else {
    require(parsed["error"] == "That request was ignored.");
  }
  return 0;
}
