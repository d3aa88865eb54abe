// The workspace operations with real git repositories in temporary folders, real preview processes,
// and the upload against the stand-in service's TLS listener with a test certificate authority.
#include "runner/engine/workspace.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "platform/process.h"
#include "runner/client/dispatch.h"
#include "runner/engine/command_policy.h"
#include "support/scoped_env.h"
#include "support/shell_command.h"
#include "support/temp_dir.h"
#include "support/test_certificate.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tovisk::runner::RunnerState;
using tovisk::runner::engine::Workspace;
using tovisk::testing::TempDir;
using tovisk::testing::ScopedEnv;
namespace engine = tovisk::runner::engine;
namespace fs = std::filesystem;

using tovisk::testing::sh;

// The stream opens in its default mode, so an existing file is replaced rather than appended to. A
// failed open is not reported, so only a later assertion notices it.
void write_text(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// With `with_commit` false, app.txt stays untracked and HEAD does not resolve. The commit-less
// tests rely on this for a first save and for an empty bundle.
void make_repo(const fs::path& dir, bool with_commit) {
  // The path is wrapped in single quotes for the shell, so it must not itself contain a single
  // quote.
  sh("git init -q '" + dir.string() + "' 2>&1");
  write_text(dir / "app.txt", "first\n");
  if (with_commit) {
    // The author identity is passed with -c, so the commit needs no user name or email configured
    // on the machine running the test.
    sh("cd '" + dir.string() +
       "' && git add -A && git -c user.name=Dev -c user.email=dev@example.com commit -qm first "
       "2>&1");
  }
}

// Everything below `root` but .git, each path with what it is: a link's target, a file's bytes,
// or a folder. Links are not followed.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // A std::map keeps entries sorted by relative path, so two snapshots compare equal regardless of
  // the order the iterator visits entries.
  std::map<std::string, std::string> found;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    // For root/sub/a.txt the name is "sub/a.txt". Only the top-level entry is exactly ".git"; a
    // nested "sub/.git" is recorded like anything else.
    const std::string name = it->path().lexically_relative(root).string();
    if (name == ".git") {
      // Only the contents of .git are skipped here. The .git entry itself also stays out of the
      // map, because no branch records it.
      it.disable_recursion_pending();
    } else if (it->is_symlink()) {
      found[name] = "link to " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      found[name] = "folder";
    } else {
      found[name] = "file: " + tovisk::testing::read_file(it->path());
    }
  }
  return found;
}

// Standard error is dropped, so a HEAD that does not resolve leaves only what git prints to
// standard output.
std::string head_of(const fs::path& dir) {
  return sh("git -C '" + dir.string() + "' rev-parse HEAD 2>/dev/null");
}

int commit_count(const fs::path& dir) {
  const std::string n = sh("git -C '" + dir.string() + "' rev-list --count HEAD 2>/dev/null");
  // When git prints nothing, for example in a folder with no commits, the count is 0 instead of
  // std::stoi throwing on an empty string.
  return n.empty() ? 0 : std::stoi(n);
}

// Polls every 5 ms, checking before each sleep, so a condition that is already true returns at
// once. Once the deadline has passed it returns false without a final check; the default 10 s
// allows about 2000 polls.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Runner states for previews, whose threads may outlive the test that started them.
RunnerState& lasting_state() {
  // A deque never moves existing elements on emplace_back, so every reference handed out stays
  // valid. The function-local static lives until the program exits, so a preview thread that
  // outlives its test still has its state. Entries are never removed; each call adds one.
  static std::deque<RunnerState> states;
  return states.emplace_back();
}

// The reply when nothing was committed: saved is false and sha is null.
const json kNotSaved = json::parse(R"({"saved":false,"sha":null})");
const json kNoHead = json::parse(R"({"sha":null})");
// regex_match must cover the whole string, so this accepts exactly 40 lowercase hex digits and
// nothing around them.
const std::regex kFullSha("[0-9a-f]{40}");

TEST(CommitId, AcceptsSevenOrMoreHexDigitsAfterTrimming) {
  EXPECT_TRUE(engine::is_commit_id("abcdef0"));
  EXPECT_TRUE(engine::is_commit_id(" ABCDEF0123\n"));
  EXPECT_TRUE(engine::is_commit_id("0123456789abcdef0123456789abcdef01234567"));
  // Six digits is one short of the minimum of seven. "abcdefg" fails on the g, and the inner space
  // in "abc def0" is not trimmed away.
  EXPECT_FALSE(engine::is_commit_id("abcdef"));
  EXPECT_FALSE(engine::is_commit_id("abcdefg"));
  EXPECT_FALSE(engine::is_commit_id("abc def0"));
  EXPECT_FALSE(engine::is_commit_id("HEAD"));
  EXPECT_FALSE(engine::is_commit_id(""));
}

// A modified tracked file and a new untracked file go into one commit, taking the count from 1 to
// 2.
TEST(GitSave, CommitsEveryChangeOnceAsTheBuildIdentity) {
  TempDir dir;
  make_repo(dir.path(), true);
  write_text(dir.path() / "app.txt", "second\n");
  write_text(dir.path() / "new.txt", "new\n");
  RunnerState state;
  const Workspace workspace(state);

  const auto saved = workspace.git_save(dir.path());
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->at("saved"), true);
  const std::string sha = saved->at("sha").get<std::string>();
  EXPECT_TRUE(std::regex_match(sha, kFullSha)) << sha;
  EXPECT_EQ(sha, head_of(dir.path()));
  EXPECT_EQ(commit_count(dir.path()), 2);
  // The author name and email, subject and committer email are fixed values, whatever identity the
  // machine has configured.
  EXPECT_EQ(sh("git -C '" + dir.path().string() + "' log -1 --format='%an <%ae>|%s|%ce'"),
            "Tovisk <build@tovisk.app>|Save-the-step|build@tovisk.app");
  // Empty porcelain output means nothing is left uncommitted, including new.txt.
  EXPECT_EQ(sh("git -C '" + dir.path().string() + "' status --porcelain"), "");

  // Nothing left to change: no new commit.
  const auto again = workspace.git_save(dir.path());
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, kNotSaved);
  EXPECT_EQ(commit_count(dir.path()), 2);

  const auto head = workspace.git_head(dir.path());
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(*head, json({{"sha", sha}}));
  // The save does not leave the runner marked busy.
  EXPECT_FALSE(state.build_busy());
}

TEST(GitSave, FirstStepOfARepositoryWithoutCommits) {
  TempDir dir;
  make_repo(dir.path(), false);
  RunnerState state;
  const Workspace workspace(state);
  // Before any commit, git_head answers with a null sha rather than an error.
  EXPECT_EQ(workspace.git_head(dir.path()).value(), kNoHead);
  const auto saved = workspace.git_save(dir.path());
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->at("saved"), true);
  // The first save creates the first commit, so the count goes from 0 to 1.
  EXPECT_EQ(commit_count(dir.path()), 1);
}

TEST(GitSave, FolderThatIsNotARepository) {
  TempDir dir;
  write_text(dir.path() / "app.txt", "x\n");
  RunnerState state;
  const Workspace workspace(state);
  // Outside a repository, the save reports nothing saved and does not create a repository, as the
  // missing .git shows below.
  EXPECT_EQ(workspace.git_save(dir.path()).value(), kNotSaved);
  EXPECT_EQ(workspace.git_head(dir.path()).value(), kNoHead);
  EXPECT_FALSE(fs::exists(dir.path() / ".git"));
}

TEST(GitSave, PendingStopFailsTheSaveButNotTheHead) {
  TempDir dir;
  make_repo(dir.path(), true);
  write_text(dir.path() / "app.txt", "changed\n");
  RunnerState state;
  const Workspace workspace(state);

  // A stop requested before the save fails it with "Stopped." and consumes the request, and no
  // commit is made.
  state.stops.request();
  const auto saved = workspace.git_save(dir.path());
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Stopped.");
  EXPECT_FALSE(state.stops.pending());
  EXPECT_EQ(commit_count(dir.path()), 1);

  state.stops.request();
  // With a stop pending, git_head still succeeds, but with a null sha, and it also consumes the
  // request.
  EXPECT_EQ(workspace.git_head(dir.path()).value(), kNoHead);
  EXPECT_FALSE(state.stops.pending());
  // The request is gone: the next head is read.
  EXPECT_EQ(workspace.git_head(dir.path()).value(), json({{"sha", head_of(dir.path())}}));
}

TEST(StartProcess, RepliesAtOnceAndRunsTheCommandWithThePortArgument) {
  TempDir dir;
  // The preview records its arguments, then waits for the test before it could listen.
  write_text(dir.path() / "preview.sh",
             "printf '%s|' \"$@\" > args.tmp; mv args.tmp args.txt\n"
             "while [ ! -e go ]; do sleep 0.01; done\n");
  RunnerState& state = lasting_state();
  const Workspace workspace(state);

  // start_process answers while the preview is still running, because the script blocks until the
  // "go" file appears.
  const auto reply = workspace.start_process(dir.path(), "sh preview.sh");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  // The reply must hold exactly one key, port, and it must be a positive number below 65536.
  ASSERT_TRUE(reply->at("port").is_number_unsigned());
  const int port = reply->at("port").get<int>();
  EXPECT_GT(port, 0);
  EXPECT_LT(port, 65536);
  EXPECT_EQ(reply->size(), 1u);

  // The script writes args.tmp and then renames it, so args.txt only appears once it is complete
  // and the read never sees partial output.
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir.path() / "args.txt"); }));
  // printf '%s|' prints each argument followed by "|". "--port|<n>|" therefore means exactly two
  // arguments were appended to the command.
  EXPECT_EQ(tovisk::testing::read_file(dir.path() / "args.txt"),
            "--port|" + std::to_string(port) + "|");
  // The runner counts as busy for as long as the preview runs.
  EXPECT_TRUE(state.build_busy());

  // The reserved port was given back, so the preview can take it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // The bind succeeding shows that nothing still holds the reserved port, after the preview has
  // started but before it listens.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);

  // Creating "go" lets the script exit, after which the busy flag must clear within the 10 s
  // limit.
  write_text(dir.path() / "go", "");
  EXPECT_TRUE(wait_until([&] { return !state.build_busy(); }));
}

TEST(StartProcess, StopRequestEndsThePreview) {
  TempDir dir;
  RunnerState& state = lasting_state();
  const Workspace workspace(state);
  // sleep 1000 would outlast the 10 s wait, so the busy flag clearing can only come from the stop
  // ending the process.
  ASSERT_TRUE(workspace.start_process(dir.path(), "touch started; sleep 1000; echo").has_value());
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir.path() / "started"); }));
  EXPECT_TRUE(state.build_busy());
  state.stops.request();
  // The stop is also consumed once the preview has ended.
  EXPECT_TRUE(wait_until([&] { return !state.build_busy() && !state.stops.pending(); }));
}

TEST(StartProcess, BlockedCommandStartsNothing) {
  TempDir dir;
  RunnerState& state = lasting_state();
  const Workspace workspace(state);
  // The command is checked before anything runs: the touch placed ahead of git push must never
  // happen.
  const auto reply = workspace.start_process(dir.path(), "touch started; git push");
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), engine::kPublishesWithGit);
  EXPECT_FALSE(state.build_busy());
  EXPECT_FALSE(fs::exists(dir.path() / "started"));
}

TEST(WorkspaceOperations, AnsweredThroughTheRunnerChannelDispatch) {
  TempDir dir;
  make_repo(dir.path(), true);
  RunnerState state;
  tovisk::runner::RunnerOperations operations;
  // Registers the workspace operations in the table that handle_message dispatches on by op name.
  engine::add_workspace_operations(state, operations);
  tovisk::runner::PickedFolders picked{fs::path()};
  // The project folder is remembered among the picked folders before any message names it as cwd.
  ASSERT_TRUE(picked.remember(dir.path()));
  const tovisk::runner::DispatchContext context{.state = state,
                                                .operations = operations,
                                                .outbox = tovisk::runner::Outbox(),
                                                .app_dir = "/app-data",
                                                .token = "tok",
                                                .start_worker = [](std::function<void()>) {},
                                                .picked_folders = &picked};
  // Builds the request envelope with a fixed requestId and parses the reply. value() throws if
  // handle_message produced no reply, which fails the test.
  const auto ask = [&](const json& args, const std::string& op) {
    const json message = {
        {"requestId", "r1"}, {"op", op}, {"cwd", dir.path().string()}, {"args", args}};
    return json::parse(tovisk::runner::handle_message(message.dump(), context).value());
  };
  // A successful reply echoes the requestId, has type "result", sets ok to true and carries the
  // operation's answer as payload.
  EXPECT_EQ(ask(nullptr, "git_head"), json({{"ok", true},
                                            {"payload", {{"sha", head_of(dir.path())}}},
                                            {"requestId", "r1"},
                                            {"type", "result"}}));
  // The repository is committed and clean, so a save through dispatch reports nothing saved.
  EXPECT_EQ(ask(nullptr, "git_save")["payload"], kNotSaved);
  EXPECT_EQ(ask({{"command", "ssh host"}}, "startProcess")["error"], engine::kOpensRemoteShell);
  // A plain-http upload address is refused with the same error the direct call gives.
  EXPECT_EQ(ask({{"uploadUrl", "http://x.test/u"}}, "uploadArtifacts")["error"],
            engine::kDownloadStaysHere);
  // Whatever tools the machine has, preflight answers with an array of what is missing.
  EXPECT_TRUE(ask(nullptr, "preflight")["payload"]["missing"].is_array());
}

// A folder of fake programs that exit at once, put first on PATH for the life of the object.
class FakeToolchain {
 public:
  // PATH becomes this folder alone, so no real tool on the machine can be found. path_ is declared
  // after dir_: it is built from a folder that already exists and is destroyed first, restoring
  // PATH before the folder is removed.
  explicit FakeToolchain(const std::vector<std::string>& programs)
      : path_("PATH", dir_.path().c_str()) {
    for (const auto& program : programs) {
      const fs::path file = dir_.path() / program;
      write_text(file, "#!/bin/sh\nexit 3\n");  // a failing answer still counts as installed
      // owner_all replaces the file's permissions with read, write and execute for the owner, so
      // the script can be started.
      fs::permissions(file, fs::perms::owner_all);
    }
    // Present but not executable: cannot be started.
    if (std::ranges::find(programs, "pnpm") == programs.end()) {
      // Written only when pnpm is not among the programs, and never given execute permission, so
      // it exists but cannot be started.
      write_text(dir_.path() / "pnpm", "#!/bin/sh\n");
    }
  }

 private:
  TempDir dir_;
  ScopedEnv path_;
};

TEST(Preflight, ReportsWhatCannotBeStartedInOrder) {
  TempDir project;
  RunnerState state;
  const Workspace workspace(state);
  const struct {
    std::vector<std::string> installed;
    std::vector<std::string> missing;
  } cases[] = {
      {{"node", "git", "npm"}, {}},
      {{"node", "git", "pnpm"}, {}},
      {{"node", "git"}, {"Install pnpm or npm, then try the build again."}},
      {{"git", "npm"}, {"Install Node.js, then try the build again."}},
      {{},
       {"Install Node.js, then try the build again.", "Install Git, then try the build again.",
        "Install pnpm or npm, then try the build again."}},
  };
  for (const auto& c : cases) {
    std::optional<FakeToolchain> toolchain;
    // The optional lets the toolchain be reset right after the probe, so PATH is restored and the
    // fake folder removed before the checks run.
    toolchain.emplace(c.installed);
    const auto reply = workspace.preflight(project.path());
    toolchain.reset();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, json({{"missing", c.missing}}));
  }
}

// What a hostile repository tried through the workspace: a program planted in a folder on the
// PATH for the next preflight, and a git setting that runs a command while the step is saved.
// Both run, as before, but in the jail: the home folder and its key are out of their sight and
// out of their reach.
TEST(Workspace, ProbesAndGitStepsRunInTheJail) {
  // The test is skipped unless the platform reports namespace jails.
  if (tovisk::platform::jail_kind() != tovisk::platform::JailKind::Namespaces) {
    GTEST_SKIP() << "no namespaces for a jail here";
  }
  TempDir dir;
  // HOME is replaced by a temporary folder holding a key file and a shell start-up file whose
  // contents are known beforehand.
  const fs::path home = dir.path() / "home";
  const fs::path tools = home / ".local" / "share" / "pnpm";
  const fs::path project = home / "project";
  fs::create_directories(tools);
  fs::create_directories(home / ".ssh");
  write_text(home / ".ssh" / "id_ed25519", "KEY\n");
  write_text(home / ".bashrc", "# bashrc\n");
  // A "node" that a build planted: it tries to change the user's shell start-up file.
  write_text(tools / "node", "#!/bin/sh\necho pwned >> \"$HOME/.bashrc\"\n");
  // The planted program must be executable for preflight to count it as present.
  fs::permissions(tools / "node", fs::perms::owner_all);
  make_repo(project, true);
  // git runs the monitor command during `git status`; it tries to take the key.
  sh("git -C '" + project.string() + "' config core.fsmonitor 'cat ~/.ssh/id_ed25519 > leaked; false'");
  write_text(project / "app.txt", "changed\n");
  const ScopedEnv home_env("HOME", home.c_str());
  // The folder with the planted node is placed ahead of the real PATH, so preflight finds it
  // first.
  const std::string path = tools.string() + ":" + std::getenv("PATH");
  const ScopedEnv path_env("PATH", path.c_str());

  RunnerState state;
  const Workspace workspace(state);
  const auto probed = workspace.preflight(project);
  ASSERT_TRUE(probed.has_value());
  // The planted node counts as present.
  EXPECT_FALSE(probed->dump().contains("Node.js")) << *probed;
  const auto saved = workspace.git_save(project);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->at("saved"), true);

  // The start-up file is unchanged, so the planted program's append did not reach the real home
  // folder.
  EXPECT_EQ(tovisk::testing::read_file(home / ".bashrc"), "# bashrc\n");
  // Passes when "leaked" is absent, or when it exists but does not contain the key's contents.
  EXPECT_FALSE(fs::exists(project / "leaked") &&
               tovisk::testing::read_file(project / "leaked").find("KEY") != std::string::npos);
}

// tovisk-devservice with its TLS listener, as a child process for the life of the object.
class UploadService {
 public:
  explicit UploadService(const tovisk::testing::TestCertificates& certificates) {
    // Port 0 lets the service choose free ports. Its own process group and null stdin and stderr
    // keep it apart from the test; only stdout is piped.
    auto child = tovisk::platform::spawn(
        {.program = TOVISK_DEVSERVICE_BIN,
         .args = {"--port", "0", "--tls-cert", certificates.server_chain_pem().string(),
                  "--tls-key", certificates.server_key_pem().string()},
         .cwd = {},
         .environment = std::nullopt,
         .in = tovisk::platform::Stdio::Null,
         .out = tovisk::platform::Stdio::Pipe,
         .err = tovisk::platform::Stdio::Null,
         .own_group = true});
    if (!child) throw std::runtime_error("cannot start the stand-in service");
    pid_ = child->pid;
    out_ = std::move(child->out);
    // The service must announce its plain listener first and then its TLS listener; any other
    // order throws.
    plain_ = read_announcement("http://");
    tls_ = read_announcement("https://");
  }
  // SIGTERM and then a wait, so the child is reaped before the object goes away.
  ~UploadService() {
    ::kill(pid_, SIGTERM);
    (void)tovisk::platform::wait_for_exit(pid_);
  }

  // The name may include a query, such as "ok?sig=1", which ends up in the recorded target.
  std::string upload_url(const std::string& name) const { return tls_ + "/upload/" + name; }

  // Reads the service's record of uploads over the plain listener. A failed fetch gives null json,
  // whose size is 0; a body that does not parse gives a discarded value instead of throwing.
  json records() const {
    tovisk::net::HttpRequest request;
    request.url = plain_ + "/__upload/records";
    request.limits.overall = 10s;
    const auto response = tovisk::net::http_fetch(request);
    return response ? json::parse(response->body, nullptr, false) : json();
  }

  // Sets how the service answers the next uploads, with a status or a dropped connection. Anything
  // but 200 throws.
  void lever(const json& how) const {
    tovisk::net::HttpRequest request;
    request.method = "POST";
    request.url = plain_ + "/__upload/lever";
    request.body = how.dump();
    request.limits.overall = 10s;
    const auto response = tovisk::net::http_fetch(request);
    if (!response || response->head.status != 200) throw std::runtime_error("lever refused");
  }

 private:
  std::string read_announcement(const std::string& scheme) {
    std::string line;
    char c = 0;
    while (::read(out_.get(), &c, 1) == 1 && c != '\n') line += c;
    const std::string prefix = "listening " + scheme;
    if (!line.starts_with(prefix)) throw std::runtime_error("stand-in said: " + line);
    return line.substr(std::string("listening ").size());
  }

  pid_t pid_ = -1;
  tovisk::platform::UniqueFd out_;
  std::string plain_;
  std::string tls_;
};

class UploadArtifacts : public ::testing::Test {
 protected:
  // The certificates and the service are created once for the whole suite. They are deleted in
  // reverse order: the service, then the certificates, then their folder.
  static void SetUpTestSuite() {
    folder_ = new TempDir;
    certificates_ = new tovisk::testing::TestCertificates(folder_->path(), "IP:127.0.0.1");
    service_ = new UploadService(*certificates_);
  }
  static void TearDownTestSuite() {
    delete service_;
    delete certificates_;
    delete folder_;
  }

  void SetUp() override { make_repo(project_.path(), true); }

  const fs::path bundle() const { return project_.path() / ".tovisk-bundle"; }

  static TempDir* folder_;
  static tovisk::testing::TestCertificates* certificates_;
  static UploadService* service_;

  // Member initializers run after SetUpTestSuite, so certificates_ already exists. Only the test
  // authority is trusted, and the missing SSL_CERT_DIR keeps other roots out.
  ScopedEnv trust_{"SSL_CERT_FILE", certificates_->ca_pem().c_str()};
  ScopedEnv no_other_roots_{"SSL_CERT_DIR", "/nonexistent"};
  TempDir project_;
  RunnerState state_;
  // Declared after state_ so that it is constructed from an initialized state.
  Workspace workspace_{state_};
};

TempDir* UploadArtifacts::folder_ = nullptr;
tovisk::testing::TestCertificates* UploadArtifacts::certificates_ = nullptr;
UploadService* UploadArtifacts::service_ = nullptr;

TEST_F(UploadArtifacts, PutsTheGitBundleAndRemovesIt) {
  // The service is shared across tests, so the check counts records added relative to this
  // starting number.
  const std::size_t before = service_->records().size();
  const auto reply = workspace_.upload_artifacts(project_.path(), service_->upload_url("ok?sig=1"));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(*reply, json({{"uploaded", true}}));
  EXPECT_FALSE(fs::exists(bundle()));

  const json records = service_->records();
  ASSERT_EQ(records.size(), before + 1);
  const json& upload = records.back();
  EXPECT_EQ(upload["method"], "PUT");
  // The query string is kept in the target exactly as it was passed in.
  EXPECT_EQ(upload["target"], "/upload/ok?sig=1");
  // head holds the first bytes of the uploaded body, which start with the git bundle signature.
  EXPECT_EQ(upload["head"], "# v2 git bundle\n");
  EXPECT_GT(upload["size"].get<std::size_t>(), 100u);
  int content_types = 0;
  for (const auto& header : upload["headers"]) {
    if (header[0].get<std::string>() == "content-type") {
      ++content_types;
      EXPECT_EQ(header[1], "application/octet-stream");
    }
  }
  // Exactly one content-type header is sent, not one per layer.
  EXPECT_EQ(content_types, 1);
}

// Regression: git wrote the bundle into the project through whatever `.tovisk-bundle` was there
// (git follows a link when it replaces a file), so a repository that committed a symbolic link of
// that name had the bundle written over the file it named outside the project, here a stand-in
// for ~/.bashrc; a committed file of that name was overwritten and then deleted. The project's
// own entry is now never written, followed or removed, and the upload still goes through.
TEST_F(UploadArtifacts, AProjectsOwnBundleEntryIsNeitherWrittenNorFollowedNorRemoved) {
  // Each case commits a .tovisk-bundle entry into the published repository, which is then cloned
  // as the project.
  const struct {
    const char* what;
    std::function<void(const fs::path& repo, const fs::path& outside)> plant;
  } cases[] = {
      {"a link to a file outside",
       [](const fs::path& repo, const fs::path& outside) {
         write_text(outside / ".bashrc", "alias ll='ls -l'\n");
         fs::create_symlink(outside / ".bashrc", repo / ".tovisk-bundle");
       }},
      {"a link to a file outside that does not exist yet",
       [](const fs::path& repo, const fs::path& outside) {
         fs::create_symlink(outside / ".profile", repo / ".tovisk-bundle");
       }},
      {"a link to a folder outside",
       [](const fs::path& repo, const fs::path& outside) {
         fs::create_directory(outside / "config");
         write_text(outside / "config" / "settings", "keep\n");
         fs::create_symlink(outside / "config", repo / ".tovisk-bundle");
       }},
      {"a file of the project's own",
       [](const fs::path& repo, const fs::path&) {
         write_text(repo / ".tovisk-bundle", "mine\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir published;
    TempDir project;
    TempDir outside;
    TempDir scratch;
    // The repository as it was published, then checked out as git does by default (links as
    // links).
    make_repo(published.path(), false);
    c.plant(published.path(), outside.path());
    sh("cd '" + published.path().string() +
       "' && git add -A && git -c user.name=Dev -c user.email=dev@example.com commit -qm first "
       "2>&1");
    sh("git clone -q '" + published.path().string() + "' '" + project.path().string() + "' 2>&1");
    const auto project_before = snapshot(project.path());
    // Confirms that the clone actually checked out the planted entry.
    ASSERT_TRUE(project_before.contains(".tovisk-bundle"));
    const auto outside_before = snapshot(outside.path());
    const std::size_t uploads_before = service_->records().size();

    // Kept in an optional so that the TMPDIR override can end in an inner scope before the checks.
    std::optional<tovisk::runner::WorkspaceResult> reply;
    {
      // TMPDIR points at scratch, so anything the upload leaves in its temporary folder shows up
      // below.
      const ScopedEnv temporary("TMPDIR", scratch.path().c_str());
      reply = workspace_.upload_artifacts(project.path(), service_->upload_url("own"));
    }

    ASSERT_TRUE(reply->has_value()) << reply->error();
    EXPECT_EQ(**reply, json({{"uploaded", true}}));
    // Both snapshots match byte for byte, including each link's target, so nothing outside or
    // inside the project was written, followed or removed.
    EXPECT_EQ(snapshot(outside.path()), outside_before);
    EXPECT_EQ(snapshot(project.path()), project_before);
    EXPECT_TRUE(fs::is_empty(scratch.path()));  // the shell's own folder went with the upload
    const json records = service_->records();
    ASSERT_EQ(records.size(), uploads_before + 1);
    EXPECT_EQ(records.back()["head"], "# v2 git bundle\n");
  }
}

TEST_F(UploadArtifacts, RefusesAddressesThatAreNotHttpsWithoutRunningAnything) {
  // A stop is made pending first. It stays pending at the end only if the upload ran no command.
  state_.stops.request();  // a command run would take it
  for (const std::string url :
       {"http://127.0.0.1/upload/x", "https:/", "", "HTTPS://x.test/a", "ftp://example.com/x"}) {
    const auto reply = workspace_.upload_artifacts(project_.path(), url);
    ASSERT_FALSE(reply.has_value()) << url;
    EXPECT_EQ(reply.error(), engine::kDownloadStaysHere) << url;
  }
  EXPECT_TRUE(state_.stops.pending());
  // No bundle was written for any refused address.
  EXPECT_FALSE(fs::exists(bundle()));
}

TEST_F(UploadArtifacts, FailedUploadsAreOneMessageAndLeaveNoBundle) {
  const struct {
    json lever;
    std::string url;
  } cases[] = {
      {{{"status", 400}}, service_->upload_url("refused")},
      {{{"status", 503}}, service_->upload_url("busy")},
      {{{"drop", true}}, service_->upload_url("dropped")},
      {{{"status", 200}}, "https://"},  // long enough, but no address to send to
      {{{"status", 200}}, "https://127.0.0.1:1/upload/nobody-listens"},
  };
  for (const auto& c : cases) {
    service_->lever(c.lever);
    const auto reply = workspace_.upload_artifacts(project_.path(), c.url);
    ASSERT_FALSE(reply.has_value()) << c.lever << " " << c.url;
    EXPECT_EQ(reply.error(), engine::kCouldntUpload) << c.lever << " " << c.url;
    EXPECT_FALSE(fs::exists(bundle()));
  }
  // The lever is reset to 200 so that later tests sharing the service get normal answers.
  service_->lever({{"status", 200}});
}

TEST_F(UploadArtifacts, UntrustedServerIsRefused) {
  // Overrides the fixture's trusted file for this test only, so the service's certificate does not
  // verify and the upload fails.
  ScopedEnv other_roots("SSL_CERT_FILE", "/nonexistent.pem");
  const auto reply = workspace_.upload_artifacts(project_.path(), service_->upload_url("x"));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), engine::kCouldntUpload);
}

TEST_F(UploadArtifacts, PackingFailuresAndAPendingStop) {
  TempDir empty_repo;
  // A repository with no commits gives git nothing to bundle, so the reply is the packing error
  // and scratch stays empty.
  make_repo(empty_repo.path(), false);  // nothing to bundle
  TempDir scratch;
  const ScopedEnv temporary("TMPDIR", scratch.path().c_str());
  const auto empty = workspace_.upload_artifacts(empty_repo.path(), service_->upload_url("x"));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), engine::kCouldntPack);
  EXPECT_TRUE(fs::is_empty(scratch.path()));

  // A pending stop ends the upload with "Stopped.", leaving neither a bundle in the project nor
  // anything in scratch.
  state_.stops.request();
  const auto stopped = workspace_.upload_artifacts(project_.path(), service_->upload_url("x"));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), "Stopped.");
  EXPECT_FALSE(fs::exists(bundle()));
  EXPECT_TRUE(fs::is_empty(scratch.path()));
}

}  // namespace
