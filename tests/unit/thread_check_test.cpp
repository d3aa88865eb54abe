// The thread checker: the thread that made it passes, any other thread ends the process through
// the fatal-error hook, and the check macro is active exactly in builds without NDEBUG.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <thread>

#include "util/thread_check.h"

namespace tovisk {
namespace {

// Runs `task` on a new thread and waits for it.
template <typename Task>
void on_another_thread(Task task) {
  std::thread(task).join();
}

// The child of a death test reports nothing to the user's crash log.
void no_crash_log() {
  ::unsetenv("LOCALAPPDATA");
  ::unsetenv("HOME");
}

TEST(ThreadChecker, TheThreadThatMadeItPasses) {
  const ThreadChecker checker;
  EXPECT_TRUE(checker.called_on_valid_thread());
  check_called_on_valid_thread(checker);  // returns
  TOVISK_THREAD_CHECKER(member);
  TOVISK_CHECK_ON_THREAD(member);
}

TEST(ThreadChecker, AnotherThreadIsNotValid) {
  const ThreadChecker checker;
  bool valid = true;
  on_another_thread([&] { valid = checker.called_on_valid_thread(); });
  EXPECT_FALSE(valid);
  EXPECT_TRUE(checker.called_on_valid_thread());
}

TEST(ThreadChecker, ADetachedCheckerBindsToTheNextThreadThatAsks) {
  ThreadChecker checker;
  checker.detach();
  bool valid = false;
  on_another_thread([&] { valid = checker.called_on_valid_thread(); });
  EXPECT_TRUE(valid);
  EXPECT_FALSE(checker.called_on_valid_thread());
}

TEST(ThreadCheckerDeathTest, ACallFromAnotherThreadEndsTheProcessThroughTheHook) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ThreadChecker checker;
  EXPECT_EXIT(
      {
        no_crash_log();
        on_another_thread([&] { check_called_on_valid_thread(checker); });
      },
      ::testing::ExitedWithCode(1),
      "tovisk panic: fatal internal error at .*thread_check_test.cpp:[0-9]+:[0-9]+:\n"
      "thread check: .* was called on a thread other than the one its object belongs to");
}

TEST(ThreadCheckerDeathTest, TheCheckMacroIsActiveOnlyWithoutNdebug) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct MainThreadOnly {
    void call() const { TOVISK_CHECK_ON_THREAD(thread_); }
    TOVISK_THREAD_CHECKER(thread_);
  };
  const MainThreadOnly object;
  object.call();
#ifndef NDEBUG
  EXPECT_EXIT(
      {
        no_crash_log();
        on_another_thread([&] { object.call(); });
      },
      ::testing::ExitedWithCode(1), "thread check: .*call.* was called on a thread other than");
#else
  // Release builds carry neither the member nor the check.
  static_assert(sizeof(MainThreadOnly) == 1);
  on_another_thread([&] { object.call(); });
#endif
}

}  // namespace
}  // namespace tovisk
