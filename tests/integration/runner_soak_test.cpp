// A hundred forced disconnects in a row: the runner reconnects after each and, connected again,
// holds as many threads and descriptors as before.
#include <gtest/gtest.h>

#include "runner_stand_in.h"

namespace {

using namespace std::chrono_literals;
using namespace tovisk::runner;
using namespace tovisk::runner::testing;

TEST(RunnerSoak, AHundredForcedDisconnectsLeaveNoThreadOrDescriptorBehind) {
  StandIn service;
  LiveRunner runner(service);
  // The wait between attempts is not what is soaked here.
  runner.sleeper.open(1ms);

  auto since = service.last_seq();
  ASSERT_TRUE(runner_enroll(runner.link(), service.issue_token()).has_value());
  ASSERT_FALSE(service.wait("open", since).is_null());
  auto seen = runner.tooltips().size();
  ASSERT_TRUE(runner.wait_tooltips(seen, 2));  // connected and ticking
  const std::size_t threads = thread_count();
  const std::size_t descriptors = open_descriptor_count();

  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    since = service.last_seq();
    // Mostly abrupt drops, every fourth one a close frame.
    if (round % 4 == 3) {
      ASSERT_EQ(service.post("/__runner/close", {{"code", 1012}}).first, 200) << round;
    } else {
      ASSERT_EQ(service.post("/__runner/drop").first, 200) << round;
    }
    ASSERT_FALSE(service.wait("open", since).is_null()) << "no reconnection after round " << round;
  }
  seen = runner.tooltips().size();
  ASSERT_TRUE(runner.wait_tooltips(seen, 2));

  EXPECT_EQ(thread_count(), threads);
  EXPECT_EQ(open_descriptor_count(), descriptors);
  EXPECT_EQ(runner.journal.count("log:read failed"), 75u);
  EXPECT_EQ(runner.journal.count("log:closed"), 25u);

  // Still serving.
  since = service.last_seq();
  ASSERT_TRUE(service.send(R"({"requestId":"after","op":"stop"})"));
  const auto reply = service.wait("message", since);
  ASSERT_FALSE(reply.is_null());
  EXPECT_EQ(reply.at("text"), R"({"ok":true,"payload":{},"requestId":"after","type":"result"})");
}

}  // namespace
