// Enrollment and the commands around it: what runner_enroll writes and starts, the
// start-if-enrolled step at start-up, runner_status and runner_stop.
#include "runner/client/runner_link.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <stop_token>
#include <vector>

#include "runner/client/token_file.h"
#include "runner_fakes.h"
#include "util/files.h"

namespace {

using namespace tovisk::runner;
using tovisk::runner::testing::TempDir;

// Each test builds a RunnerLink from facilities() over a fresh temporary data folder, and records
// what the link asks of the tray, the engines and the thread starter instead of letting it happen.
class RunnerLinkTest : public ::testing::Test {
 protected:
  // The lambdas read the fixture's members through this when they are called, so a test that
  // changes app_dir before building a link changes what that link sees; channel_url always yields
  // nothing.
  RunnerFacilities facilities() {
    RunnerFacilities f;
    f.app_data_dir = [this] { return app_dir; };
    f.api_base = [] { return std::string("http://svc.test/_api"); };
    f.channel_url = [](std::string_view, std::string_view) { return std::optional<std::string>(); };
    f.set_tooltip = [this](std::string_view text) { tooltips.emplace_back(text); };
    // Records the id it is given; runner_stop passes an empty id, which the stop test expects as
    // the single entry "".
    f.operations.stop_engines = [this](std::string_view id) { stopped.emplace_back(id); };
    // The runner thread's body is kept, not run: these tests are about starting it.
    f.start_runner_thread = [this](std::function<void(std::stop_token)> body) {
      // Counting the kept bodies tells how many times a runner thread was started, for example one
      // after two enrollments.
      bodies.push_back(std::move(body));
    };
    return f;
  }

  // "<missing>" stands for an unreadable or absent file, so a test can tell it apart from an empty
  // token written as "". Needs app_dir to hold a value.
  std::string token_on_disk() const {
    return tovisk::files::read_all(runner_token_path(*app_dir)).value_or("<missing>");
  }

  TempDir root;
  // The "data" folder does not exist yet, so the first enrollment must create the whole chain;
  // everything lies under root and goes with it.
  std::optional<std::filesystem::path> app_dir = root.path() / "data" / "com.tovisk.app";
  std::vector<std::string> tooltips;
  std::vector<std::string> stopped;
  std::vector<std::function<void(std::stop_token)>> bodies;
};

TEST_F(RunnerLinkTest, EnrollWritesTheTrimmedTokenCreatingTheFolderAndStartsTheRunner) {
  RunnerLink link(facilities());
  // The spaces and the newline are trimmed before the token is written.
  ASSERT_TRUE(runner_enroll(link, "  tok-1 \n").has_value());
  EXPECT_EQ(token_on_disk(), "tok-1");
  EXPECT_EQ(bodies.size(), 1u);
  EXPECT_EQ(link.state().generation.load(), 1u);
  EXPECT_TRUE(link.state().started.load());
}

// Whitespace trims to an empty token, which is still written and still starts the runner.
TEST_F(RunnerLinkTest, AnEmptyTokenIsAcceptedAndStartsTheRunner) {
  RunnerLink link(facilities());
  ASSERT_TRUE(runner_enroll(link, " \t ").has_value());
  EXPECT_EQ(token_on_disk(), "");
  EXPECT_EQ(bodies.size(), 1u);
}

// The second enrollment rewrites the token and raises the generation from 1 to 2, but keeps the
// single runner thread.
TEST_F(RunnerLinkTest, ASecondEnrollmentOnlyBumpsTheGeneration) {
  RunnerLink link(facilities());
  ASSERT_TRUE(runner_enroll(link, "one").has_value());
  ASSERT_TRUE(runner_enroll(link, "two").has_value());
  EXPECT_EQ(token_on_disk(), "two");
  EXPECT_EQ(bodies.size(), 1u);
  EXPECT_EQ(link.state().generation.load(), 2u);
}

TEST_F(RunnerLinkTest, EveryEnrollmentFailureGivesOneMessageAndChangesNothing) {
  {
    // No app data folder at all: enrollment fails before touching the disk.
    app_dir.reset();
    RunnerLink link(facilities());
    EXPECT_EQ(runner_enroll(link, "tok"),
              std::unexpected(std::string("Couldn't save this computer.")));
  }
  {
    // The folder cannot be created: a file stands where a parent should be.
    std::ofstream(root.path() / "file") << "x";
    // The parent path runs through a regular file, so creating the folder fails.
    app_dir = root.path() / "file" / "com.tovisk.app";
    RunnerLink link(facilities());
    EXPECT_EQ(runner_enroll(link, "tok"),
              std::unexpected(std::string("Couldn't save this computer.")));
  }
  {
    // The file cannot be replaced: a folder stands in its place.
    app_dir = root.path() / "blocked";
    std::filesystem::create_directories(*app_dir / "runner-token");
    RunnerLink link(facilities());
    EXPECT_EQ(runner_enroll(link, "tok"),
              std::unexpected(std::string("Couldn't save this computer.")));
    // A failed enrollment leaves the generation at 0.
    EXPECT_EQ(link.state().generation.load(), 0u);
  }
  // Checked across all three cases: none started a runner thread.
  EXPECT_TRUE(bodies.empty());
}

TEST_F(RunnerLinkTest, AFailedWriteKeepsThePreviousTokenAndTheRunnerAsItWas) {
  RunnerLink link(facilities());
  ASSERT_TRUE(runner_enroll(link, "kept").has_value());
  // No descriptor left: the temporary file cannot be created.
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ::setrlimit(RLIMIT_NOFILE, &tight);
  const auto result = runner_enroll(link, "lost");
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(result, std::unexpected(std::string("Couldn't save this computer.")));
  EXPECT_EQ(token_on_disk(), "kept");
  EXPECT_EQ(link.state().generation.load(), 1u);
  // Only the old token file may remain in the folder; a leftover temporary file would make this
  // count 2.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(*app_dir))
    ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(RunnerLinkTest, StartUpStartsTheRunnerOnlyWhenTheTokenFileExists) {
  {
    RunnerLink link(facilities());
    link.start_if_enrolled();
    EXPECT_TRUE(bodies.empty());
    EXPECT_EQ(link.state().generation.load(), 0u);
  }
  std::filesystem::create_directories(*app_dir);
  // The unnamed ofstream creates the file and closes it at once.
  std::ofstream(*app_dir / "runner-token");  // empty: its content is not examined
  {
    RunnerLink link(facilities());
    link.start_if_enrolled();
    EXPECT_EQ(bodies.size(), 1u);
    EXPECT_EQ(link.state().generation.load(), 1u);
  }
  // The token file still exists, but without an app data folder there is nothing to look in, so no
  // second thread starts.
  app_dir.reset();
  {
    RunnerLink link(facilities());
    link.start_if_enrolled();
    EXPECT_EQ(bodies.size(), 1u);
  }
}

// runner_status reads engines_busy and nothing else.
TEST_F(RunnerLinkTest, StatusIsTheBuildBusyFlag) {
  RunnerLink link(facilities());
  EXPECT_FALSE(runner_status(link));
  link.state().engines_busy = true;
  EXPECT_TRUE(runner_status(link));
  link.state().engines_busy = false;
  EXPECT_FALSE(runner_status(link));
}

TEST_F(RunnerLinkTest, StopSetsTheStopRequestStopsEveryEngineAndResetsTheTooltip) {
  RunnerLink link(facilities());
  runner_stop(link);
  EXPECT_TRUE(link.state().stops.pending());
  EXPECT_EQ(stopped, std::vector<std::string>{""});
  EXPECT_EQ(tooltips, std::vector<std::string>{"Tovisk"});
}

TEST_F(RunnerLinkTest, StopWorksWithoutEnginesOrTray) {
  RunnerFacilities f = facilities();
  // Null callbacks must be skipped: stop still records its request.
  f.operations.stop_engines = nullptr;
  f.set_tooltip = nullptr;
  RunnerLink link(std::move(f));
  runner_stop(link);
  EXPECT_TRUE(link.state().stops.pending());
}

}  // namespace
