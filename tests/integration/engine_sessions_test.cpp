// Engines as real agent processes (tovisk-fake-agent standing in for the adapter): the start
// checks and their messages, the race for one folder, the line relay, the agent's environment,
// input, stopping, the error log, the build-busy flag and keeping awake; and one engine driven
// over the real runner channel from the stand-in service.
#include "runner/engine/engine_sessions.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/keep_awake.h"
#include "platform/process.h"
#include "runner/client/messages.h"
#include "runner/client/outgoing_queue.h"
#include "runner_stand_in.h"
#include "support/process_probe.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using tovisk::runner::EngineStartJob;
using tovisk::runner::Outbox;
using tovisk::runner::OutgoingQueue;
using tovisk::runner::RunnerState;
using tovisk::testing::TempDir;
using tovisk::testing::wait_process_gone;
using namespace tovisk::runner::engine;

// Waits until `condition` holds; false after the limit.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// True once the process has been reaped: not even a zombie is left.
bool reaped(pid_t pid) {
  return eventually([pid] { return !fs::exists("/proc/" + std::to_string(pid)); });
}

// Everything the engine side posts, parsed, in order.
class Collector {
 public:
  Collector() : queue_(std::make_shared<OutgoingQueue>([this] { changed_.notify_all(); })) {}

  Outbox outbox() const { return Outbox(queue_); }

  // Waits until some message satisfies `match`; returns the first that does, or null.
  template <typename Match>
  json wait(Match match, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    for (;;) {
      for (auto& text : queue_->take_all()) messages_.push_back(json::parse(text));
      for (const json& message : messages_) {
        if (match(message)) return message;
      }
      if (std::chrono::steady_clock::now() > deadline) return nullptr;
      changed_.wait_for(lock, 20ms);
    }
  }

  json result(const std::string& request_id) {
    return wait([&](const json& m) { return m["type"] == "result" && m.value("requestId", "") == request_id; });
  }
  bool exited(const std::string& engine_id, std::chrono::milliseconds limit = 10s) {
    return !wait([&](const json& m) { return m["type"] == "engine_exit" && m.value("engineId", "") == engine_id; },
                 limit)
                .is_null();
  }
  // The first output line of the engine that starts with `prefix`.
  std::string line(const std::string& engine_id, const std::string& prefix) {
    const json found = wait([&](const json& m) {
      return m["type"] == "engine_out" && m.value("engineId", "") == engine_id &&
             m["line"].get<std::string>().starts_with(prefix);
    });
    return found.is_null() ? "<none>" : found["line"].get<std::string>();
  }
  // The first line of the engine that ends with `suffix`, waiting for it; "<none>" after the limit.
  std::string line_ending(const std::string& engine_id, const std::string& suffix) {
    const json found = wait([&](const json& m) {
      return m["type"] == "engine_out" && m.value("engineId", "") == engine_id &&
             m["line"].get<std::string>().ends_with(suffix);
    });
    return found.is_null() ? "<none>" : found["line"].get<std::string>();
  }
  // Every message of the engine so far, as "type:line".
  std::vector<std::string> of(const std::string& engine_id) {
    wait([](const json&) { return false; }, 0ms);
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const json& m : messages_) {
      if (m.value("engineId", "") != engine_id) continue;
      out.push_back(m["type"].get<std::string>() + ":" + m.value("line", ""));
    }
    return out;
  }

 private:
  std::shared_ptr<OutgoingQueue> queue_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<json> messages_;
};

class EngineSessionsTest : public ::testing::Test {
 protected:
  EngineSessionsTest() {
    fs::create_directories(version_dir);
    fs::copy_file(fs::path(TOVISK_BUILD_DIR) / "tovisk-fake-agent", version_dir / "codex-acp");
    fs::create_directories(projects);
    fs::create_directories(home);
    if (const char* path = std::getenv("PATH")) environment["PATH"] = path;
    environment["HOME"] = home.string();
  }

  std::unique_ptr<EngineSessions> make_sessions(RunnerState& runner_state) {
    return std::make_unique<EngineSessions>(
        runner_state,
        [this](const EngineStartJob& job) -> std::expected<fs::path, std::string> {
          ++installs;
          job.outbox.post(tovisk::runner::engine_setup_message(job.engine_id, 100));
          if (!install_error.empty()) return std::unexpected(install_error);
          return version_dir;
        },
        [this](std::string_view line) {
          std::lock_guard lock(log_mutex);
          logged.emplace_back(line);
        },
        [this](const char* name) -> std::optional<std::string> {
          const auto it = environment.find(name);
          if (it == environment.end()) return std::nullopt;
          return it->second;
        });
  }

  // Starts an engine and returns its result message.
  json start(const std::string& id, const fs::path& cwd, std::string mode = "agent",
             std::string model = "") {
    const std::string request_id = "req-" + id + "-" + std::to_string(++requests);
    sessions->start_engine(EngineStartJob{.outbox = messages.outbox(),
                                          .app_dir = app.path(),
                                          .token = "secret",
                                          .engine_id = id,
                                          .cwd = cwd.string(),
                                          .mode = std::move(mode),
                                          .model = std::move(model),
                                          .request_id = request_id});
    return messages.result(request_id);
  }

  static json started(const std::string& request_id) {
    return {{"ok", true}, {"payload", {{"started", true}}}, {"requestId", request_id}, {"type", "result"}};
  }

  fs::path project(const std::string& name) {
    fs::create_directories(projects / name);
    return projects / name;
  }

  // What the engine's processes carry in their environment, and nothing else does.
  std::string engine_mark(const std::string& id) const {
    return "CODEX_HOME=" + (app.path() / "engine" / "sessions" / id).string() + std::string(1, '\0');
  }

  // A pid the engine reports (its own pids are those of its jail's namespace), as this process
  // sees it; -1 when no such process runs.
  pid_t reported_pid(const std::string& id, const std::string& line, std::string_view word) {
    if (!line.starts_with(word)) return -1;
    return tovisk::testing::host_pid(std::stoi(line.substr(word.size())), engine_mark(id));
  }

  pid_t agent_pid(const std::string& id) {
    sessions->write_engine_line(id, "pid");
    return reported_pid(id, messages.line(id, "pid "), "pid ");
  }

  std::vector<std::string> logs() {
    std::lock_guard lock(log_mutex);
    return logged;
  }

  TempDir app;
  TempDir work;
  fs::path version_dir = app.path() / "engine" / "1.0.0";
  fs::path projects = work.path() / "projects";
  fs::path home = work.path() / "home";
  std::map<std::string, std::string> environment;
  std::atomic<int> installs{0};
  std::string install_error;
  std::atomic<int> requests{0};
  std::mutex log_mutex;
  std::vector<std::string> logged;
  Collector messages;
  RunnerState state;
  std::unique_ptr<EngineSessions> sessions = make_sessions(state);
};

TEST_F(EngineSessionsTest, EachStartCheckRefusesWithItsMessageAndLeavesNothingBehind) {
  const fs::path busy = project("busy");
  ASSERT_EQ(start("busy", busy)["ok"], true);
  std::ofstream(projects / "file.txt") << "x";
  fs::create_symlink(busy, projects / "busy-link");
  fs::create_symlink(home, projects / "home-link");

  struct Case {
    std::string cwd;
    std::string id;
    std::string_view message;
  };
  const std::string b = busy.string();
  const std::string h = home.string();
  const std::vector<Case> cases = {
      {(projects / "missing").string(), "n1", kFolderUnavailable},
      {"", "n2", kFolderUnavailable},
      {(projects / "file.txt").string(), "n3", kFolderUnavailable},
      {"/", "n4", kWholeDrive},
      {"/tmp/..", "n5", kWholeDrive},
      {h, "n6", kHomeFolder},
      {h + "/", "n7", kHomeFolder},
      {h + "/../home", "n8", kHomeFolder},
      {(projects / "home-link").string(), "n9", kHomeFolder},
      {b, "n10", kFolderBusy},
      {b + "/", "n11", kFolderBusy},
      {b + "/../busy", "n12", kFolderBusy},
      {b + "/./", "n13", kFolderBusy},
      {(projects / "busy-link").string(), "n14", kFolderBusy},
      {project("other").string(), "busy", kSessionRunning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cwd + " as " + c.id);
    const json reply = start(c.id, c.cwd);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"], c.message);
    if (c.id != "busy") {
      EXPECT_FALSE(fs::exists(app.path() / "engine" / "sessions" / c.id));
    }
  }
  EXPECT_EQ(sessions->engine_ids(), std::vector<std::string>{"busy"});

  // A folder inside a running engine's folder, and one inside the home folder, are projects.
  fs::create_directories(busy / "sub");
  EXPECT_EQ(start("inner", busy / "sub")["ok"], true);
  fs::create_directories(home / "app");
  EXPECT_EQ(start("in-home", home / "app")["ok"], true);
  EXPECT_EQ(sessions->engine_ids(), (std::vector<std::string>{"busy", "inner", "in-home"}));
  EXPECT_TRUE(fs::is_directory(app.path() / "engine" / "sessions" / "inner"));
}

// Regression: the agent's home, where it keeps the user's conversations, and the sessions folder
// above it were made with the process's umask (0755 as a rule), so anyone on the computer could
// read them. The start runs under a umask that takes nothing away.
TEST_F(EngineSessionsTest, TheEngineHomeIsTheOwnersAloneWhateverTheUmask) {
  const fs::path folder = project("private");
  const mode_t old_mask = ::umask(0);
  const json reply = start("private", folder);
  ::umask(old_mask);
  ASSERT_EQ(reply["ok"], true) << reply;
  const fs::path sessions_folder = app.path() / "engine" / "sessions";
  for (const fs::path& made : {sessions_folder, sessions_folder / "private"}) {
    struct stat info {};
    ASSERT_EQ(::lstat(made.c_str(), &info), 0) << made;
    EXPECT_TRUE(S_ISDIR(info.st_mode)) << made;
    EXPECT_EQ(info.st_mode & 07777, 0700u) << made;
  }
}

TEST_F(EngineSessionsTest, UserProfileIsTheHomeFolderBeforeHome) {
  const fs::path profile = project("profile");
  environment["USERPROFILE"] = profile.string();
  EXPECT_EQ(start("p", profile)["error"], kHomeFolder);
  EXPECT_EQ(start("h", home)["ok"], true);
}

TEST_F(EngineSessionsTest, AnIdThatIsNotAPlainNameFailsBeforeTheInstall) {
  const fs::path folder = project("ids");
  for (const std::string& id : std::vector<std::string>{"", ".", "..", "a/b", "../x", "/abs", "a/",
                               std::string(256, 'a')}) {
    SCOPED_TRACE(id);
    const json reply = start(id, folder);
    EXPECT_EQ(reply["error"], kSetupFailed);
  }
  EXPECT_EQ(installs.load(), 0);
  EXPECT_FALSE(fs::exists(app.path() / "engine" / "sessions"));
  for (const std::string& id : std::vector<std::string>{"a", "A-b_c.9", "...", "-", std::string(128, 'z')}) {
    EXPECT_TRUE(is_plain_engine_id(id)) << id;
  }
  // No NUL, and nothing that is not UTF-8 (a cut sequence, a surrogate).
  for (const std::string& id : std::vector<std::string>{std::string("a\0b", 3), "\xff", "x\xc3",
                                                        "\xed\xa0\x80", "\xc0\xaf"}) {
    EXPECT_FALSE(is_plain_engine_id(id)) << id;
  }
}

// Any one safe folder name is an id: spaces, other scripts, punctuation, up to 255 bytes.
TEST_F(EngineSessionsTest, AnyOneFolderNameIsAnId) {
  const std::string longest = std::string(253, 'x') + "\xc3\xa9";
  for (const std::string& id : std::vector<std::string>{"a b", "a\\b", "\xc3\xa9t\xc3\xa9", "chat:42", "x\n",
                               "\xe5\xb7\xa5\xe7\xa8\x8b\xe5\xb8\x88", std::string(129, 'a'), longest}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(is_plain_engine_id(id));
  }
  const json reply = start("my engine \xc3\xa9", project("named"));
  EXPECT_EQ(reply["ok"], true) << reply;
  EXPECT_TRUE(fs::is_directory(app.path() / "engine" / "sessions" / "my engine \xc3\xa9"));
}

TEST_F(EngineSessionsTest, AnInstallFailureIsRepliedWithItsOwnMessage) {
  install_error = "The engineer download didn't check out. Try again.";
  const json reply = start("e", project("p"));
  EXPECT_EQ(reply, (json{{"error", install_error}, {"ok", false}, {"requestId", reply["requestId"]},
                         {"type", "result"}}));
  EXPECT_FALSE(fs::exists(app.path() / "engine" / "sessions"));
  EXPECT_TRUE(sessions->engine_ids().empty());
  EXPECT_EQ(messages.of("e").front(), "engine_setup:");
}

TEST_F(EngineSessionsTest, TwoStartsForOneFolderHaveOneWinnerAndNoSurvivingLoser) {
  const fs::path folder = project("race");
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string a = "a" + std::to_string(round);
    const std::string b = "b" + std::to_string(round);
    json replies[2];
    std::latch go(2);
    {
      std::jthread first([&] {
        go.arrive_and_wait();
        replies[0] = start(a, folder);
      });
      std::jthread second([&] {
        go.arrive_and_wait();
        replies[1] = start(b, folder);
      });
    }
    const int winner = replies[0]["ok"] == true ? 0 : 1;
    const int loser = 1 - winner;
    ASSERT_EQ(replies[winner]["ok"], true);
    ASSERT_EQ(replies[loser]["ok"], false);
    EXPECT_EQ(replies[loser]["error"], kFolderBusy);
    const std::string loser_id = loser == 0 ? a : b;
    EXPECT_EQ(sessions->engine_ids(), std::vector<std::string>{winner == 0 ? a : b});
    // A loser that got as far as starting its process has written its pid; it must be gone.
    const fs::path pid_file = app.path() / "engine" / "sessions" / loser_id / "pid";
    if (fs::exists(pid_file)) {
      const pid_t pid = std::stoi(tovisk::testing::read_file(pid_file));
      EXPECT_TRUE(reaped(pid));
    }
    sessions->stop_engines("");
    EXPECT_TRUE(sessions->engine_ids().empty());
  }
}

TEST_F(EngineSessionsTest, OutputIsRelayedLineByLineWithTheExitLast) {
  ASSERT_EQ(start("e", project("p"))["ok"], true);
  // a CR LF CR LF b, then the output closes without a final line feed.
  sessions->write_engine_line("e", "out 610d0a0d0a62");
  sessions->write_engine_line("e", "exit 0");
  ASSERT_TRUE(messages.exited("e"));
  EXPECT_EQ(messages.of("e"), (std::vector<std::string>{"engine_setup:", "engine_out:a",
                                                        "engine_out:", "engine_out:b",
                                                        "engine_exit:"}));
  EXPECT_TRUE(eventually([&] { return sessions->engine_ids().empty(); }));
}

TEST_F(EngineSessionsTest, LongLinesAndLinesAcrossReadsArriveWhole) {
  ASSERT_EQ(start("e", project("p"))["ok"], true);
  const std::string long_line(100'000, 'q');
  sessions->write_engine_line("e", "echo " + long_line);
  sessions->write_engine_line("e", "echo \xe2\x82\xac done");
  sessions->write_engine_line("e", "exit 0");
  ASSERT_TRUE(messages.exited("e"));
  EXPECT_EQ(messages.of("e"), (std::vector<std::string>{"engine_setup:", "engine_out:" + long_line,
                                                        "engine_out:\xe2\x82\xac done",
                                                        "engine_exit:"}));
}

TEST_F(EngineSessionsTest, InvalidUtf8EndsTheRelayAndTerminatesTheAgent) {
  ASSERT_EQ(start("e", project("p"))["ok"], true);
  sessions->write_engine_line("e", "pid");
  const std::string pid_line = messages.line("e", "pid ");
  const pid_t pid = reported_pid("e", pid_line, "pid ");
  ASSERT_GT(pid, 0);
  // "ok", then a line with a lone 0xff byte, then "z" which must never be sent.
  sessions->write_engine_line("e", "out 6f6b0aff0a7a0a");
  ASSERT_TRUE(messages.exited("e"));
  EXPECT_EQ(messages.of("e"), (std::vector<std::string>{"engine_setup:", "engine_out:" + pid_line,
                                                        "engine_out:ok", "engine_exit:"}));
  EXPECT_TRUE(reaped(pid));
  EXPECT_TRUE(eventually([&] { return sessions->engine_ids().empty(); }));
}

TEST_F(EngineSessionsTest, TheAgentSeesExactlyTheAllowedEnvironment) {
  environment = {
      {"PATH", "/usr/bin:/bin"},   {"TEMP", "/t1"},         {"TMP", "bad\xff"},
      {"HOME", home.string()},     {"USERNAME", "dana"},    {"LANG", "de_DE.UTF-8"},
      {"SECRET_TOKEN", "x"},       {"SystemDrive", "C:"},   {"CODEX_HOME", "/elsewhere"},
      {"LD_PRELOAD", "/evil.so"},
  };
  const fs::path folder = project("env");
  ASSERT_EQ(start("env-1", folder, "plan", "m1")["ok"], true);
  sessions->write_engine_line("env-1", "env");
  ASSERT_EQ(messages.line("env-1", "env-end"), "env-end");
  std::vector<std::string> seen;
  for (const std::string& m : messages.of("env-1")) {
    if (m.starts_with("engine_out:env:")) seen.push_back(m.substr(15));
  }
  const fs::path engine_home = app.path() / "engine" / "sessions" / "env-1";
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "PATH=/usr/bin:/bin",
                      "TEMP=/t1",
                      "HOME=" + home.string(),
                      "USERNAME=dana",
                      "SystemDrive=C:",
                      "LANG=C.UTF-8",
                      "CODEX_PATH=" + (version_dir / "codex").string(),
                      "CODEX_HOME=" + engine_home.string(),
                      R"(CODEX_CONFIG={"features":{"prefer_mxc":true},"model":"m1"})",
                      "INITIAL_AGENT_MODE=plan",
                      "NO_BROWSER=1",
                  }));
  EXPECT_TRUE(fs::is_directory(engine_home));
  // The agent runs in the folder it was given.
  sessions->write_engine_line("env-1", "pwd");
  EXPECT_EQ(messages.line("env-1", "/"), fs::canonical(folder).string());
}

TEST_F(EngineSessionsTest, TheAgentChangesFilesOnlyInTheProjectAndItsOwnHome) {
  if (tovisk::platform::jail_kind() == tovisk::platform::JailKind::None) {
    GTEST_SKIP() << "no jail on this computer";
  }
  // Places outside the project wherever this test runs: the temporary folder, the build folder
  // and this process's home.
  TempDir temporary;
  TempDir in_build{fs::path(TOVISK_BUILD_DIR)};
  const fs::path folder = project("confined");
  ASSERT_EQ(start("confined-1", folder, "agent", "m1")["ok"], true);
  const fs::path engine_home = app.path() / "engine" / "sessions" / "confined-1";
  for (const fs::path& outside : {temporary.path() / "planted", in_build.path() / "planted",
                                  home / "planted"}) {
    sessions->write_engine_line("confined-1", "write " + outside.string());
    // Whatever the agent hears (a jail may show it an empty folder there), nothing lands outside.
    EXPECT_NE(messages.line_ending("confined-1", " " + outside.string()), "<none>");
    EXPECT_FALSE(fs::exists(outside)) << outside;
  }
  for (const fs::path& inside : {folder / "written", engine_home / "session.json"}) {
    sessions->write_engine_line("confined-1", "write " + inside.string());
    const std::string expected = "wrote " + inside.string();
    EXPECT_EQ(messages.line("confined-1", expected), expected);
    EXPECT_TRUE(fs::exists(inside));
  }
}

TEST_F(EngineSessionsTest, InputGoesOnlyToTheNamedEngine) {
  ASSERT_EQ(start("e", project("p"))["ok"], true);
  sessions->write_engine_line("nobody", "echo lost");
  sessions->write_engine_line("", "echo lost");
  sessions->write_engine_line("e", "");  // a lone line feed
  sessions->write_engine_line("e", "echo marker");
  ASSERT_EQ(messages.line("e", "marker"), "marker");
  EXPECT_EQ(messages.of("e"),
            (std::vector<std::string>{"engine_setup:", "engine_out:empty", "engine_out:marker"}));
  EXPECT_EQ(messages.of("nobody"), std::vector<std::string>{});
}

TEST_F(EngineSessionsTest, StoppingKillsTheWholeTreeOfOneEngineOrOfAll) {
  const int holds_before = tovisk::platform::keep_awake_holds();
  EXPECT_FALSE(state.build_busy());
  for (const std::string id : {"e1", "e2", "e3"}) ASSERT_EQ(start(id, project(id))["ok"], true);
  EXPECT_TRUE(state.build_busy());
  EXPECT_EQ(tovisk::platform::keep_awake_holds(), holds_before + 1);

  const pid_t agent = agent_pid("e2");
  sessions->write_engine_line("e2", "sleeper");
  const pid_t sleeper = reported_pid("e2", messages.line("e2", "sleeper "), "sleeper ");
  ASSERT_GT(sleeper, 0);
  ASSERT_TRUE(tovisk::testing::process_runs(sleeper));

  sessions->stop_engines("e2");
  EXPECT_TRUE(messages.exited("e2"));
  EXPECT_TRUE(reaped(agent));
  EXPECT_TRUE(wait_process_gone(sleeper));
  EXPECT_EQ(sessions->engine_ids(), (std::vector<std::string>{"e1", "e3"}));
  EXPECT_TRUE(state.build_busy());
  EXPECT_EQ(tovisk::platform::keep_awake_holds(), holds_before + 1);

  sessions->stop_engines("nobody");
  EXPECT_EQ(sessions->engine_ids(), (std::vector<std::string>{"e1", "e3"}));
  sessions->write_engine_line("e3", "echo alive");
  EXPECT_EQ(messages.line("e3", "alive"), "alive");

  sessions->stop_engines("");
  EXPECT_TRUE(messages.exited("e1"));
  EXPECT_TRUE(messages.exited("e3"));
  EXPECT_TRUE(sessions->engine_ids().empty());
  EXPECT_FALSE(state.build_busy());
  EXPECT_EQ(tovisk::platform::keep_awake_holds(), holds_before);
  // Each engine's exit is posted once, by its own relay.
  EXPECT_EQ(messages.of("e2").back(), "engine_exit:");
}

TEST_F(EngineSessionsTest, AStoppedEnginesRelayLeavesARestartedEngineOfTheSameIdAlone) {
  const fs::path folder = project("p");
  ASSERT_EQ(start("e", folder)["ok"], true);
  // A process outside the engine's group keeps the old output open past the stop, so the old
  // relay ends only after the new engine of the same id has started.
  sessions->write_engine_line("e", "holder");
  const pid_t holder = reported_pid("e", messages.line("e", "holder "), "holder ");
  ASSERT_GT(holder, 0);
  sessions->stop_engines("e");
  ASSERT_EQ(start("e", folder)["ok"], true);
  const pid_t fresh = agent_pid("e");
  ASSERT_GT(fresh, 0);
  ASSERT_NE(fresh, holder);
  ::kill(holder, SIGKILL);  // the jail may have ended it already
  ASSERT_TRUE(messages.exited("e"));
  // The old relay takes its engine out right after posting the exit; the new one must outlive it.
  EXPECT_FALSE(wait_process_gone(fresh, 300ms));
  sessions->write_engine_line("e", "echo still-here");
  EXPECT_EQ(messages.line("e", "still-here"), "still-here");
  EXPECT_EQ(sessions->engine_ids(), std::vector<std::string>{"e"});
}

TEST_F(EngineSessionsTest, ErrorOutputIsLoggedAndNeverSent) {
  ASSERT_EQ(start("e", project("p"))["ok"], true);
  // "  ", "hello" CR LF, an empty line, then " world " without a final line feed.
  sessions->write_engine_line("e", "err 20200a68656c6c6f0d0a0a20776f726c6420");
  sessions->write_engine_line("e", "exit 0");
  ASSERT_TRUE(messages.exited("e"));
  EXPECT_TRUE(eventually([&] { return logs().size() == 2; }));
  EXPECT_EQ(logs(), (std::vector<std::string>{"hello", " world "}));
  EXPECT_EQ(messages.of("e"), (std::vector<std::string>{"engine_setup:", "engine_exit:"}));
}

TEST_F(EngineSessionsTest, AProgramThatCannotRunFailsTheStart) {
  fs::remove(version_dir / "codex-acp");
  const json reply = start("e", project("p"));
  EXPECT_EQ(reply["error"], kCannotRun);
  EXPECT_TRUE(sessions->engine_ids().empty());
  EXPECT_FALSE(state.build_busy());
}

// Engines driven over the real runner channel by the stand-in service: a runner linked to it whose
// engine operations go to sessions the fixture makes.
struct ChannelRun {
  using MakeSessions = std::function<std::unique_ptr<EngineSessions>(RunnerState&)>;

  explicit ChannelRun(const MakeSessions& make)
      : runner(service, {.real_time = true, .connect = {}, .operations = operations()}),
        sessions(make(runner.state())) {}

  // Enrolls the runner and waits until its connection is open.
  bool enroll() {
    since = service.last_seq();
    if (!tovisk::runner::runner_enroll(runner.link(), service.issue_token())) return false;
    if (service.wait("open", since).is_null()) return false;
    since = service.last_seq();
    return true;
  }

  // The next message the runner sends whose text satisfies `match`; null when none comes.
  template <typename Match>
  json next(Match match) {
    for (;;) {
      const json event = service.wait("message", since);
      if (event.is_null()) return nullptr;
      since = event["seq"].get<std::uint64_t>();
      const json message = json::parse(event["text"].get<std::string>());
      if (match(message)) return message;
    }
  }

  tovisk::runner::testing::StandIn service;
  tovisk::runner::testing::LiveRunner runner;
  std::unique_ptr<EngineSessions> sessions;  // last: stopped before the runner goes
  std::uint64_t since = 0;

 private:
  tovisk::runner::RunnerOperations operations() {
    tovisk::runner::RunnerOperations ops;
    ops.start_engine = [this](EngineStartJob job) { sessions->start_engine(std::move(job)); };
    ops.write_engine_line = [this](std::string_view id, std::string_view line) {
      return sessions->write_engine_line(id, line);
    };
    ops.stop_engines = [this](std::string_view id) { sessions->stop_engines(id); };
    return ops;
  }
};

// Regression: the relay queued an engine's output however slowly the service took it, so a flood
// against a slow reader grew the shell without limit. The relay now stops reading while the
// connection's outbox is full: the queue never holds more than its room and one read's lines,
// and every line still arrives, in order, before the exit.
TEST_F(EngineSessionsTest, AFloodAgainstASlowReaderStaysBoundedAndLosesNothing) {
  constexpr std::size_t kRoom = 64 * 1024;
  constexpr long kLines = 200'000;
  // One read of 8 KiB holds at most 8192 / 81 lines, each a JSON text of about 120 bytes.
  constexpr std::size_t kOneRead = 16 * 1024;
  const auto queue = std::make_shared<OutgoingQueue>(std::function<void()>{}, kRoom);
  const std::string request_id = "flood";
  sessions->start_engine(EngineStartJob{.outbox = Outbox(queue),
                                        .app_dir = app.path(),
                                        .token = "secret",
                                        .engine_id = "f",
                                        .cwd = project("flood").string(),
                                        .mode = "agent",
                                        .model = "",
                                        .request_id = request_id});
  sessions->write_engine_line("f", "flood " + std::to_string(kLines));
  sessions->write_engine_line("f", "exit 0");

  // The slow reader: it takes what is queued every few milliseconds.
  std::size_t largest = 0;
  long lines = 0;
  bool exited = false;
  bool exit_last = true;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!exited && std::chrono::steady_clock::now() < deadline) {
    std::size_t bytes = 0;
    for (const std::string& text : queue->take_all()) {
      bytes += text.size();
      const json message = json::parse(text);
      if (message["type"] == "engine_out") {
        exit_last = exit_last && !exited;
        lines += message["line"] == std::string(80, 'x') ? 1 : 0;
      } else if (message["type"] == "engine_exit") {
        exited = true;
      }
    }
    largest = std::max(largest, bytes);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(exited);
  EXPECT_TRUE(exit_last);
  EXPECT_EQ(lines, kLines);
  EXPECT_LE(largest, kRoom + kOneRead);
}

// Regression: engine_in wrote on the caller's thread (the runner thread), so an engine that
// stopped reading froze the runner: nothing was answered and no heartbeat went out. Each engine
// now has a writer of its own with a bounded queue; a full queue refuses the line and the service
// is told, while every other request is answered meanwhile.
TEST_F(EngineSessionsTest, AnEngineThatStopsReadingHoldsUpNoOneElse) {
  ChannelRun run([this](RunnerState& state) { return make_sessions(state); });
  ASSERT_TRUE(run.enroll());
  auto& service = run.service;
  const auto next = [&run](auto match) { return run.next(match); };
  EngineSessions* live = run.sessions.get();

  ASSERT_TRUE(service.send(json{{"op", "engine_start"},
                                {"requestId", "s"},
                                {"args", {{"engineId", "deaf"}, {"cwd", project("deaf").string()}}}}
                               .dump()));
  EXPECT_EQ(next([](const json& m) { return m["type"] == "result"; }), started("s"));
  ASSERT_TRUE(service.send(R"({"op":"engine_in","args":{"engineId":"deaf","line":"stall"}})"));
  EXPECT_EQ(next([](const json& m) { return m["type"] == "engine_out"; })["line"], "stalled");

  // 100 lines of 64 KiB: more than the pipe and the engine's queue hold together.
  const std::string big(64 * 1024, 'y');
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(service.send(json{{"op", "engine_in"},
                                  {"requestId", "in-" + std::to_string(i)},
                                  {"args", {{"engineId", "deaf"}, {"line", big}}}}
                                 .dump()));
  }
  ASSERT_TRUE(service.send(R"({"op":"engine_stop","requestId":"other","args":{"engineId":"none"}})"));
  const json refused = next([](const json& m) { return m["type"] == "result"; });
  EXPECT_EQ(refused["error"], "That request was ignored.");
  EXPECT_TRUE(refused["requestId"].get<std::string>().starts_with("in-"));
  EXPECT_EQ(next([](const json& m) { return m.value("requestId", "") == "other"; }),
            (json{{"ok", true}, {"payload", json::object()}, {"requestId", "other"},
                  {"type", "result"}}));

  // Stopping the engine ends its writer too.
  ASSERT_TRUE(service.send(R"({"op":"engine_stop","args":{"engineId":"deaf"}})"));
  EXPECT_EQ(next([](const json& m) { return m["type"] == "engine_exit"; })["engineId"], "deaf");
  EXPECT_TRUE(eventually([&] { return live->engine_ids().empty(); }));
}

// The whole road: the stand-in service starts an engine over the runner channel, feeds it, reads
// its output and stops it.
TEST_F(EngineSessionsTest, AnEngineRunsOverTheRunnerChannel) {
  ChannelRun run([this](RunnerState& state) { return make_sessions(state); });
  ASSERT_TRUE(run.enroll());
  auto& service = run.service;
  auto& runner = run.runner;
  auto& since = run.since;
  const auto next = [&run](auto match) { return run.next(match); };
  EngineSessions* live = run.sessions.get();

  const fs::path folder = project("live");
  ASSERT_TRUE(service.send(json{{"op", "engine_start"},
                                {"requestId", "s1"},
                                {"args", {{"engineId", "live-1"}, {"cwd", folder.string()}}}}
                               .dump()));
  EXPECT_EQ(next([](const json& m) { return m["type"] == "result"; }), started("s1"));
  EXPECT_TRUE(runner.state().build_busy());

  ASSERT_TRUE(service.send(R"({"op":"engine_in","args":{"engineId":"live-1","line":"echo hi"}})"));
  EXPECT_EQ(next([](const json& m) { return m["type"] == "engine_out"; }),
            (json{{"engineId", "live-1"}, {"line", "hi"}, {"type", "engine_out"}}));

  ASSERT_TRUE(service.send(R"({"op":"engine_stop","requestId":"x","args":{"engineId":"live-1"}})"));
  const auto rest_since = since;
  EXPECT_EQ(next([](const json& m) { return m["type"] == "result"; }),
            (json{{"ok", true}, {"payload", json::object()}, {"requestId", "x"}, {"type", "result"}}));
  since = rest_since;
  EXPECT_EQ(next([](const json& m) { return m["type"] == "engine_exit"; }),
            (json{{"code", 0}, {"engineId", "live-1"}, {"type", "engine_exit"}}));
  EXPECT_TRUE(eventually([&] { return live->engine_ids().empty(); }));
  EXPECT_FALSE(runner.state().build_busy());
}

}  // namespace
