// Which folders the service can have the runner work in: the folders the user picked and their
// subfolders, and nothing else on this computer. Real git repositories, build commands, a packed
// upload and an agent process, reached through the runner channel's own dispatch.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "runner/client/dispatch.h"
#include "runner/client/picked_folders.h"
#include "runner/engine/engine_sessions.h"
#include "runner/engine/workspace.h"
#include "support/shell_command.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tovisk::testing::TempDir;
namespace fs = std::filesystem;
namespace runner = tovisk::runner;

using tovisk::testing::sh;

// A repository with one commit and one change not yet committed.
void make_repo(const fs::path& dir) {
  fs::create_directories(dir);
  std::ofstream(dir / "app.txt") << "first\n";
  sh("cd '" + dir.string() +
     "' && git init -q && git add -A && git -c user.name=Dev -c user.email=dev@example.com "
     "commit -qm first 2>&1");
  std::ofstream(dir / "change.txt") << "not saved yet\n";
}

std::string head_of(const fs::path& dir) {
  return sh("git -C '" + dir.string() + "' rev-parse HEAD");
}

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A loopback port with a socket bound to it that does not listen, so a connection to it is
// refused at once.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// The project the user picked, a subfolder of it, a private repository beside it, a link from the
// project out to that repository and one from elsewhere into the project; the workspace
// operations and engine sessions as the shell fills them; and the dispatch the runner channel
// hands each message to.
class RunnerFolders : public ::testing::Test {
 protected:
  RunnerFolders() {
    make_repo(project);
    fs::create_directories(project / "site");
    make_repo(outside);
    fs::create_directory_symlink(outside, project / "link-out");
    fs::create_directory_symlink(project / "site", root / "link-in");
    fs::create_directories(version_dir);
    fs::copy_file(fs::path(TOVISK_BUILD_DIR) / "tovisk-fake-agent", version_dir / "codex-acp");
    EXPECT_TRUE(picked.remember(project));
    // As the runner link does: a command reaches the whole picked folder it runs in.
    state.project_of = [this](const fs::path& folder) { return picked.project_of(folder); };

    runner::engine::add_workspace_operations(state, operations);
    operations.start_engine = [this](runner::EngineStartJob job) {
      sessions.start_engine(std::move(job));
    };
    operations.stop_engines = [this](std::string_view id) { sessions.stop_engines(id); };
  }

  ~RunnerFolders() override { sessions.stop_engines(""); }

  // The result the service gets for `message`: the reply sent at once, or the one a worker posts.
  json ask(const json& message) {
    const runner::DispatchContext context{
        .state = state,
        .operations = operations,
        .outbox = runner::Outbox(queue),
        .app_dir = data,
        .token = "tok",
        .start_worker = [](std::function<void()> work) { work(); },
        .picked_folders = &picked};
    if (auto reply = runner::handle_message(message.dump(), context)) return json::parse(*reply);
    for (const std::string& text : queue->take_all()) {
      const json posted = json::parse(text);
      if (posted["type"] == "result" && posted["requestId"] == message["requestId"]) return posted;
    }
    return nullptr;
  }

  static json operation(const std::string& op, const fs::path& folder, const std::string& id,
                        const std::string& upload_url) {
    if (op == "engine_start") {
      return {{"requestId", id}, {"op", op}, {"args", {{"engineId", id}, {"cwd", folder}}}};
    }
    return {{"requestId", id},
            {"op", op},
            {"cwd", folder},
            {"args", {{"command", "touch ran-" + id + " #"}, {"uploadUrl", upload_url}}}};
  }

  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path data = root / "data";
  const fs::path project = root / "proj";
  const fs::path outside = root / "outside" / "private-repo";
  const fs::path version_dir = data / "engine" / "1.0.0";
  runner::PickedFolders picked{data / runner::kPickedFoldersFile};
  runner::RunnerState state;
  runner::RunnerOperations operations;
  std::shared_ptr<runner::OutgoingQueue> queue = std::make_shared<runner::OutgoingQueue>([] {});
  int installs = 0;
  runner::engine::EngineSessions sessions{
      state, [this](const runner::EngineStartJob&) -> std::expected<fs::path, std::string> {
        ++installs;
        return version_dir;
      }};
  RefusingPort refusing;
};

const char* const kOperations[] = {"git_head",        "git_save",     "preflight",
                                   "uploadArtifacts", "startProcess", "engine_start"};

// Regression: any existing folder was taken, so `proj/../outside/private-repo` was committed to
// and uploaded, a build command ran wherever it was sent, and an engine started in any folder.
TEST_F(RunnerFolders, OnlyThePickedFolderAndWhatLiesInsideItAreAvailable) {
  const std::string project_head = head_of(project);
  const std::string outside_head = head_of(outside);
  const std::string upload = "https://127.0.0.1:" + std::to_string(refusing.port()) + "/u";
  int n = 0;

  const fs::path elsewhere[] = {
      project / ".." / "outside" / "private-repo",  // ".." out of the picked folder
      project / "link-out",                         // a link out of it
      project / "link-out" / ".",
      outside,  // an absolute path elsewhere
      data,
  };
  for (const fs::path& folder : elsewhere) {
    for (const char* op : kOperations) {
      const std::string id = "out" + std::to_string(++n);
      SCOPED_TRACE(std::string(op) + " in " + folder.string());
      EXPECT_EQ(ask(operation(op, folder, id, upload)),
                json({{"error", "That folder isn't available."},
                      {"ok", false},
                      {"requestId", id},
                      {"type", "result"}}));
    }
  }
  // Nothing ran anywhere: no commit, no build command, no bundle, no engine, no install.
  EXPECT_EQ(head_of(outside), outside_head);
  EXPECT_EQ(sh("git -C '" + outside.string() + "' status --porcelain"), "?? change.txt");
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("ran-")) << entry.path();
    EXPECT_NE(entry.path().filename(), ".tovisk-bundle") << entry.path();
  }
  EXPECT_TRUE(sessions.engine_ids().empty());
  EXPECT_EQ(installs, 0);
  EXPECT_FALSE(state.build_busy());

  // The picked folder and what lies inside it, however named, still work.
  const struct {
    fs::path asked;
    fs::path resolved;  // where the operation runs
  } inside[] = {
      {project, project},
      {project / "site", project / "site"},
      {root / "link-in", project / "site"},  // a link into the picked folder
      {project / "site" / ".." / "site", project / "site"},
  };
  for (const auto& folder : inside) {
    SCOPED_TRACE(folder.asked.string());
    const auto id = [&n] { return "in" + std::to_string(++n); };

    EXPECT_EQ(ask(operation("git_head", folder.asked, id(), upload))["payload"],
              json({{"sha", project_head}}));
    EXPECT_TRUE(
        ask(operation("preflight", folder.asked, id(), upload))["payload"]["missing"].is_array());
    // Packed in the folder, then refused by the address: the upload itself ran.
    EXPECT_EQ(ask(operation("uploadArtifacts", folder.asked, id(), upload))["error"],
              runner::engine::kCouldntUpload);

    const std::string started = id();
    const json preview = ask(operation("startProcess", folder.asked, started, upload));
    EXPECT_TRUE(preview["payload"]["port"].is_number()) << preview;
    EXPECT_TRUE(eventually([&] { return fs::exists(folder.resolved / ("ran-" + started)); }));

    EXPECT_EQ(ask(operation("engine_start", folder.asked, id(), upload))["payload"],
              json({{"started", true}}));
    sessions.stop_engines("");
    EXPECT_TRUE(eventually([&] { return sessions.engine_ids().empty(); }));
  }
  const json saved = ask(operation("git_save", project / "site", "save", upload));
  EXPECT_EQ(saved["payload"]["saved"], true) << saved;
  EXPECT_NE(head_of(project), project_head);
}

}  // namespace
