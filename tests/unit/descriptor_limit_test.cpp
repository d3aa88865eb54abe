// The descriptor limit helpers, each case in a child process of its own so that lowering the
// limit and using up descriptors cannot disturb the rest of the test binary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "util/files.h"

namespace {

// Runs `body` in a child and returns its exit code (the number of the check that failed, or 0).
int in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOne) {
  EXPECT_EQ(in_child([] {
              rlimit limit{};
              ::getrlimit(RLIMIT_NOFILE, &limit);
              if (limit.rlim_max < 128) return 0;  // nothing to show on such a machine
              limit.rlim_cur = 64;
              if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
              const std::uint64_t raised = tovisk::files::raise_descriptor_limit();
              ::getrlimit(RLIMIT_NOFILE, &limit);
              if (limit.rlim_cur != limit.rlim_max) return 2;
              if (limit.rlim_max != RLIM_INFINITY && raised != limit.rlim_max) return 3;
              return 0;
            }),
            0);
}

TEST(DescriptorLimit, FreeDescriptorsCountsWhatIsLeftUnderTheSoftLimit) {
  EXPECT_EQ(in_child([] {
              rlimit limit{};
              ::getrlimit(RLIMIT_NOFILE, &limit);
              limit.rlim_cur = 64;
              if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
              std::vector<int> opened;
              for (;;) {
                const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                if (fd < 0) break;
                opened.push_back(fd);
              }
              if (tovisk::files::free_descriptors() != 0) return 2;
              for (int i = 0; i < 10; ++i) {
                ::close(opened.back());
                opened.pop_back();
              }
              if (tovisk::files::free_descriptors() != 10) return 3;
              return 0;
            }),
            0);
}

}  // namespace
