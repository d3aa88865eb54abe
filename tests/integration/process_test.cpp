// Child processes as the runner starts them: exact environment, pipes, failures to start, and a
// process group that takes background children down with it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/process_probe.h"
#include "support/temp_dir.h"

namespace {

using namespace tovisk::platform;
using tovisk::testing::TempDir;

std::string run_and_read(SpawnSpec spec) {
  spec.out = Stdio::Pipe;
  auto child = spawn(spec);
  EXPECT_TRUE(child.has_value());
  if (!child) return {};
  std::string out;
  EXPECT_TRUE(read_to_end(child->out.get(), out));
  EXPECT_EQ(wait_for_exit(child->pid).value_or(-1), 0);
  return out;
}

TEST(Process, RunsWithExactlyTheGivenEnvironmentFolderAndArguments) {
  TempDir dir;
  SpawnSpec spec{.program = "/bin/sh",
                 .args = {"-c", "env; pwd; printf '%s|' \"$0\"", "one arg"},
                 .cwd = dir.path(),
                 .environment = EnvironmentList{{"B", "2"}, {"A", "x y"}}};
  const std::string out = run_and_read(spec);
  // sh adds PWD (and on some systems SHLVL/_) itself; nothing of ours leaks in.
  EXPECT_NE(out.find("B=2\n"), std::string::npos);
  EXPECT_NE(out.find("A=x y\n"), std::string::npos);
  EXPECT_EQ(out.find("HOME="), std::string::npos);
  EXPECT_EQ(out.find("PATH="), std::string::npos);
  EXPECT_NE(out.find(dir.path().string() + "\none arg|"), std::string::npos);
}

TEST(Process, InputAndErrorPipesAndExitCodes) {
  auto child = spawn({.program = "/bin/sh",
                      .args = {"-c", "cat; echo oops >&2; exit 7"},
                      .in = Stdio::Pipe,
                      .out = Stdio::Pipe,
                      .err = Stdio::Pipe});
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(write_all(child->in.get(), "hello\n"));
  child->in.reset();
  std::string out, err;
  ASSERT_TRUE(read_to_end(child->out.get(), out));
  ASSERT_TRUE(read_to_end(child->err.get(), err));
  EXPECT_EQ(out, "hello\n");
  EXPECT_EQ(err, "oops\n");
  EXPECT_EQ(wait_for_exit(child->pid).value_or(-1), 7);
}

TEST(Process, FailuresToStartAreReportedAndLeaveNoChild) {
  EXPECT_FALSE(spawn({.program = "/nonexistent/program"}).has_value());
  EXPECT_FALSE(spawn({.program = "tovisk-no-such-program-anywhere"}).has_value());
  EXPECT_FALSE(spawn({.program = "/bin/true", .cwd = "/nonexistent/folder"}).has_value());
  auto found_in_path = spawn({.program = "true"});
  ASSERT_TRUE(found_in_path.has_value());
  EXPECT_EQ(wait_for_exit(found_in_path->pid).value_or(-1), 0);
}

TEST(Process, KillingTheGroupEndsBackgroundChildren) {
  auto child = spawn({.program = "/bin/sh",
                      .args = {"-c", "sleep 300 & echo $!; wait"},
                      .out = Stdio::Pipe});
  ASSERT_TRUE(child.has_value());
  std::string line;
  char c;
  while (::read(child->out.get(), &c, 1) == 1 && c != '\n') line += c;
  const pid_t background = std::stoi(line);
  ASSERT_TRUE(tovisk::testing::process_runs(background));
  kill_group(child->pid);
  EXPECT_EQ(wait_for_exit(child->pid).value_or(-1), 128 + SIGKILL);
  EXPECT_TRUE(tovisk::testing::wait_process_gone(background));
}

TEST(Process, ChildrenStartWithDefaultSignalHandling) {
  ::signal(SIGPIPE, SIG_IGN);
  // `yes` ends by SIGPIPE when `head` goes; with SIGPIPE ignored it would spin on EPIPE errors
  // and print them.
  const std::string out = run_and_read(
      {.program = "/bin/sh", .args = {"-c", "yes 2>&1 | head -n 2; echo done"}});
  EXPECT_EQ(out, "y\ny\ndone\n");
}

}  // namespace

namespace {

// Every file and folder beneath `root` with its content (folders and links marked), as one text.
std::string snapshot(const std::filesystem::path& root) {
  std::vector<std::string> lines;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    std::string line = entry.path().lexically_relative(root).string();
    if (entry.is_symlink()) {
      line += " -> " + std::filesystem::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      line += "/";
    } else if (entry.is_regular_file()) {
      line += " = " + std::to_string(entry.file_size());
    } else {
      line += " (special)";
    }
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

}  // namespace

TEST(Process, AConfinedChildChangesFilesOnlyWhereItMay) {
  if (!can_confine_writes()) GTEST_SKIP() << "this kernel has no Landlock";
  TempDir dir;
  const auto inside = dir.path() / "project";
  const auto outside = dir.path() / "outside";
  std::filesystem::create_directories(inside);
  std::filesystem::create_directories(outside / "folder");
  for (const char* name : {"keep", "remove-me", "truncate-me"}) {
    std::ofstream(outside / name) << "outside";
  }
  const std::string before = snapshot(outside);
  // Each line tries one way of changing the outside folder, then the same inside the project;
  // a grandchild and a shell's own redirection are confined as well.
  const std::string script = R"(
    for where in "$OUT" "$IN"; do
      echo new > "$where/new-file"
      echo more >> "$where/keep"
      rm -f "$where/remove-me"
      mkdir "$where/new-folder"
      rmdir "$where/folder"
      ln -s /etc/passwd "$where/link"
      mv "$where/keep" "$where/moved"
      truncate -s 0 "$where/truncate-me"
      sh -c 'echo grandchild > "$1/grandchild"' - "$where"
      mkfifo "$where/fifo"
    done 2>/dev/null
    exit 0)";
  std::ofstream(inside / "keep") << "inside";
  std::ofstream(inside / "remove-me") << "inside";
  std::ofstream(inside / "truncate-me") << "inside";
  std::filesystem::create_directories(inside / "folder");
  SpawnSpec spec{.program = "/bin/sh",
                 .args = {"-c", script},
                 .cwd = inside,
                 .environment = EnvironmentList{{"PATH", "/usr/bin:/bin"},
                                                {"OUT", outside.string()},
                                                {"IN", inside.string()}},
                 .writable = std::vector<std::filesystem::path>{inside, "/dev/null"}};
  run_and_read(spec);
  EXPECT_EQ(snapshot(outside), before);
  EXPECT_EQ(snapshot(inside),
            "fifo (special)\ngrandchild = 11\nlink -> /etc/passwd\nmoved = 11\nnew-file = 4\n"
            "new-folder/\ntruncate-me = 0\n")
      << "the project folder itself stays writable";
}
