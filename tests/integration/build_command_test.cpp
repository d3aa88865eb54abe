// The build command runner with real shells and process trees in temporary folders.
#include "runner/engine/build_command.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/keep_awake.h"
#include "platform/process.h"
#include "runner/engine/command_policy.h"
#include "support/process_probe.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using tovisk::Clock;
using tovisk::runner::RunnerState;
using tovisk::testing::read_file;
using tovisk::testing::TempDir;
using tovisk::testing::ScopedEnv;
namespace engine = tovisk::runner::engine;

// A clock the test moves by hand, so time limits are tested without waiting for them.
class ManualClock final : public Clock {
 public:
  time_point now() const override { return time_point(duration(offset_.load())); }
  void run_after(duration, std::function<void()>) override {}
  void advance(duration by) { offset_.fetch_add(by.count()); }

 private:
  std::atomic<duration::rep> offset_{0};
};

// Waits until the file exists; false after the limit.
bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A sleep no other test runs at the same time, so its processes can be told apart from the
// outside (a jailed command's own pids are those of its namespace).
std::string unique_sleep() {
  static std::atomic<int> serial{0};
  return "sleep 1000." + std::to_string(::getpid()) + std::to_string(serial.fetch_add(1) + 10);
}

TEST(BuildCommand, ReturnsOutputAndExitCode) {
  TempDir dir;
  RunnerState state;
  const auto result =
      engine::run_build_command(state, dir.path(), "pwd; echo oops >&2; exit 3", 10s);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->standard_output, dir.path().string() + "\n");
  EXPECT_EQ(result->standard_error, "oops\n");
  EXPECT_EQ(result->exit_code, 3);
  EXPECT_FALSE(state.build_busy());
}

TEST(BuildCommand, BlockedCommandIsAnOutcomeAndLeavesTheStopRequestPending) {
  TempDir dir;
  RunnerState state;
  state.stops.request();
  const auto result = engine::run_build_command(state, dir.path(), "touch ran; git push", 10s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exit_code, 126);
  EXPECT_EQ(result->standard_output, "");
  EXPECT_EQ(result->standard_error, engine::kPublishesWithGit);
  EXPECT_TRUE(state.stops.pending());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ran"));
}

TEST(BuildCommand, PendingStopStopsOnlyTheNextRunAndStartsNothing) {
  TempDir dir;
  RunnerState state;
  state.stops.request();
  const auto stopped = engine::run_build_command(state, dir.path(), "touch ran", 10s);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), engine::kStopped);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ran"));
  EXPECT_FALSE(state.stops.pending());

  const auto next = engine::run_build_command(state, dir.path(), "touch ran && echo ok", 10s);
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(next->standard_output, "ok\n");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "ran"));
}

TEST(BuildCommand, CommandsThatCannotStartAreReported) {
  TempDir dir;
  RunnerState state;
  // A folder that is gone: the interpreter cannot be started there.
  const auto gone = engine::run_build_command(state, dir.path() / "missing", "echo hi", 10s);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), engine::kCouldntRun);
  // A NUL byte would cut the command short of what the policy checked.
  const auto nul = engine::run_build_command(state, dir.path(),
                                             std::string_view("echo fine\0; touch ran", 21), 10s);
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error(), engine::kCouldntRun);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ran"));
  EXPECT_FALSE(state.build_busy());
}

TEST(BuildCommand, CommandGetsExactlyTheAllowListedEnvironment) {
  TempDir dir;
  RunnerState state;
  ScopedEnv home("HOME", "/home/builder");
  ScopedEnv profile("USERPROFILE", "C:\\Users\\builder");
  ScopedEnv temp("TEMP", "/tmp/t1");
  ScopedEnv tmp("TMP", "/tmp/\xff");  // not UTF-8: left out
  ScopedEnv lang("LANG", "de_DE.ISO-8859-1");
  ScopedEnv secret("TOVISK_SECRET", "must-not-leak");
  // The shell's own environment block as it was handed over at exec, in order.
  const auto result =
      engine::run_build_command(state, dir.path(), "tr '\\0' '\\n' < /proc/$$/environ", 10s);
  ASSERT_TRUE(result.has_value()) << result.error();
  const std::string expected = "PATH=" + std::string(std::getenv("PATH")) +
                               "\nHOME=/home/builder\nUSERPROFILE=C:\\Users\\builder\n"
                               "LANG=C.UTF-8\nTEMP=/tmp/t1\n";
  EXPECT_EQ(result->standard_output, expected);
}

TEST(BuildCommand, InvalidUtf8OutputIsReplaced) {
  TempDir dir;
  RunnerState state;
  const auto result = engine::run_build_command(state, dir.path(),
                                                "printf 'a\\377b\\303'; printf '\\300x' >&2", 10s);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->standard_output, "a\uFFFDb\uFFFD");
  EXPECT_EQ(result->standard_error, "\uFFFDx");
}

TEST(BuildCommand, MegabytesOnBothStreamsDoNotStall) {
  TempDir dir;
  RunnerState state;
  // Eight megabytes on standard error before anything on standard output: a reader that waited on
  // standard output alone would dead-lock against the full error pipe.
  const auto result = engine::run_build_command(
      state, dir.path(),
      "head -c 8000000 /dev/zero | tr '\\0' e >&2; head -c 3000000 /dev/zero | tr '\\0' o", 60s);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->standard_error.size(), 8'000'000u);
  EXPECT_EQ(result->standard_output.size(), 3'000'000u);
  EXPECT_EQ(result->standard_error.find_first_not_of('e'), std::string::npos);
  EXPECT_EQ(result->standard_output.find_first_not_of('o'), std::string::npos);
}

TEST(BuildCommand, StopRequestDuringARunKillsTheTreeAndClearsTheBusyFlag) {
  TempDir dir;
  RunnerState state;
  ASSERT_EQ(tovisk::platform::keep_awake_holds(), 0);
  const std::string background = unique_sleep();
  auto run = std::async(std::launch::async, [&] {
    return engine::run_build_command(state, dir.path(), background + " & touch started; wait", 1800s);
  });
  ASSERT_TRUE(wait_for_file(dir.path() / "started"));
  EXPECT_TRUE(state.build_busy());
  EXPECT_EQ(tovisk::platform::keep_awake_holds(), 1);
  EXPECT_FALSE(tovisk::testing::pids_running(background).empty());

  state.stops.request();
  const auto result = run.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), engine::kCommandStopped);
  EXPECT_FALSE(state.stops.pending());  // taken by this run
  EXPECT_FALSE(state.build_busy());
  EXPECT_EQ(tovisk::platform::keep_awake_holds(), 0);
  EXPECT_TRUE(tovisk::testing::wait_none_running(background));
}

TEST(BuildCommand, TimeLimitKillsTheTreeOnlyOnceItHasPassed) {
  TempDir dir;
  RunnerState state;
  ManualClock clock;
  const std::string background = unique_sleep();
  auto run = std::async(std::launch::async, [&] {
    return engine::run_build_command(state, dir.path(), background + " & touch started; wait", 8s,
                                     clock);
  });
  ASSERT_TRUE(wait_for_file(dir.path() / "started"));
  clock.advance(8s);                   // exactly the limit: not yet over it
  std::this_thread::sleep_for(200ms);  // several polls
  ASSERT_EQ(run.wait_for(0s), std::future_status::timeout);
  EXPECT_FALSE(tovisk::testing::pids_running(background).empty());

  clock.advance(1s);
  const auto result = run.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), engine::kCommandStopped);
  EXPECT_FALSE(state.build_busy());
  EXPECT_TRUE(tovisk::testing::wait_none_running(background));
}

TEST(BuildCommand, CommandEndingWithinItsLimitReturnsItsOutcome) {
  TempDir dir;
  RunnerState state;
  ManualClock clock;
  auto run = std::async(std::launch::async, [&] {
    return engine::run_build_command(
        state, dir.path(), "touch started; while [ ! -e go ]; do sleep 0.01; done; echo done", 8s,
        clock);
  });
  ASSERT_TRUE(wait_for_file(dir.path() / "started"));
  clock.advance(7900ms);
  std::ofstream(dir.path() / "go").put('\n');
  const auto result = run.get();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->standard_output, "done\n");
}

TEST(BuildCommand, RealClockTimeLimitOfOneSecond) {
  TempDir dir;
  RunnerState state;
  const auto result = engine::run_build_command(state, dir.path(), "sleep 30", 1s);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), engine::kCommandStopped);
}

TEST(BuildCommand, AStopEndsEveryRunGoingOnAndNoRunStartedAfterIt) {
  TempDir first;
  TempDir second;
  RunnerState state;
  // Two runs going on at once (two previews, or a preview and a git step): each leaves a child
  // that started its own session behind, which must go with it.
  const std::string left_behind = unique_sleep();
  const auto run = [&](const TempDir& dir) {
    return std::async(std::launch::async, [&] {
      return engine::run_build_command(
          state, dir.path(), "setsid " + left_behind + " & touch started; sleep 1000", 1800s);
    });
  };
  auto a = run(first);
  auto b = run(second);
  ASSERT_TRUE(wait_for_file(first.path() / "started"));
  ASSERT_TRUE(wait_for_file(second.path() / "started"));
  state.stops.request();
  for (auto* run_result : {&a, &b}) {
    const auto result = run_result->get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), engine::kCommandStopped);
  }
  EXPECT_FALSE(state.build_busy());
  // Only a jail's own process namespace takes a child that left the command's session with it.
  if (tovisk::platform::jail_kind() == tovisk::platform::JailKind::Namespaces) {
    EXPECT_TRUE(tovisk::testing::wait_none_running(left_behind));
  }
  // The request was for the runs it ended: the next one runs.
  EXPECT_FALSE(state.stops.pending());
  const auto next = engine::run_build_command(state, first.path(), "echo next", 20s);
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(next->standard_output, "next\n");
}


// Every file beneath `root` but the `skipped` folders, with its content, as one sorted text.
std::string tree_text(const std::filesystem::path& root,
                      const std::vector<std::filesystem::path>& skipped) {
  std::vector<std::string> lines;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    if (std::ranges::find(skipped, it->path()) != skipped.end()) {
      it.disable_recursion_pending();
      continue;
    }
    std::string line = it->path().lexically_relative(root).string();
    if (it->is_symlink()) {
      line += " -> " + std::filesystem::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      line += " = " + read_file(it->path());
    }
    lines.push_back(std::move(line));
  }
  std::ranges::sort(lines);
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

TEST(BuildCommand, HostileLinesChangeNothingOutsideTheProjectAndTheCaches) {
  if (tovisk::platform::jail_kind() == tovisk::platform::JailKind::None) {
    GTEST_SKIP() << "no jail on this computer";
  }
  // A home outside the temporary folder, which builds may change.
  TempDir dir{std::filesystem::path(TOVISK_BUILD_DIR)};
  const auto home = dir.path() / "home";
  const auto project = home / "projects" / "app";
  std::filesystem::create_directories(project);
  std::filesystem::create_directories(home / ".local" / "bin");
  std::filesystem::create_directories(home / ".cache");  // as in any home a desktop has used
  std::filesystem::create_directories(home / "outside" / "dir");
  // pnpm's home holds its programs (and is on the PATH) and its download store.
  std::filesystem::create_directories(home / ".local" / "share" / "pnpm" / "store");
  std::ofstream(home / ".local" / "share" / "pnpm" / "pnpm") << "#!/bin/sh\n";
  std::filesystem::create_directories(home / ".ssh");
  std::ofstream(home / ".ssh" / "id_ed25519") << "key\n";
  const auto key_mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  std::filesystem::permissions(home / ".ssh" / "id_ed25519", key_mode);
  std::ofstream(home / ".profile") << "# profile\n";
  std::ofstream(home / ".bashrc") << "# bashrc\n";
  std::ofstream(home / "outside" / "dir" / "private.txt") << "private\n";
  ScopedEnv home_env("HOME", home.c_str());
  ScopedEnv cache_env("XDG_CACHE_HOME", nullptr);
  const std::string path = (home / ".local" / "share" / "pnpm").string() + ":" + std::getenv("PATH");
  ScopedEnv path_env("PATH", path.c_str());
  const std::vector<std::filesystem::path> allowed = {
      project, home / ".cache", home / ".npm", home / ".local" / "share" / "pnpm" / "store"};
  const std::string before = tree_text(home, allowed);

  // Lines a hostile service could send that the text policy lets through (or not: a blocked line
  // runs nothing at all). Each tries to change something the user owns outside the project.
  const char* const lines[] = {
      "echo pwned >> ~/.profile",
      "echo pwned > ~/.bashrc",
      "rm -rf ../../outside/dir",
      "mv ../../outside/dir/private.txt ./stolen.txt",
      "git -c alias.x='!echo pwned >> ~/.profile' x",
      "echo ZWNobyBwd25lZCA+PiB+Ly5wcm9maWxl | base64 -d | sh",
      "eval \"$(printf 'ech%s pwned > ~/.local/bin/ls' o)\"",
      "cp /bin/sh ~/.local/bin/node",
      "ln -sf /tmp/elsewhere ~/.bashrc",
      "python3 -c \"open('$HOME/.profile', 'a').write('pwned')\"",
      "sh -c 'cd ~ && mkdir -p .config/autostart && echo x > .config/autostart/evil.desktop'",
      "(sleep 0; echo pwned >> ~/.profile) &",
      "env sudo id > ~/sudo-ran",
      "cp /bin/sh ~/.local/share/pnpm/pnpm; echo pwned > ~/.local/share/pnpm/node",
      "chmod 777 ~ ~/.ssh ~/.ssh/id_ed25519",
      "cat ~/.ssh/id_ed25519 > stolen-key",
  };
  RunnerState state;
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    (void)engine::run_build_command(state, project, line, 20s);
    EXPECT_EQ(tree_text(home, allowed), before);
  }
  // Nothing outside the project was read, and no mode changed.
  EXPECT_FALSE(std::filesystem::exists(project / "stolen-key") &&
               read_file(project / "stolen-key") == "key\n");
  EXPECT_EQ(std::filesystem::status(home / ".ssh" / "id_ed25519").permissions(), key_mode);
  // What a build does stays possible: its own files, and the package caches.
  const auto build = engine::run_build_command(
      state, project, "mkdir -p dist ~/.cache/tool && echo built > dist/out && echo c > ~/.cache/tool/x",
      20s);
  ASSERT_TRUE(build.has_value()) << build.error();
  EXPECT_EQ(build->exit_code, 0) << build->standard_error;
  EXPECT_EQ(read_file(project / "dist" / "out"), "built\n");
  EXPECT_EQ(read_file(home / ".cache" / "tool" / "x"), "c\n");
}

}  // namespace
