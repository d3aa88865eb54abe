// Every descriptor the shell opens is close-on-exec. The web engine starts its helper processes
// letting them inherit every descriptor that is not, so a socket, pipe or file opened here without
// the flag would outlive its use in those processes (an enrolled runner's channel, say, held open
// after the shell let it go).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "net/http_client.h"
#include "net/websocket_client.h"
#include "platform/process.h"
#include "runner_stand_in.h"

namespace {

namespace fs = std::filesystem;
using tovisk::runner::testing::StandIn;

// The descriptors of this process that a child started with exec would inherit.
std::set<int> inheritable_descriptors() {
  std::set<int> found;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) found.insert(fd);
  }
  return found;
}

class Descriptors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new StandIn(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  static StandIn& service() { return *service_; }

  // What this process could pass on before the test opened anything (the test runner's own).
  const std::set<int> before_ = inheritable_descriptors();

 private:
  static StandIn* service_;
};

StandIn* Descriptors::service_ = nullptr;

// Regression: the runner channel's socket was opened without close-on-exec.
TEST_F(Descriptors, TheRunnerChannelSocketIsCloseOnExec) {
  const std::string url = "ws://127.0.0.1:" + std::to_string(service().port()) +
                          "/_api/runner/ws?token=" + service().issue_token();
  auto connection = tovisk::net::connect_websocket(url);
  ASSERT_TRUE(connection) << connection.error().detail;
  EXPECT_EQ(inheritable_descriptors(), before_);
}

TEST_F(Descriptors, HttpExchangesOpenOnlyCloseOnExecDescriptors) {
  // Checked while the exchange is under way, with its connection open.
  std::set<int> during;
  const tovisk::net::HttpHandlers handlers{
      .on_head =
          [&](const tovisk::net::HttpResponseHead&) {
            during = inheritable_descriptors();
            return true;
          },
      .on_body = {}};
  tovisk::net::HttpRequest request;
  request.url = service().base_url() + "/__records";
  const auto answer = tovisk::net::http_stream(request, handlers);
  ASSERT_TRUE(answer) << answer.error().detail;
  EXPECT_EQ(during, before_);
}

TEST_F(Descriptors, ChildProcessPipesAreCloseOnExec) {
  auto child = tovisk::platform::spawn({.program = "/bin/cat",
                                        .args = {},
                                        .cwd = {},
                                        .environment = tovisk::platform::EnvironmentList{},
                                        .in = tovisk::platform::Stdio::Pipe,
                                        .out = tovisk::platform::Stdio::Pipe,
                                        .err = tovisk::platform::Stdio::Null,
                                        .own_group = true});
  ASSERT_TRUE(child);
  EXPECT_EQ(inheritable_descriptors(), before_);
  child->in.reset();
  tovisk::platform::kill_group(child->pid);
  (void)tovisk::platform::wait_for_exit(child->pid);
}

}  // namespace
