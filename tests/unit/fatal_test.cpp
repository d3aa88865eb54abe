#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "util/fatal.h"

namespace fs = std::filesystem;
using namespace tovisk;

namespace {

fs::path temp_dir() {
  char tmpl[] = "/tmp/tovisk-crash-XXXXXX";
  return fs::path(mkdtemp(tmpl));
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned mode_of(const fs::path& p) {
  struct stat info {};
  return ::lstat(p.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

}  // namespace

TEST(FatalRecord, LocationThenMessage) {
  const auto where = std::source_location::current();
  const std::string record = fatal::format_record(where, "web url: bad");
  EXPECT_TRUE(record.ends_with(":\nweb url: bad"));
  EXPECT_NE(record.find(std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":"),
            std::string::npos);
  EXPECT_EQ(fatal::format_record(where, "").find('\n'), std::string::npos);
}

// The folder and the log as an older version left them, open to others: the next record makes
// them the owner's alone.
TEST(CrashLogDeathTest, FallsBackToHomeAndAppends) {
  const auto home = temp_dir();
  fs::create_directories(home / ".tovisk");
  std::ofstream(home / ".tovisk" / "crash.log") << "earlier\n";
  fs::permissions(home / ".tovisk", fs::perms(0755));
  fs::permissions(home / ".tovisk" / "crash.log", fs::perms(0644));
  EXPECT_EXIT(
      {
        unsetenv("LOCALAPPDATA");
        setenv("HOME", home.c_str(), 1);
        fatal::report(fatal::format_record(std::source_location::current(), "first"));
        fatal::fail("second");
      },
      ::testing::ExitedWithCode(1), "tovisk panic: .*\nsecond");
  const std::string log = slurp(home / ".tovisk" / "crash.log");
  EXPECT_TRUE(log.starts_with("earlier\n"));
  EXPECT_NE(log.find(":\nfirst\n"), std::string::npos);
  EXPECT_NE(log.find(":\nsecond\n"), std::string::npos);
  EXPECT_EQ(mode_of(home / ".tovisk"), 0700u);
  EXPECT_EQ(mode_of(home / ".tovisk" / "crash.log"), 0600u);
  fs::remove_all(home);
}

// The folders made for the log and the log itself are the owner's alone, whatever the umask.
TEST(CrashLogDeathTest, LocalAppDataWinsAndMissingFoldersAreCreated) {
  const auto base = temp_dir();
  EXPECT_EXIT(
      {
        setenv("LOCALAPPDATA", (base / "a" / "b").c_str(), 1);
        setenv("HOME", base.c_str(), 1);
        ::umask(0);
        fatal::fail("boom");
      },
      ::testing::ExitedWithCode(1), "boom");
  EXPECT_NE(slurp(base / "a" / "b" / "Tovisk" / "crash.log").find("boom"), std::string::npos);
  EXPECT_FALSE(fs::exists(base / ".tovisk"));
  for (const fs::path& folder : {base / "a", base / "a" / "b", base / "a" / "b" / "Tovisk"}) {
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
  EXPECT_EQ(mode_of(base / "a" / "b" / "Tovisk" / "crash.log"), 0600u);
  fs::remove_all(base);
}

TEST(CrashLogDeathTest, NoFolderOrReadOnlyFolderStillEndsOnce) {
  EXPECT_EXIT(
      {
        unsetenv("LOCALAPPDATA");
        unsetenv("HOME");
        fatal::fail("nowhere to log");
      },
      ::testing::ExitedWithCode(1), "tovisk panic: .*nowhere to log");
  // Folders that cannot take the log, even for root: a file where the folder should be, a folder
  // where the log file should be, and a link there, which is not followed.
  const auto base = temp_dir();
  std::ofstream(base / "file") << "x";
  fs::create_directories(base / "dir" / "Tovisk" / "crash.log");
  fs::create_directories(base / "link" / "Tovisk");
  std::ofstream(base / "elsewhere") << "someone else's\n";
  fs::create_symlink(base / "elsewhere", base / "link" / "Tovisk" / "crash.log");
  for (const fs::path& local : {base / "file", base / "dir", base / "link"}) {
    EXPECT_EXIT(
        {
          setenv("LOCALAPPDATA", local.c_str(), 1);
          fatal::fail("unwritable");
        },
        ::testing::ExitedWithCode(1), "tovisk panic: .*\nunwritable\n$");
  }
  EXPECT_EQ(slurp(base / "elsewhere"), "someone else's\n");
  fs::remove_all(base);
}

TEST(CrashLogDeathTest, UncaughtExceptionGoesThroughTheHook) {
  const auto base = temp_dir();
  EXPECT_EXIT(
      {
        setenv("LOCALAPPDATA", base.c_str(), 1);
        fatal::install_hook();
        // An exception escaping a thread ends in std::terminate, past any test framework.
        std::thread([] { throw std::runtime_error("escaped"); }).join();
      },
      ::testing::ExitedWithCode(1), "tovisk panic: .*uncaught exception: escaped");
  EXPECT_NE(slurp(base / "Tovisk" / "crash.log").find("escaped"), std::string::npos);
  fs::remove_all(base);
}
