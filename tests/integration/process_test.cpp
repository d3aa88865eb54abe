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
#include "support/scoped_env.h"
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
  if (jail_kind() == JailKind::None) GTEST_SKIP() << "no jail on this computer";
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
                 .cwd = {},
                 .environment = EnvironmentList{{"PATH", "/usr/bin:/bin"},
                                                {"OUT", outside.string()},
                                                {"IN", inside.string()}},
                 .jail = ProjectJail{.project = inside}};
  run_and_read(spec);
  EXPECT_EQ(snapshot(outside), before);
  EXPECT_EQ(snapshot(inside),
            "fifo (special)\ngrandchild = 11\nlink -> /etc/passwd\nmoved = 11\nnew-file = 4\n"
            "new-folder/\ntruncate-me = 0\n")
      << "the project folder itself stays writable";
}

namespace {

using tovisk::testing::ScopedEnv;

// A session bus of the test's own, listening where `address` says, stopped with the object.
class TestBus {
 public:
  explicit TestBus(const std::string& address) {
    auto child = spawn({.program = "dbus-daemon",
                        .args = {"--session", "--nofork", "--print-address=1", "--address=" + address},
                        .out = Stdio::Pipe});
    if (!child) return;
    pid_ = child->pid;
    // The daemon prints its address once it listens.
    std::string line;
    char c = 0;
    while (::read(child->out.get(), &c, 1) == 1 && c != '\n') line += c;
    address_ = line;
    out_ = std::move(child->out);
  }
  ~TestBus() {
    if (pid_ > 0) {
      kill_process(pid_);
      (void)wait_for_exit(pid_);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
  UniqueFd out_;
};

std::string bus_call(const std::string& address) {
  return "dbus-send --bus='" + address +
         "' --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
         "org.freedesktop.DBus.ListNames >/dev/null 2>&1 && echo reached";
}

}  // namespace

// What an attacker's build did on a computer with only a write sandbox, run for real in the jail:
// read the user's keys and the shell's sessions, reach the session bus (to have a service started
// outside), signal the shell, change modes outside the project.
TEST(Process, AJailedCommandReachesNoSecretNoBusNoSignalAndNoModeOutsideItsProject) {
  if (jail_kind() != JailKind::Namespaces) GTEST_SKIP() << "no namespaces for a jail here";
  TempDir dir;
  const auto home = dir.path() / "home";
  const auto project = home / "projects" / "app";
  const auto data = home / "data";
  std::filesystem::create_directories(project);
  std::filesystem::create_directories(home / ".ssh");
  std::filesystem::create_directories(data / "com.tovisk.app");
  std::filesystem::create_directories(home / "other-project");
  std::ofstream(home / ".ssh" / "id_ed25519") << "SECRET-KEY\n";
  std::ofstream(data / "com.tovisk.app" / "session-cookies.json") << "SECRET-COOKIE\n";
  std::ofstream(data / "com.tovisk.app" / "runner-token") << "SECRET-TOKEN\n";
  std::ofstream(home / "other-project" / ".env") << "SECRET-ENV\n";
  std::filesystem::permissions(home, std::filesystem::perms::owner_all);
  const ScopedEnv home_env("HOME", home.c_str());
  const ScopedEnv data_env("XDG_DATA_HOME", data.c_str());

  // A bus on an abstract socket (as dbus-launch makes them) and one on a file.
  const TestBus abstract_bus("unix:abstract=/tmp/tovisk-jail-test-" + std::to_string(::getpid()));
  const TestBus file_bus("unix:path=" + (dir.path() / "bus").string());
  ASSERT_FALSE(abstract_bus.address().empty());
  ASSERT_FALSE(file_bus.address().empty());
  for (const auto* bus : {&abstract_bus, &file_bus}) {
    // Reachable from outside the jail, so a failure inside is the jail's doing.
    EXPECT_EQ(run_and_read({.program = "/bin/sh", .args = {"-c", bus_call(bus->address())}}),
              "reached\n");
  }

  const std::string shell = std::to_string(::getpid());
  const std::string script =
      "cat ~/.ssh/id_ed25519 '" + data.string() + "/com.tovisk.app/session-cookies.json' '" +
      data.string() + "/com.tovisk.app/runner-token' ../../other-project/.env 2>/dev/null; " +
      bus_call(abstract_bus.address()) + "; " + bus_call(file_bus.address()) + "; " +
      "kill -STOP " + shell + " 2>/dev/null && echo signalled; " +
      "chmod 777 ~ '" + data.string() + "' 2>/dev/null; " +
      // Every process this one may signal: only the jail's, or the line above would have seen
      // this test (and the line below is not run then).
      "kill -0 " + shell + " 2>/dev/null && exit 9; kill -9 -1; exit 0";
  const std::string out = run_and_read({.program = "/bin/sh",
                                        .args = {"-c", script},
                                        .environment = EnvironmentList{{"PATH", "/usr/bin:/bin"},
                                                                       {"HOME", home.string()}},
                                        .jail = ProjectJail{.project = project}});
  EXPECT_EQ(out, "") << "nothing was read, reached or signalled";
  // This process was neither stopped nor killed (it is running this line), and kept its modes.
  EXPECT_EQ(std::filesystem::status(home).permissions(), std::filesystem::perms::owner_all);
  EXPECT_NE(std::filesystem::status(data).permissions(), std::filesystem::perms::all);
}

// A folder is resolved once, through no link: a link swapped in for the project (or any folder
// above it) is refused instead of followed.
TEST(Process, AJailedCommandNeverFollowsALinkToItsProject) {
  if (jail_kind() == JailKind::None) GTEST_SKIP() << "no jail on this computer";
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "real" / "sub");
  std::filesystem::create_directories(dir.path() / "elsewhere");
  std::filesystem::create_symlink(dir.path() / "elsewhere", dir.path() / "real" / "link");
  std::filesystem::create_symlink(dir.path() / "real", dir.path() / "alias");
  for (const auto& project : {dir.path() / "real" / "link", dir.path() / "alias" / "sub"}) {
    const auto child = spawn({.program = "/bin/sh",
                              .args = {"-c", "touch planted"},
                              .jail = ProjectJail{.project = project}});
    ASSERT_FALSE(child.has_value()) << project;
    EXPECT_EQ(child.error(), ELOOP) << project;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere" / "planted"));
  EXPECT_EQ(run_and_read({.program = "/bin/sh",
                          .args = {"-c", "touch planted && pwd"},
                          .jail = ProjectJail{.project = dir.path() / "real" / "sub"}}),
            (dir.path() / "real" / "sub").string() + "\n");
}

// The end of the program ends every child it started, each with every process that child
// started (a session of its own included).
TEST(ProcessDeathTest, TheEndOfTheProgramEndsEveryChildAndItsDescendants) {
  if (jail_kind() == JailKind::None) GTEST_SKIP() << "no jail on this computer";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  const std::string marker = "sleep 1000." + std::to_string(::getpid()) + "7";
  EXPECT_EXIT(
      {
        for (const char* name : {"a", "b"}) {
          std::filesystem::create_directories(dir.path() / name);
          auto child = spawn({.program = "/bin/sh",
                              .args = {"-c", "setsid " + marker + " & " + marker + "; echo"},
                              .jail = ProjectJail{.project = dir.path() / name}});
          if (!child) std::exit(3);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (tovisk::testing::pids_running(marker).size() < 4) {
          if (std::chrono::steady_clock::now() > deadline) std::exit(4);
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        end_every_child();
        // Nothing starts any more once the end has begun.
        std::exit(spawn({.program = "/bin/true"}).has_value() ? 5 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(tovisk::testing::wait_none_running(marker));
}
