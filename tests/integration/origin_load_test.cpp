// The origin server under hostile local clients, on real sockets on 127.0.0.1: requests judged on
// their head before any body is held, a burst of connections past the connection budget, and
// hundreds of stalled connections beside a normal client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "origin/gateway.h"
#include "origin/origin_server.h"
#include "origin/origin_state.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace tovisk::origin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long a test waits for something that should happen at once; only reached on failure.
constexpr auto kPatience = 20s;

const std::string kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A figure of this process from /proc/self/status ("Threads", "VmRSS" in KiB).
long status_figure(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(name + ":")) {
      return std::stol(line.substr(name.size() + 1));
    }
  }
  return -1;
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count - 1;  // the listing's own descriptor
}

// Polls a condition until it holds or the patience runs out (then the test fails on it).
template <typename Predicate>
bool eventually(Predicate predicate) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class Lines {
 public:
  void add(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A connected client socket with generous time limits.
class Client {
 public:
  explicit Client(std::uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    timeval patience{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  [[nodiscard]] bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Everything until the server closes (or resets) the connection; nothing on a time-out.
  std::optional<std::string> read_all() {
    std::string out;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
      return out;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::string ask(std::uint16_t port, std::string_view request) {
  Client client(port);
  if (!client.connected() || !client.send(request)) return {};
  return client.read_all().value_or("");
}

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// The UI folder: an index page and one large asset for clients that never read their answer.
class Ui {
 public:
  Ui() {
    fs::create_directories(dir_.path() / "assets");
    std::ofstream(dir_.path() / "index.html") << "<div id=\"root\"></div>";
    std::ofstream(dir_.path() / "assets" / "big.bin") << std::string(4 << 20, 'b');
  }
  [[nodiscard]] const fs::path& path() const { return dir_.path(); }

 private:
  tovisk::testing::TempDir dir_;
};

struct Started {
  std::uint16_t port = 0;
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
};

Started start(const fs::path& ui, ApiRoute route, OriginLimits limits = {}) {
  Started started;
  auto bound = OriginServer::bind();
  if (!bound) {
    ADD_FAILURE() << bound.error();
    return started;
  }
  started.port = bound->port();
  std::move(*bound).start(ui, std::move(route), limits,
                          [lines = started.lines](std::string_view line) { lines->add(line); });
  return started;
}

// Answers every forwarded request with 200 "api".
ApiRoute answering_route() {
  return [](const PageRequest&, PageConnection& connection) {
    return write_error_answer(connection, 200, "text/plain", "api");
  };
}

TEST(ConnectionBudget, IsAQuarterOfTheDescriptorLimitWithinBounds) {
  const struct {
    std::uint64_t limit;
    std::size_t budget;
  } cases[] = {{0, 1}, {3, 1}, {16, 4}, {1024, 256}, {2048, 512}, {20000, 512}, {UINT64_MAX, 512}};
  for (const auto& c : cases) {
    EXPECT_EQ(connection_budget(c.limit), c.budget) << c.limit;
  }
}

// Regression: an "/_api" body was read into memory before the gate was checked, so a client
// without the secret could make the shell hold a gigabyte per request. The head is judged first,
// before a single body byte is sent here; a refused body is read and dropped, never handed on.
TEST(OriginLoad, ApiHeadIsJudgedBeforeTheBodyAndARefusedBodyIsDropped) {
  Ui ui;
  struct Judged {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<PageRequest> heads;
    std::atomic<int> handled{0};
  };
  auto judged = std::make_shared<Judged>();
  const struct {
    ApiVerdict verdict;
    std::string answer;
  } cases[] = {{ApiVerdict::Forbidden, "HTTP/1.1 403 Forbidden"},
               {ApiVerdict::BadRequest, "HTTP/1.1 400 Bad Request"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const auto server = start(
        ui.path(),
        ApiRoute(
            [judged, verdict = c.verdict](const PageRequest& head) {
              {
                std::lock_guard lock(judged->mutex);
                judged->heads.push_back(head);
              }
              judged->changed.notify_all();
              return verdict;
            },
            [judged](const PageRequest&, PageConnection& connection) {
              ++judged->handled;
              return write_error_answer(connection, 200, "text/plain", "api");
            }));
    const std::size_t seen = judged->heads.size();
    Client client(server.port);
    ASSERT_TRUE(client.send("POST /_api/x HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n"));
    {
      std::unique_lock lock(judged->mutex);
      ASSERT_TRUE(judged->changed.wait_for(lock, kPatience,
                                           [&] { return judged->heads.size() > seen; }));
      EXPECT_EQ(judged->heads.back().target, "/_api/x");
      EXPECT_TRUE(judged->heads.back().body.empty());
    }
    ASSERT_TRUE(client.send(std::string(1 << 20, 'x')));
    const auto answer = client.read_all();
    ASSERT_TRUE(answer);
    EXPECT_EQ(status_line(*answer), c.answer);
    EXPECT_EQ(judged->handled.load(), 0);
    EXPECT_TRUE(server.lines->all().empty());
  }
}

// The same through the real gateway, measured: 512 MiB announced and sent without the gate moves
// this process's resident memory by far less than the body.
TEST(OriginLoad, GatewayNeverHoldsTheBodyOfAnUngatedRequest) {
  Ui ui;
  auto state = std::make_shared<OriginState>();
  state->gate_secret = kSecret;
  state->api_base = "http://127.0.0.1:9/_api";  // never reached
  const auto server = start(ui.path(), make_gateway(state));
  constexpr std::size_t kBody = std::size_t{512} << 20;
  const std::string chunk(1 << 20, 'x');
  const long baseline = status_figure("VmRSS");
  long peak = baseline;
  Client client(server.port);
  ASSERT_TRUE(client.send("POST /_api/x HTTP/1.1\r\nContent-Length: " + std::to_string(kBody) +
                          "\r\nX-Tovisk-Origin: not-the-secret\r\n\r\n"));
  for (std::size_t sent = 0; sent < kBody; sent += chunk.size()) {
    ASSERT_TRUE(client.send(chunk));
    if (sent % (16 << 20) == 0) peak = std::max(peak, status_figure("VmRSS"));
  }
  const auto answer = client.read_all();
  ASSERT_TRUE(answer);
  EXPECT_EQ(status_line(*answer), "HTTP/1.1 403 Forbidden");
  EXPECT_LT(peak - baseline, 64 * 1024) << "KiB held while the body arrived";
}

// Past its budget the server closes new connections before reading anything, says so once per
// burst, and serves again as soon as connections end; its descriptors come back to where they
// were.
TEST(OriginLoad, BurstPastTheBudgetIsClosedAtOnceAndLoggedOncePerBurst) {
  Ui ui;
  const std::size_t descriptors_before = open_descriptors();
  const auto server = start(ui.path(), answering_route(), {.connections = 8});
  for (int burst = 1; burst <= 2; ++burst) {
    SCOPED_TRACE(burst);
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 8; ++i) {
      idle.push_back(std::make_unique<Client>(server.port));
      ASSERT_TRUE(idle.back()->connected());
    }
    // Connections are accepted in the order they were made: these are the ones past the budget.
    for (int i = 0; i < 20; ++i) {
      Client extra(server.port);
      ASSERT_TRUE(extra.connected());
      const auto answer = extra.read_all();
      ASSERT_TRUE(answer) << "a connection past the budget was held open";
      EXPECT_EQ(*answer, "");
    }
    const auto lines = server.lines->all();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(burst));
    EXPECT_EQ(lines.back(), "too many connections (8 open); new ones are closed until some end");
    // The held connections still get their answers.
    for (auto& client : idle) {
      ASSERT_TRUE(client->send("GET /_api/x HTTP/1.1\r\n\r\n"));
      const auto answer = client->read_all();
      ASSERT_TRUE(answer);
      EXPECT_EQ(status_line(*answer), "HTTP/1.1 200 OK");
    }
    idle.clear();
    // Once they are gone, a new client is served again.
    EXPECT_TRUE(eventually([&] {
      return status_line(ask(server.port, "GET / HTTP/1.1\r\n\r\n")) == "HTTP/1.1 200 OK";
    }));
  }
  // The listener is the only descriptor the server keeps.
  EXPECT_TRUE(eventually([&] { return open_descriptors() == descriptors_before + 1; }))
      << open_descriptors() << " open, " << descriptors_before << " before";
  EXPECT_EQ(server.lines->all().size(), 2u);
}

// Load suite: 300 stalled connections (silent, a body that never completes, an answer never
// read) beside a normal client, which must get every answer.
TEST(OriginLoad, StalledConnectionsDoNotFailANormalClient) {
  const std::uint64_t limit = files::raise_descriptor_limit();
  if (connection_budget(limit) < 400 || limit < 2048) {
    GTEST_SKIP() << "the hard descriptor limit (" << limit << ") is too low for this suite";
  }
  Ui ui;
  const long threads_before = status_figure("Threads");
  const auto server = start(ui.path(), answering_route());
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 100; ++i) {
    stalled.push_back(std::make_unique<Client>(server.port));  // says nothing
    auto slow_body = std::make_unique<Client>(server.port);
    ASSERT_TRUE(slow_body->send("POST /_api/x HTTP/1.1\r\nContent-Length: 100000\r\n\r\nabc"));
    stalled.push_back(std::move(slow_body));
    auto slow_read = std::make_unique<Client>(server.port, 4096);
    ASSERT_TRUE(slow_read->send("GET /assets/big.bin HTTP/1.1\r\n\r\n"));
    stalled.push_back(std::move(slow_read));
  }
  for (const auto& client : stalled) {
    ASSERT_TRUE(client->connected());
  }
  int failures = 0;
  for (int i = 0; i < 50; ++i) {
    failures += status_line(ask(server.port, "GET /chat/1 HTTP/1.1\r\n\r\n")) != "HTTP/1.1 200 OK";
    failures += status_line(ask(server.port, "POST /_api/x HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi")) !=
                "HTTP/1.1 200 OK";
  }
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(server.lines->all().empty());
  stalled.clear();
  // The stalled connections' workers end with them; at most a small pool of idle ones stays.
  EXPECT_TRUE(eventually([&] { return status_figure("Threads") <= threads_before + 1 + 16; }))
      << status_figure("Threads") << " threads, " << threads_before << " before";
}

}  // namespace
}  // namespace tovisk::origin
