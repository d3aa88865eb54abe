// Handling one message from the service: which operation runs, with what, and the exact reply.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "runner/client/dispatch.h"
#include "runner/client/messages.h"
#include "runner_fakes.h"

namespace {

using nlohmann::json;
using namespace tovisk::runner;
using tovisk::runner::testing::TempDir;

// Fakes every runner operation. Each slot logs one string naming the call and its arguments, so a
// test compares a single vector for both order and arguments. The lambdas capture this, so the
// RunnerOperations from operations() must not outlive its Recorder; that is why each loop builds
// both in the same scope.
struct Recorder {
  std::vector<std::string> calls;
  std::vector<InstallJob> installs;
  std::vector<EngineStartJob> starts;
  // Returned by installed_version when it is called; nullopt reports that no engine is installed.
  std::optional<std::string> version;
  bool input_taken = true;  // what the engine's input queue answers

  RunnerOperations operations() {
    RunnerOperations ops;
    ops.installed_version = [this](const std::filesystem::path& dir) {
      calls.push_back("installed_version:" + dir.string());
      return version;
    };
    ops.install_engineer = [this](InstallJob job) {
      calls.push_back("install");
      installs.push_back(std::move(job));
    };
    ops.start_engine = [this](EngineStartJob job) {
      calls.push_back("start");
      starts.push_back(std::move(job));
    };
    ops.write_engine_line = [this](std::string_view id, std::string_view line) {
      calls.push_back("write:" + std::string(id) + ":" + std::string(line));
      return input_taken;
    };
    ops.stop_engines = [this](std::string_view id) {
      calls.push_back("stop_engines:" + std::string(id));
    };
    // The payloads are fixed, so the table can check that they reach the reply unchanged under
    // payload.
    ops.git_save = [this](const std::filesystem::path& cwd) -> WorkspaceResult {
      calls.push_back("git_save:" + cwd.string());
      return json{{"saved", true}, {"sha", "abc"}};
    };
    ops.git_head = [this](const std::filesystem::path& cwd) -> WorkspaceResult {
      calls.push_back("git_head:" + cwd.string());
      return json{{"sha", nullptr}};
    };
    // preflight always fails, so the table can check that a workspace operation's error text
    // reaches the reply unchanged.
    ops.preflight = [this](const std::filesystem::path& cwd) -> WorkspaceResult {
      calls.push_back("preflight:" + cwd.string());
      return std::unexpected("Install git first.");
    };
    ops.start_process = [this](const std::filesystem::path& cwd,
                               std::string_view command) -> WorkspaceResult {
      calls.push_back("startProcess:" + cwd.string() + ":" + std::string(command));
      return json{{"port", 5173}};
    };
    ops.upload_artifacts = [this](const std::filesystem::path& cwd,
                                  std::string_view url) -> WorkspaceResult {
      calls.push_back("uploadArtifacts:" + cwd.string() + ":" + std::string(url));
      return json{{"uploaded", true}};
    };
    return ops;
  }
};

class RunnerDispatch : public ::testing::Test {
 protected:
  // Builds a fresh context for each message around the fixture's shared state and picked folders.
  // start_worker runs the work inline on the calling thread and counts it. So by the time handle
  // returns, any job handed to a worker has already reached the Recorder, and workers tells how
  // many went to one.
  std::optional<std::string> handle(const std::string& text, const RunnerOperations& ops) {
    const DispatchContext context{.state = state,
                                  .operations = ops,
                                  .outbox = Outbox(),
                                  .app_dir = "/app-data",
                                  .token = "tok",
                                  .start_worker = [this](std::function<void()> work) {
                                    ++workers;
                                    work();
                                  },
                                  .picked_folders = &picked};
    return handle_message(text, context);
  }
  // Replaces every $DIR with the project's canonical path. It is applied alike to the request
  // text, the expected reply and the expected calls, so all three name the same folder.
  std::string with_folder(const std::string& text) {
    std::string out = text;
    const std::string mark = "$DIR";
    for (auto at = out.find(mark); at != std::string::npos; at = out.find(mark)) {
      out.replace(at, mark.size(), project.string());
    }
    return out;
  }

  TempDir folder;
  // The folder the user picked, as the file system resolves it: the operations are given that.
  const std::filesystem::path project = std::filesystem::canonical(folder.path());
  // Built from an empty file path and given the project when the fixture is constructed. Tests
  // that need the pick assert remembered, since a failed pick would otherwise show up only as
  // wrong folder replies.
  PickedFolders picked{std::filesystem::path()};
  bool remembered = picked.remember(project);
  RunnerState state;
  Recorder recorder;
  int workers = 0;
};

// One table row: the message text, the exact reply or nullopt for none, and the calls expected in
// order.
struct Case {
  const char* text;
  std::optional<std::string> reply;  // with $DIR for the existing folder
  std::vector<std::string> calls;
};

// The table shows the order of checks. Text that fails to parse gets an ignored reply with no
// requestId. Parsed JSON that is not an object, or lacks a non-empty string requestId, gets no
// reply unless the op is an engine one. Next comes the folder: no string cwd answers 'Pick a
// folder first.' even for an unknown op, and a cwd outside the pick answers 'That folder isn't
// available.'. Only then is the op name matched, exactly and case-sensitively. Replies are compact
// JSON with keys in sorted order, as nlohmann::json keeps them.
TEST_F(RunnerDispatch, RepliesToEveryRequestAsTheProtocolSays) {
  ASSERT_TRUE(remembered);
  // Engine rows show that engine_status answers even without a requestId, using an empty one.
  // engine_in, engine_install and engine_start reply nothing when they go ahead. Missing args
  // become empty strings, and a non-string command is passed as empty. engine_start checks the cwd
  // inside args, not the envelope's.
  const Case cases[] = {
      {"not json", R"({"error":"That request was ignored.","ok":false,"type":"result"})", {}},
      {"", R"({"error":"That request was ignored.","ok":false,"type":"result"})", {}},
      {R"({"requestId":"r1","op":"git_head")",
       R"({"error":"That request was ignored.","ok":false,"type":"result"})",
       {}},
      // JSON that is not an object, or carries no requestId, is ignored.
      {"5", std::nullopt, {}},
      {"[1,2]", std::nullopt, {}},
      {R"("stop")", std::nullopt, {}},
      {"null", std::nullopt, {}},
      {R"({"op":"git_head","cwd":"$DIR"})", std::nullopt, {}},
      {R"({"op":"stop"})", std::nullopt, {}},
      {R"({"requestId":"","op":"stop"})", std::nullopt, {}},
      {R"({"requestId":5,"op":"frobnicate"})", std::nullopt, {}},
      // Unknown operations, missing or unusable folders.
      {R"({"requestId":"r1","op":"frobnicate"})",
       R"({"error":"Pick a folder first.","ok":false,"requestId":"r1","type":"result"})",
       {}},
      {R"({"requestId":"r1"})",
       R"({"error":"Pick a folder first.","ok":false,"requestId":"r1","type":"result"})",
       {}},
      {R"({"requestId":"r1","op":"frobnicate","cwd":"$DIR"})",
       R"({"error":"That action isn't available.","ok":false,"requestId":"r1","type":"result"})",
       {}},
      {R"({"requestId":"r1","op":"GIT_HEAD","cwd":"$DIR"})",
       R"({"error":"That action isn't available.","ok":false,"requestId":"r1","type":"result"})",
       {}},
      {R"({"requestId":"r1","op":"git_head ","cwd":"$DIR"})",
       R"({"error":"That action isn't available.","ok":false,"requestId":"r1","type":"result"})",
       {}},
      {R"({"requestId":"r1","op":"frobnicate","cwd":"$DIR/missing"})",
       R"({"error":"That folder isn't available.","ok":false,"requestId":"r1","type":"result"})",
       {}},
      {R"({"requestId":"r1","op":"git_head","cwd":"$DIR/missing"})",
       R"({"error":"That folder isn't available.","ok":false,"requestId":"r1","type":"result"})",
       {}},
      {R"({"requestId":"r1","op":"git_head","cwd":5})",
       R"({"error":"Pick a folder first.","ok":false,"requestId":"r1","type":"result"})",
       {}},
      // Workspace operations get the folder and their argument.
      {R"({"requestId":"g","op":"git_head","cwd":"$DIR"})",
       R"({"ok":true,"payload":{"sha":null},"requestId":"g","type":"result"})",
       {"git_head:$DIR"}},
      {R"({"requestId":"g","op":"git_save","cwd":"$DIR","args":{"message":"x"}})",
       R"({"ok":true,"payload":{"saved":true,"sha":"abc"},"requestId":"g","type":"result"})",
       {"git_save:$DIR"}},
      {R"({"requestId":"p","op":"preflight","cwd":"$DIR"})",
       R"({"error":"Install git first.","ok":false,"requestId":"p","type":"result"})",
       {"preflight:$DIR"}},
      {R"({"requestId":"s","op":"startProcess","cwd":"$DIR","args":{"command":"pnpm dev"}})",
       R"({"ok":true,"payload":{"port":5173},"requestId":"s","type":"result"})",
       {"startProcess:$DIR:pnpm dev"}},
      {R"({"requestId":"s","op":"startProcess","cwd":"$DIR","args":{"command":7}})",
       R"({"ok":true,"payload":{"port":5173},"requestId":"s","type":"result"})",
       {"startProcess:$DIR:"}},
      {R"({"requestId":"u","op":"uploadArtifacts","cwd":"$DIR","args":{"uploadUrl":"https://u.test/x"}})",
       R"({"ok":true,"payload":{"uploaded":true},"requestId":"u","type":"result"})",
       {"uploadArtifacts:$DIR:https://u.test/x"}},
      // stop needs a requestId but no folder.
      {R"({"requestId":"st","op":"stop"})",
       R"({"ok":true,"payload":{},"requestId":"st","type":"result"})",
       {"stop_engines:"}},
      // Engine operations need no requestId.
      {R"({"op":"engine_status"})",
       R"({"ok":true,"payload":{"installed":false,"version":null},"requestId":"","type":"result"})",
       {"installed_version:/app-data"}},
      {R"({"requestId":"e","op":"engine_status"})",
       R"({"ok":true,"payload":{"installed":false,"version":null},"requestId":"e","type":"result"})",
       {"installed_version:/app-data"}},
      {R"({"op":"engine_in","args":{"engineId":"e1","line":"hi"}})", std::nullopt, {"write:e1:hi"}},
      {R"({"requestId":"x","op":"engine_in","args":{"engineId":"e1","line":"hi"}})",
       std::nullopt,
       {"write:e1:hi"}},
      {R"({"op":"engine_in"})", std::nullopt, {"write::"}},
      {R"({"op":"engine_stop"})", std::nullopt, {"stop_engines:"}},
      {R"({"op":"engine_stop","args":{"engineId":"e2"}})", std::nullopt, {"stop_engines:e2"}},
      {R"({"requestId":"k","op":"engine_stop"})",
       R"({"ok":true,"payload":{},"requestId":"k","type":"result"})",
       {"stop_engines:"}},
      {R"({"op":"engine_install"})", std::nullopt, {"install"}},
      {R"({"op":"engine_start","args":{"cwd":"$DIR"}})", std::nullopt, {"start"}},
      // engine_start is refused before it starts when its folder is missing or not picked.
      {R"({"op":"engine_start"})",
       R"({"error":"That folder isn't available.","ok":false,"requestId":"","type":"result"})",
       {}},
      {R"({"requestId":"e","op":"engine_start","args":{"cwd":"$DIR/missing"}})",
       R"({"error":"That folder isn't available.","ok":false,"requestId":"e","type":"result"})",
       {}},
      {R"({"requestId":"e","op":"engine_start","cwd":"$DIR","args":{"cwd":"/"}})",
       R"({"error":"That folder isn't available.","ok":false,"requestId":"e","type":"result"})",
       {}},
  };
  // Each case gets its own Recorder and operations. $DIR is filled into the text, the expected
  // reply and each expected call before comparing.
  for (const auto& c : cases) {
    Recorder recorder;
    const RunnerOperations ops = recorder.operations();
    const auto reply = handle(with_folder(c.text), ops);
    if (c.reply) {
      EXPECT_EQ(reply, with_folder(*c.reply)) << c.text;
    } else {
      EXPECT_EQ(reply, std::nullopt) << c.text;
    }
    std::vector<std::string> expected;
    for (const auto& call : c.calls) expected.push_back(with_folder(call));
    EXPECT_EQ(recorder.calls, expected) << c.text;
  }
}

// With no slots filled, every op, engine ones included, falls through the same checks as an
// unknown op: silence without a requestId, then the folder checks, then 'That action isn't
// available.'. workers stays 0, so nothing is handed to a worker.
TEST_F(RunnerDispatch, AnOperationWithoutItsSlotIsAnsweredAsAnUnknownOne) {
  const RunnerOperations none;
  for (const char* op :
       {"engine_status", "engine_install", "engine_start", "engine_in", "engine_stop", "git_save",
        "git_head", "preflight", "startProcess", "uploadArtifacts", "frobnicate"}) {
    const std::string name = op;
    EXPECT_EQ(handle(R"({"op":")" + name + R"("})", none), std::nullopt) << op;
    EXPECT_EQ(handle(R"({"requestId":"a","op":")" + name + R"("})", none),
              R"({"error":"Pick a folder first.","ok":false,"requestId":"a","type":"result"})")
        << op;
    EXPECT_EQ(
        handle(with_folder(R"({"requestId":"a","cwd":"$DIR/nope","op":")" + name + R"("})"), none),
        R"({"error":"That folder isn't available.","ok":false,"requestId":"a","type":"result"})")
        << op;
    EXPECT_EQ(
        handle(with_folder(R"({"requestId":"a","cwd":"$DIR","op":")" + name + R"("})"), none),
        R"({"error":"That action isn't available.","ok":false,"requestId":"a","type":"result"})")
        << op;
  }
  EXPECT_EQ(workers, 0);
}

// stop marks state.stops pending and replies ok even with no stop_engines slot, so the request is
// recorded in the runner state and not only through the operations.
TEST_F(RunnerDispatch, StopSetsTheStopRequestEvenWithoutEngines) {
  const RunnerOperations none;
  EXPECT_EQ(handle(R"({"requestId":"s","op":"stop"})", none),
            R"({"ok":true,"payload":{},"requestId":"s","type":"result"})");
  EXPECT_TRUE(state.stops.pending());
}

// The requestId check runs before stop takes effect: no reply, no pending stop and no call to
// stop_engines.
TEST_F(RunnerDispatch, StopWithoutRequestIdStopsNothing) {
  const RunnerOperations ops = recorder.operations();
  EXPECT_EQ(handle(R"({"op":"stop"})", ops), std::nullopt);
  EXPECT_FALSE(state.stops.pending());
  EXPECT_TRUE(recorder.calls.empty());
}

// When a version is present, installed is true and the version string is passed through unchanged.
TEST_F(RunnerDispatch, EngineStatusReportsTheInstalledVersion) {
  recorder.version = "0.46.0";
  const RunnerOperations ops = recorder.operations();
  EXPECT_EQ(
      handle(R"({"requestId":"e","op":"engine_status"})", ops),
      R"({"ok":true,"payload":{"installed":true,"version":"0.46.0"},"requestId":"e","type":"result"})");
}

// engine_install goes to a worker, ignores the envelope's cwd and replies nothing at once. Its job
// carries the context's app_dir and token, the fixed progress id install, and the request id.
TEST_F(RunnerDispatch, InstallRunsOnAWorkerWithTheConnectionsFacts) {
  const RunnerOperations ops = recorder.operations();
  EXPECT_EQ(handle(R"({"requestId":"i1","op":"engine_install","cwd":"ignored"})", ops),
            std::nullopt);
  EXPECT_EQ(workers, 1);
  ASSERT_EQ(recorder.installs.size(), 1u);
  EXPECT_EQ(recorder.installs[0].app_dir, "/app-data");
  EXPECT_EQ(recorder.installs[0].token, "tok");
  EXPECT_EQ(recorder.installs[0].progress_id, "install");
  EXPECT_EQ(recorder.installs[0].request_id, "i1");
}

// mode defaults to agent when absent, null or not a string, while an empty string is kept as
// given. The envelope's cwd points elsewhere on purpose, so a job folder that matches the project
// proves the args were read.
TEST_F(RunnerDispatch, EngineStartReadsItsArgumentsAndDefaultsTheMode) {
  const struct {
    const char* args;
    const char* mode;
  } cases[] = {
      {R"({"engineId":"e1","cwd":"$DIR","mode":"ask","model":"gpt"})", "ask"},
      {R"({"engineId":"e1","cwd":"$DIR","mode":"","model":"gpt"})", ""},
      {R"({"engineId":"e1","cwd":"$DIR","model":"gpt"})", "agent"},
      {R"({"engineId":"e1","cwd":"$DIR","mode":3,"model":"gpt"})", "agent"},
      {R"({"engineId":"e1","cwd":"$DIR","mode":null,"model":"gpt"})", "agent"},
  };
  ASSERT_TRUE(remembered);
  for (const auto& c : cases) {
    Recorder recorder;
    const RunnerOperations ops = recorder.operations();
    const std::string text = with_folder(
        std::string(R"({"requestId":"s1","op":"engine_start","cwd":"/other","args":)") + c.args +
        "}");
    EXPECT_EQ(handle(text, ops), std::nullopt) << c.args;
    ASSERT_EQ(recorder.starts.size(), 1u) << c.args;
    const EngineStartJob& job = recorder.starts[0];
    EXPECT_EQ(job.mode, c.mode) << c.args;
    EXPECT_EQ(job.engine_id, "e1");
    EXPECT_EQ(job.cwd, project);  // from args, not the envelope
    EXPECT_EQ(job.model, "gpt");
    EXPECT_EQ(job.request_id, "s1");
    EXPECT_EQ(job.token, "tok");
    EXPECT_EQ(job.app_dir, "/app-data");
  }
  // Without engineId or requestId the job still starts, with both empty and the mode defaulted.
  Recorder bare;
  const RunnerOperations ops = bare.operations();
  EXPECT_EQ(handle(with_folder(R"({"op":"engine_start","args":{"cwd":"$DIR"}})"), ops),
            std::nullopt);
  ASSERT_EQ(bare.starts.size(), 1u);
  EXPECT_EQ(bare.starts[0].mode, "agent");
  EXPECT_EQ(bare.starts[0].engine_id, "");
  EXPECT_EQ(bare.starts[0].request_id, "");
}

// An engine whose input queue is full refuses the line; the service hears of it instead of the
// line waiting without limit (or the runner thread blocking on the engine's pipe).
TEST_F(RunnerDispatch, ALineRefusedByAFullInputQueueIsAnswered) {
  // When write_engine_line returns false, the reply is 'That request was ignored.', carrying the
  // requestId if the message had one and no requestId key otherwise. The line is written exactly
  // once in every case.
  const struct {
    bool taken;
    const char* text;
    std::optional<std::string> reply;
  } cases[] = {
      {true, R"({"requestId":"i","op":"engine_in","args":{"engineId":"e","line":"x"}})",
       std::nullopt},
      {false, R"({"requestId":"i","op":"engine_in","args":{"engineId":"e","line":"x"}})",
       R"({"error":"That request was ignored.","ok":false,"requestId":"i","type":"result"})"},
      {false, R"({"op":"engine_in","args":{"engineId":"e","line":"x"}})",
       R"({"error":"That request was ignored.","ok":false,"type":"result"})"},
  };
  for (const auto& c : cases) {
    Recorder recorder;
    recorder.input_taken = c.taken;
    const RunnerOperations ops = recorder.operations();
    EXPECT_EQ(handle(c.text, ops), c.reply) << c.text;
    EXPECT_EQ(recorder.calls, std::vector<std::string>{"write:e:x"}) << c.text;
  }
}

// 100,000 nested arrays make valid JSON that is not an object, so the text gets no reply. The same
// depth left unclosed fails to parse and gets the ignored-request text. Both calls must return
// rather than crash.
TEST_F(RunnerDispatch, ADeeplyNestedTextIsHandledWithoutCrashing) {
  const RunnerOperations none;
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  EXPECT_EQ(handle(deep, none), std::nullopt);
  const std::string unbalanced = std::string(100'000, '[');
  EXPECT_EQ(handle(unbalanced, none), std::string(kIgnoredRequestText));
}

}  // namespace
