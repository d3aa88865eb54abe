// The local origin server against real sockets on 127.0.0.1, serving a temporary UI folder, plus
// tables for its pure parts (request head, static path rules, content types), and the server
// under hostile local clients: requests judged on their head before any body is held, a burst of
// connections past the connection budget, hundreds of stalled connections beside a normal client.
#include "origin/origin_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "origin/gateway.h"
#include "origin/origin_state.h"
#include "util/files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tovisk::origin::OriginLimits;
using tovisk::origin::OriginServer;
using tovisk::origin::PageConnection;
using tovisk::origin::PageRequest;
using tovisk::origin::StaticDecision;

// The exact Content-Security-Policy value that file_head expects on every file the server serves.
// Error answers carry no such header, as error_head shows, so this string separates the two kinds
// of head.
constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data: blob: https:; media-src 'self' blob: https:; font-src 'self' data:; connect-src "
    "'self' https: wss:; worker-src 'self' blob:; object-src 'none'; base-uri 'self'";
// Content types the tables compare against. kOctets is what content_type_for gives for any name
// whose extension it does not know, and for names with no extension at all.
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kJs = "text/javascript; charset=utf-8";
constexpr std::string_view kOctets = "application/octet-stream";

// How long a test waits for something that should happen at once; only reached on failure.
constexpr auto kPatience = 10s;

// ---------------------------------------------------------------------------------------------
// A temporary folder; removed with everything in it at the end of the test.

class TempFolder {
 public:
  // mkdtemp replaces the trailing six X characters in place and creates the folder, so pattern
  // becomes the real path. pattern.data() is writable because the std::string is not const. On
  // failure the constructor throws, which fails the test that built it.
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "tovisk-origin-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
  }
  // remove_all with an error_code reports failures through the code instead of throwing, so a
  // destructor run while unwinding after a failed check does not end the test binary.
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // Copies are deleted because two owners would both remove the same folder in their destructors.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  [[nodiscard]] const fs::path& path() const { return path_; }

  // Creates any missing parent folders first, so callers can name nested paths such as
  // "ui/assets/app.js" directly. Binary mode writes the bytes exactly, NULs included, and an
  // existing file is truncated.
  void write(const fs::path& relative, std::string_view contents) const {
    const fs::path file = path_ / relative;
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  }

 private:
  fs::path path_;
};

// The index page. The server must return it byte for byte both for "/" and as the fallback for
// targets such as "/chat/123" that name no file.
const std::string kIndex =
    "<!doctype html><html><head><script type=\"module\" src=\"/assets/app.js\"></script></head>"
    "<body><div id=\"root\"></div></body></html>\n";
const std::string kAppJs = "console.log('tovisk');\n";
// A string literal with every byte, NUL characters included.
template <std::size_t N>
std::string bytes(const char (&literal)[N]) {
  // N counts the literal's terminating NUL, so N - 1 is its length including any embedded NULs. A
  // std::string built from the pointer alone would stop at the first NUL.
  return std::string(literal, N - 1);
}

// Built with bytes() because the literal holds NUL characters that a plain constructor from a
// literal would cut off. StaticAnswers compares it as the served body of LOGO.PNG.
const std::string kPng = bytes("\x89PNG\r\n\x1a\n\0\0\0\rIHDR");

// The shipped web app as the tests see it: the parent holds a file the server must never give out.
class UiFolder {
 public:
  // The server is started on the ui subfolder, so secret.txt sits one level above what it serves.
  // Traversal targets such as "/../secret.txt" must never reach it.
  UiFolder() {
    // The files below cover each content type, an upper-case extension, a space and a plus in a
    // name, a dot file, a name with no extension and a nested HTML file.
    root_.write("secret.txt", "outside the UI folder");
    root_.write("ui/index.html", kIndex);
    root_.write("ui/assets/app.js", kAppJs);
    root_.write("ui/assets/style.css", "body{}");
    root_.write("ui/assets/LOGO.PNG", kPng);
    root_.write("ui/assets/data.json", "{}");
    root_.write("ui/assets/app.js.map", "{\"version\":3}");
    root_.write("ui/assets/font.woff2", "wOF2");
    root_.write("ui/notes.txt", "notes");
    root_.write("ui/README", "plain name");
    root_.write("ui/my file.txt", "spaced");
    root_.write("ui/a+b.txt", "plus");
    root_.write("ui/.hidden", "dot file");
    root_.write("ui/docs/guide.html", "<p>guide</p>");
    // An empty folder whose name holds a dot. StaticAnswers expects "/v1.2" to be 404: as the
    // StaticPath table shows, a raw dot in the last segment turns off the index fallback, and a
    // folder is not a file.
    fs::create_directories(ui() / "v1.2");
  }
  // The server is started on this path, not on the temporary root, so the root's secret.txt stays
  // outside what it serves.
  [[nodiscard]] fs::path ui() const { return root_.path() / "ui"; }
  // Paths are relative to the UI folder, so tests can add files that the server may serve.
  void write(const fs::path& relative, std::string_view contents) const {
    root_.write(fs::path("ui") / relative, contents);
  }

 private:
  TempFolder root_;
};

// ---------------------------------------------------------------------------------------------
// What the server reports: its log lines and the requests handed to the API side.

class Recorder {
 public:
  // Notifies after releasing the lock, so a woken waiter can take the mutex at once. Lines and
  // requests share one condition variable, so each waiter rechecks only its own predicate.
  void add_line(std::string_view line) {
    {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    }
    changed_.notify_all();
  }
  void add_request(const PageRequest& request) {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    changed_.notify_all();
  }
  // Returns false after kPatience if fewer than count lines have arrived. Counts are cumulative,
  // so callers pass the running total (for example ++logged), not 1 for each new line.
  bool wait_for_lines(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return lines_.size() >= count; });
  }
  // Works like wait_for_lines. Callers pass how many requests they expect in all, for example
  // ++seen in ApiTargetsGoToTheGateway.
  bool wait_for_requests(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return requests_.size() >= count; });
  }
  // Waits until either a request or a log line arrives.
  bool wait_for_anything() {
    // Used where either outcome may come: a complete body yields a request, and a short one yields
    // a "read timed out" line.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience,
                             [&] { return !lines_.empty() || !requests_.empty(); });
  }
  // Copies under the lock, so the caller gets a snapshot while server threads may still be adding.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<PageRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  // notify_all on this one variable wakes waiters on either list.
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::vector<PageRequest> requests_;
};

// Takes the file-permission overrides out of the calling thread's effective capabilities for as
// long as it lives, so that a test run by the super-user still meets an unreadable file. Threads
// started meanwhile keep the reduced set.
class WithoutPermissionOverride {
 public:
  // Calls capget and capset directly with a version 3 header, which uses two data words per set;
  // pid 0 means the calling thread. If capget fails, the object stays inactive and changes
  // nothing.
  WithoutPermissionOverride() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    if (::syscall(SYS_capget, &header, saved_) != 0) {
      return;
    }
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    // Both capabilities are numbered below 32, so they live in the first data word. Only the
    // effective set is cleared; the permitted set keeps them, so the destructor can raise them
    // again.
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    // active_ is set only when capset succeeded, so the destructor never restores a set it did not
    // change.
    active_ = ::syscall(SYS_capset, &header, reduced) == 0;
  }
  // Puts back the exact saved sets on this thread. Threads started in between keep the reduced
  // rights they inherited.
  ~WithoutPermissionOverride() {
    if (active_) {
      __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
      ::syscall(SYS_capset, &header, saved_);
    }
  }
  WithoutPermissionOverride(const WithoutPermissionOverride&) = delete;
  WithoutPermissionOverride& operator=(const WithoutPermissionOverride&) = delete;

 private:
  // Two words because version 3 splits each 64-bit capability set across two structs.
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

// What a started server leaves to the test: the port to connect to, and the recorder held by
// shared ownership so it outlives the server's callbacks. A zero port means bind failed.
struct Running {
  std::uint16_t port = 0;
  std::shared_ptr<Recorder> recorder;
};

// Starts a server on the folder with the given API route; its log lines go to the recorder.
Running start_with_route(const fs::path& ui, tovisk::origin::ApiRoute route,
                         OriginLimits limits = {},
                         std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>()) {
  // bind() yields a loopback port before start, so the test reads the port from the bound object
  // and needs no fixed number.
  auto bound = OriginServer::bind();
  if (!bound) {
    // ADD_FAILURE rather than ASSERT, because this function must still return a value. The test is
    // marked failed and its later checks fail on their own.
    ADD_FAILURE() << "bind: " << bound.error();
    return {};
  }
  const std::uint16_t port = bound->port();
  // start consumes the bound server. The logger lambda holds the recorder by shared_ptr, so lines
  // written from server threads have somewhere to go even after Running is copied or dropped.
  std::move(*bound).start(ui, std::move(route), limits,
                          [recorder](std::string_view line) { recorder->add_line(line); });
  return {port, recorder};
}

// Starts a server on the folder. The API side records the request and answers 200 "api"; with
// `api_error` it answers nothing and reports that text instead.
Running start_server(const fs::path& ui, OriginLimits limits = {},
                     std::optional<std::string> api_error = std::nullopt) {
  // One recorder is shared by the route and the logger, so it sees both the forwarded requests and
  // the log lines.
  auto recorder = std::make_shared<Recorder>();
  return start_with_route(
      ui,
      [recorder, api_error](const PageRequest& request,
                            PageConnection& connection) -> std::expected<void, std::string> {
        // Records before answering, so once a client has its answer, wait_for_requests can only be
        // waiting for a request that is already stored.
        recorder->add_request(request);
        // An error result writes nothing. The tests then expect an empty read and the error text
        // as the single log line, as in GatewayErrorIsLogged.
        if (api_error) {
          return std::unexpected(*api_error);
        }
        // Uses the error-answer writer to send a plain 200 with body "api". That body is how the
        // tests tell a forwarded request from a static answer.
        return tovisk::origin::write_error_answer(connection, 200, "text/plain", "api");
      },
      limits, recorder);
}

// ---------------------------------------------------------------------------------------------
// A plain blocking client.

class Client {
 public:
  // An unset receive_buffer keeps the kernel default. A small one such as 4096 keeps a large
  // answer from draining, which the write-limit and vanishing-client tests rely on.
  explicit Client(std::uint16_t port, std::optional<int> receive_buffer = std::nullopt) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &*receive_buffer, sizeof *receive_buffer);
    }
    timeval patience{};
    // The same kPatience limit in both directions turns a server that never answers into an EAGAIN
    // error instead of a hung test.
    patience.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kPatience).count();
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // The outcome of socket or connect is reported only through connected(); calls on a failed
    // client simply fail later.
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  [[nodiscard]] bool connected() const { return connected_; }

  // False when the server had already gone away.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of SIGPIPE, which
      // would end the test process. Partial sends loop until every byte is out; a result of 0 or
      // an error stops with false.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Up to `count` bytes, waiting for at least one.
  std::string read_some(std::size_t count) {
    // A single recv. Fewer bytes than count is normal, and a timeout or a closed connection yields
    // an empty string.
    std::string out(count, '\0');
    const ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }

  // Everything until the server closes the connection (or resets it).
  std::string read_all() {
    std::string out;
    char buffer[65536];
    for (;;) {
      // Loops until recv returns 0 (an orderly close) or an error. A reset returns what came
      // before it; only the timeout case fails the test, because the server was expected to end
      // every connection.
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        ADD_FAILURE() << "the server neither answered nor closed the connection";
      }
      return out;
    }
  }

  // Setting fd_ to -1 makes a second call, such as the destructor's, a no-op, so it never closes a
  // descriptor number that may have been reused since.
  void close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// A response split into its status line, its header lines and its body. Header lines keep their
// order and any duplicates, so whole heads can be compared as vectors.
struct Answer {
  std::string status_line;
  std::vector<std::string> header_lines;  // in order, as sent
  std::string body;

  // Returns the first header whose name matches exactly, case included. It splits on ": ", so a
  // line without that separator never matches.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const {
    for (const auto& line : header_lines) {
      const auto colon = line.find(": ");
      if (colon != std::string::npos && line.substr(0, colon) == name) {
        return line.substr(colon + 2);
      }
    }
    return std::nullopt;
  }
};

// With no blank line, the whole input becomes the body and status_line stays empty. That keeps an
// empty read (a connection closed without an answer) apart from any real status.
Answer parse_answer(const std::string& raw) {
  Answer answer;
  const auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) {
    answer.body = raw;
    return answer;
  }
  std::string_view head(raw.data(), head_end);
  bool first = true;
  // The first line goes to status_line and each later line to a new element; emplace_back returns
  // a reference that the assignment fills.
  while (!head.empty()) {
    const auto end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    (first ? answer.status_line : answer.header_lines.emplace_back()) = std::string(line);
    first = false;
    // With no further CRLF, the last line takes the rest of the head; otherwise the line and its
    // two-byte separator are dropped.
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
  }
  // The +4 skips the blank-line separator. Everything after it is the body, whatever
  // Content-Length said.
  answer.body = raw.substr(head_end + 4);
  return answer;
}

// One request per connection: send, then read until the server closes, since every answer ends the
// connection. The send result is ignored, so a server that closes early still yields whatever it
// wrote.
std::string ask_raw(std::uint16_t port, std::string_view request) {
  Client client(port);
  EXPECT_TRUE(client.connected());
  client.send(request);
  return client.read_all();
}

Answer ask(std::uint16_t port, std::string_view request) {
  return parse_answer(ask_raw(port, request));
}

// Adds HTTP/1.1 and a Host header, so only the target varies between table rows.
Answer get(std::uint16_t port, std::string_view target) {
  return ask(port, "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// The exact head of a served file.
std::vector<std::string> file_head(std::string_view type, std::size_t size) {
  // The order here is the order expected on the wire, because header_lines are compared as a whole
  // vector.
  return {"Content-Type: " + std::string(type), "Content-Length: " + std::to_string(size),
          "Content-Security-Policy: " + std::string(kPolicy), "Connection: close"};
}

// Same as file_head without the policy header, which the tables expect only on served files.
std::vector<std::string> error_head(std::string_view type, std::size_t size) {
  return {"Content-Type: " + std::string(type), "Content-Length: " + std::to_string(size),
          "Connection: close"};
}

}  // namespace

// =============================================================================================
// Pure parts

TEST(RequestHead, Tables) {
  // bytes is the whole input, head and body. body is what follows body_offset, which does not
  // depend on content_length.
  struct Case {
    std::string bytes;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::uint64_t content_length;
    std::string body;
  };
  // Worked rows: an empty request line still parses as GET "/", and separators other than a plain
  // space, such as a tab, also split the line. Names and values are trimmed, a line without a
  // colon is dropped, and only the first colon splits "C: x:y".
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/", {{"Host", "a"}}, 0, ""},
      {"\r\n\r\n", "GET", "/", {}, 0, ""},
      {"GET\r\n\r\n", "GET", "/", {}, 0, ""},
      {"   \r\n\r\n", "GET", "/", {}, 0, ""},
      {"POST /_api/x HTTP/1.1 more words\r\n\r\nbody", "POST", "/_api/x", {}, 0, "body"},
      {"GET\t/a.js\r\n\r\n", "GET", "/a.js", {}, 0, ""},
      {"GET\u00a0/a.js\u3000HTTP/1.1\r\n\r\n", "GET", "/a.js", {}, 0, ""},
      {"get /x\r\n\r\n", "get", "/x", {}, 0, ""},
      {"GET / HTTP/1.1\nA:1\r\nB : 2 \nno colon here\r\nC: x:y\r\n\r\n",
       "GET",
       "/",
       {{"A", "1"}, {"B", "2"}, {"C", "x:y"}},
       0,
       ""},
      {"GET / HTTP/1.1\r\n: empty name\r\nEmpty:\r\n\r\n",
       "GET",
       "/",
       {{"", "empty name"}, {"Empty", ""}},
       0,
       ""},
      {bytes("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n"), "GET", "/", {{"X", bytes("a\0b")}}, 0, ""},
      {"P / H\r\nContent-Length: 5\r\n\r\nhello world",
       "P",
       "/",
       {{"Content-Length", "5"}},
       5,
       "hello world"},
      {"P / H\r\nContent-Length: 5\r\ncontent-LENGTH: +3\r\n\r\n",
       "P",
       "/",
       {{"Content-Length", "5"}, {"content-LENGTH", "+3"}},
       3,
       ""},
      {"P / H\r\ncontent-length: 3\r\nContent-Length: nope\r\n\r\n",
       "P",
       "/",
       {{"content-length", "3"}, {"Content-Length", "nope"}},
       0,
       ""},
      {"P / H\r\n  Content-Length  :  7  \r\n\r\n", "P", "/", {{"Content-Length", "7"}}, 7, ""},
      {"P / H\r\nContent-Length 7\r\n\r\n", "P", "/", {}, 0, ""},
      {"GET /caf\xc3\xa9 HTTP/1.1\r\n\r\n", "GET", "/caf\xc3\xa9", {}, 0, ""},
      {"GET /a\r\n\r\n\r\n\r\nx", "GET", "/a", {}, 0, "\r\n\r\nx"},
      {"GET /\r\n\r\n\xff\xfe", "GET", "/", {}, 0, "\xff\xfe"},  // the body is bytes
  };
  // The parser keeps raw header names and every header, duplicates included. content_length comes
  // from the last Content-Length line: "5" then "+3" gives 3, and "3" then "nope" gives 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const auto result = tovisk::origin::parse_request_head(c.bytes);
    ASSERT_TRUE(result.head) << result.error;
    EXPECT_TRUE(result.error.empty());
    EXPECT_EQ(result.head->method, c.method);
    EXPECT_EQ(result.head->target, c.target);
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& [name, value] : result.head->headers) {
      headers.emplace_back(name, value);
    }
    EXPECT_EQ(headers, c.headers);
    EXPECT_EQ(result.head->content_length, c.content_length);
    // body_offset points just past the first blank line, so in "GET /a\r\n\r\n\r\n\r\nx" the
    // second blank line already belongs to the body.
    EXPECT_EQ(std::string_view(c.bytes).substr(result.head->body_offset), c.body);
  }
}

// A head counts as complete only at CRLF CRLF, so a bare LF LF is incomplete. UTF-8 errors name
// the index of the first bad byte, counted from the start of the request.
TEST(RequestHead, RefusedHeads) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "incomplete http header"},
      {"GET", "incomplete http header"},
      {"\r\n\r", "incomplete http header"},
      {"GET / HTTP/1.1\r\n", "incomplete http header"},
      {"GET / HTTP/1.1\n\n", "incomplete http header"},
      {"GET / HTTP/1.1\r\n\n\r\n", "incomplete http header"},
      {"GET /\xff HTTP/1.1\r\n\r\n", "invalid utf-8 sequence of 1 bytes from index 5"},
      {"GET /\xe2\x82 HTTP/1.1\r\n\r\n", "invalid utf-8 sequence of 2 bytes from index 5"},
      {"GET /\xf0\x9f\x98 x\r\n\r\n", "invalid utf-8 sequence of 3 bytes from index 5"},
      {"GET /\xe2\x82\r\n\r\n", "incomplete utf-8 byte sequence from index 5"},
      {"GET /\xc0\xaf\r\n\r\n", "invalid utf-8 sequence of 1 bytes from index 5"},      // overlong
      {"GET /\xed\xa0\x80\r\n\r\n", "invalid utf-8 sequence of 1 bytes from index 5"},  // surrogate
      {"GET /\xf4\x90\x80\x80\r\n\r\n", "invalid utf-8 sequence of 1 bytes from index 5"},
      {"GET / HTTP/1.1\r\nX: \x80\r\n\r\n", "invalid utf-8 sequence of 1 bytes from index 19"},
  };
  for (const auto& [bytes, error] : cases) {
    SCOPED_TRACE(bytes);
    const auto result = tovisk::origin::parse_request_head(bytes);
    EXPECT_FALSE(result.head);
    EXPECT_EQ(result.error, error);
  }
}

// Only ASCII decimal digits with at most one leading plus are accepted. Anything else, and any
// value past the largest 64-bit number, gives 0 rather than an error.
TEST(RequestHead, ContentLengthValues) {
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"0", 0},
      {"5", 5},
      {"+5", 5},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", 0},
      {"99999999999999999999999", 0},
      {"", 0},
      {"+", 0},
      {"++5", 0},
      {"-5", 0},
      {"-0", 0},
      {"0x5", 0},
      {"5 5", 0},
      {"5a", 0},
      {" 5", 0},        // values arrive trimmed; a raw space is not a digit
      {"\xd9\xa5", 0},  // ARABIC-INDIC DIGIT FIVE is not a decimal digit here
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(tovisk::origin::parse_content_length(value), expected) << value;
  }
}

// Serve with no file means the decoded path holds a NUL and no file may be opened for it.
// IfMissing says whether a missing file falls back to the index or is 404; a raw dot in the last
// segment selects NotFound, which is why "/a%2eb" still falls back.
TEST(StaticPath, Decisions) {
  using Outcome = StaticDecision::Outcome;
  using IfMissing = StaticDecision::IfMissing;
  struct Case {
    std::string target;
    Outcome outcome;
    std::optional<std::string> file;
    IfMissing if_missing;
  };
  const std::optional<std::string> none;
  // Any ".." segment, backslash, drive-letter form or doubled leading separator is refused,
  // whether written raw or percent-encoded, so decoding must happen before these checks.
  const std::vector<Case> cases = {
      {"/", Outcome::Serve, "index.html", IfMissing::Index},
      {"", Outcome::Serve, "index.html", IfMissing::Index},
      {"///", Outcome::Serve, "index.html", IfMissing::Index},
      {"/?v=1", Outcome::Serve, "index.html", IfMissing::Index},
      {"/index.html", Outcome::Serve, "index.html", IfMissing::NotFound},
      {"/chat/123", Outcome::Serve, "chat/123", IfMissing::Index},
      {"/chat/123/", Outcome::Serve, "chat/123/", IfMissing::Index},
      {"/assets/app.js?v=2", Outcome::Serve, "assets/app.js", IfMissing::NotFound},
      {"/assets/%61pp.js", Outcome::Serve, "assets/app.js", IfMissing::NotFound},
      {"/assets%2Fapp.js", Outcome::Serve, "assets/app.js", IfMissing::NotFound},
      {"/%2Fassets", Outcome::Serve, "assets", IfMissing::Index},
      {"/a%2eb", Outcome::Serve, "a.b", IfMissing::Index},  // the raw segment has no "."
      {"/a.b/c", Outcome::Serve, "a.b/c", IfMissing::Index},
      {"/x%zz%4", Outcome::Serve, "x%zz%4", IfMissing::Index},
      {"/%", Outcome::Serve, "%", IfMissing::Index},
      {"/a+b.txt", Outcome::Serve, "a+b.txt", IfMissing::NotFound},
      {"/caf%C3%A9", Outcome::Serve, "caf\xc3\x83\xc2\xa9", IfMissing::Index},
      {"/caf\xc3\xa9", Outcome::Serve, "caf\xc3\x83\xc2\xa9", IfMissing::Index},
      {"/%ff", Outcome::Serve, "\xc3\xbf", IfMissing::Index},
      {"/index.html%00.js", Outcome::Serve, none, IfMissing::NotFound},
      {"/dashboard%00", Outcome::Serve, none, IfMissing::Index},
      {"/...", Outcome::Serve, "...", IfMissing::NotFound},
      {"/a..b", Outcome::Serve, "a..b", IfMissing::NotFound},
      {"/.hidden", Outcome::Serve, ".hidden", IfMissing::NotFound},
      {"/C", Outcome::Serve, "C", IfMissing::Index},
      {"/1:/x", Outcome::Serve, "1:/x", IfMissing::Index},
      {"/a/C:/x", Outcome::Serve, "a/C:/x", IfMissing::Index},
      {"*", Outcome::Serve, "*", IfMissing::Index},
      {"/..", Outcome::BadRequest, none, IfMissing::Index},
      {"/../secret.txt", Outcome::BadRequest, none, IfMissing::Index},
      {"/assets/../index.html", Outcome::BadRequest, none, IfMissing::Index},
      {"/assets/..", Outcome::BadRequest, none, IfMissing::Index},
      {"/assets/../", Outcome::BadRequest, none, IfMissing::Index},
      {"/%2e%2e/secret.txt", Outcome::BadRequest, none, IfMissing::Index},
      {"/%2E%2E%2Fsecret.txt", Outcome::BadRequest, none, IfMissing::Index},
      {"/.%2e/secret.txt", Outcome::BadRequest, none, IfMissing::Index},
      {"/..\\secret.txt", Outcome::BadRequest, none, IfMissing::Index},
      {"/assets\\..\\..\\secret.txt", Outcome::BadRequest, none, IfMissing::Index},
      {"/..%5csecret.txt", Outcome::BadRequest, none, IfMissing::Index},
      {"/assets%5C..%5C..%5Csecret.txt", Outcome::BadRequest, none, IfMissing::Index},
      {"/..?x=1", Outcome::BadRequest, none, IfMissing::Index},
      {"/C:/Windows/win.ini", Outcome::BadRequest, none, IfMissing::Index},
      {"/c:", Outcome::BadRequest, none, IfMissing::Index},
      {"/C:secret.txt", Outcome::BadRequest, none, IfMissing::Index},
      {"/%43%3A/x", Outcome::BadRequest, none, IfMissing::Index},
      {"//z:/x", Outcome::BadRequest, none, IfMissing::Index},
      {"/\\\\server\\share\\x", Outcome::BadRequest, none, IfMissing::Index},
      {"/%5c%5cserver%5cshare", Outcome::BadRequest, none, IfMissing::Index},
      {"/\\rooted", Outcome::BadRequest, none, IfMissing::Index},
      {"/%5Crooted.js", Outcome::BadRequest, none, IfMissing::Index},
      {"/\\\\?\\C:\\x", Outcome::BadRequest, none, IfMissing::Index},
  };
  // file and if_missing are checked only for Serve rows; the values given in BadRequest rows are
  // filler.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const StaticDecision decision = tovisk::origin::resolve_static_path(c.target);
    EXPECT_EQ(decision.outcome, c.outcome);
    if (c.outcome == Outcome::Serve) {
      EXPECT_EQ(decision.file, c.file);
      EXPECT_EQ(decision.if_missing, c.if_missing);
    }
  }
}

// Matching is on the last extension of the final segment, in any letter case. A leading dot alone
// marks a hidden name, so ".html" and "dir.js/file" both fall to kOctets.
TEST(StaticPath, ContentTypes) {
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"index.html", kHtml},
      {"a.htm", kHtml},
      {"A.HTML", kHtml},
      {"assets/app.js", kJs},
      {"x.MJS", kJs},
      {"s.css", "text/css; charset=utf-8"},
      {"d.json", "application/json"},
      {"app.js.map", "application/json"},
      {"i.svg", "image/svg+xml"},
      {"LOGO.PNG", "image/png"},
      {"p.jpg", "image/jpeg"},
      {"p.JpEg", "image/jpeg"},
      {"g.gif", "image/gif"},
      {"w.webp", "image/webp"},
      {"favicon.ico", "image/x-icon"},
      {"f.woff", "font/woff"},
      {"f.woff2", "font/woff2"},
      {"f.ttf", "font/ttf"},
      {"n.txt", "text/plain; charset=utf-8"},
      {"README", kOctets},
      {"archive.tar.gz", kOctets},
      {"name.", kOctets},
      {".html", kOctets},  // a hidden name, not an extension
      {"dir.js/file", kOctets},
      {"x.htmlx", kOctets},
      {"", kOctets},
  };
  for (const auto& [name, type] : cases) {
    EXPECT_EQ(tovisk::origin::content_type_for(name), type) << name;
  }
}

// =============================================================================================
// The server on real sockets

TEST(OriginServer, BindsToLoopbackAtAChosenPort) {
  // Two servers bound at the same time must get different nonzero ports, which shows that neither
  // uses a fixed one.
  auto a = OriginServer::bind();
  auto b = OriginServer::bind();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_NE(a->port(), 0);
  EXPECT_NE(a->port(), b->port());
}

// One server answers every row. Static answers must never reach the API side or the log, which is
// checked after the loop.
TEST(OriginServer, StaticAnswers) {
  UiFolder folder;
  const auto server = start_server(folder.ui());
  struct Case {
    std::string target;
    std::string status_line;
    std::string_view type;
    std::string body;
  };
  const std::string ok = "HTTP/1.1 200 OK";
  const std::string not_found = "HTTP/1.1 404 Not Found";
  const std::string bad = "HTTP/1.1 400 Bad Request";
  // Only a raw target starting with "/_api" goes to the API, so "/_API/x" and "/%5fapi/x" are
  // served as pages. Error bodies are plain text with no charset.
  const std::vector<Case> cases = {
      {"/", ok, kHtml, kIndex},
      {"/index.html", ok, kHtml, kIndex},
      {"/chat/123", ok, kHtml, kIndex},
      {"/chat/123/", ok, kHtml, kIndex},
      {"/assets/", ok, kHtml, kIndex},
      {"/docs", ok, kHtml, kIndex},  // a folder is not a file
      {"/?x=1", ok, kHtml, kIndex},
      {"/dashboard%00", ok, kHtml, kIndex},
      {"*", ok, kHtml, kIndex},
      {"/_ap", ok, kHtml, kIndex},
      {"/_API/x", ok, kHtml, kIndex},
      {"/%5fapi/x", ok, kHtml, kIndex},  // only the raw target decides what goes to the API
      {"/assets/app.js", ok, kJs, kAppJs},
      {"/assets/app.js?v=2", ok, kJs, kAppJs},
      {"/assets/%61pp.js", ok, kJs, kAppJs},
      {"/assets%2Fapp.js", ok, kJs, kAppJs},
      {"//assets//app.js", ok, kJs, kAppJs},
      {"/assets/LOGO.PNG", ok, "image/png", kPng},
      {"/assets/style.css", ok, "text/css; charset=utf-8", "body{}"},
      {"/assets/data.json", ok, "application/json", "{}"},
      {"/assets/app.js.map", ok, "application/json", "{\"version\":3}"},
      {"/assets/font.woff2", ok, "font/woff2", "wOF2"},
      {"/notes.txt", ok, "text/plain; charset=utf-8", "notes"},
      {"/my%20file.txt", ok, "text/plain; charset=utf-8", "spaced"},
      {"/a+b.txt", ok, "text/plain; charset=utf-8", "plus"},
      {"/README", ok, kOctets, "plain name"},
      {"/.hidden", ok, kOctets, "dot file"},
      {"/docs/guide.html", ok, kHtml, "<p>guide</p>"},
      {"/assets/missing.js", not_found, "text/plain", "Not Found"},
      {"/missing.png?x", not_found, "text/plain", "Not Found"},
      {"/v1.2", not_found, "text/plain", "Not Found"},  // a folder whose name holds "."
      {"/assets/app.js%3Fv=2", not_found, "text/plain", "Not Found"},
      {"/index.html%00.js", not_found, "text/plain", "Not Found"},
      {"/...", not_found, "text/plain", "Not Found"},
      {"/../secret.txt", bad, "text/plain", "Bad Request"},
      {"/..", bad, "text/plain", "Bad Request"},
      {"/assets/../index.html", bad, "text/plain", "Bad Request"},
      {"/%2e%2e/secret.txt", bad, "text/plain", "Bad Request"},
      {"/%2E%2E%2Fsecret.txt", bad, "text/plain", "Bad Request"},
      {"/..\\secret.txt", bad, "text/plain", "Bad Request"},
      {"/assets\\..\\..\\secret.txt", bad, "text/plain", "Bad Request"},
      {"/..%5csecret.txt", bad, "text/plain", "Bad Request"},
      {"/%5C..%5Csecret.txt", bad, "text/plain", "Bad Request"},
      {"/C:/Windows/win.ini", bad, "text/plain", "Bad Request"},
      {"/c:secret.txt", bad, "text/plain", "Bad Request"},
      {"/%43%3a/x", bad, "text/plain", "Bad Request"},
      {"/\\\\server\\share\\secret.txt", bad, "text/plain", "Bad Request"},
      {"/%5c%5cserver%5cshare", bad, "text/plain", "Bad Request"},
      {"/\\secret.txt", bad, "text/plain", "Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Answer answer = get(server.port, c.target);
    EXPECT_EQ(answer.status_line, c.status_line);
    EXPECT_EQ(answer.body, c.body);
    // Served files carry the policy header and error answers do not, so the expected head depends
    // on the status.
    if (c.status_line == ok) {
      EXPECT_EQ(answer.header_lines, file_head(c.type, c.body.size()));
    } else {
      EXPECT_EQ(answer.header_lines, error_head(c.type, c.body.size()));
    }
  }
  EXPECT_TRUE(server.recorder->requests().empty());
  EXPECT_TRUE(server.recorder->lines().empty());
}

// Any method other than GET, lower-case "get" included, gets 405 before the path is judged. That
// is why "OPTIONS /../secret.txt" is 405 and not 400.
TEST(OriginServer, RequestLineSpellings) {
  UiFolder folder;
  const auto server = start_server(folder.ui());
  struct Case {
    std::string request;
    std::string status_line;
    std::string body;
  };
  // A Content-Length on a GET is honoured: "abc" arrives with the head, and "x" parses as 0, so
  // neither row waits for more body.
  const std::vector<Case> cases = {
      {"GET\r\n\r\n", "HTTP/1.1 200 OK", kIndex},
      {"\r\n\r\n", "HTTP/1.1 200 OK", kIndex},
      {"GET /assets/app.js\r\n\r\n", "HTTP/1.1 200 OK", kAppJs},
      {"GET    /assets/app.js    HTTP/1.0 trailing words\r\n\r\n", "HTTP/1.1 200 OK", kAppJs},
      {"GET\t/assets/app.js\r\n\r\n", "HTTP/1.1 200 OK", kAppJs},
      {"GET\u00a0/assets/app.js\r\n\r\n", "HTTP/1.1 200 OK", kAppJs},
      {"GET /assets/app.js HTTP/1.1\nHost: x\r\nAccept: */*\n\r\n\r\n", "HTTP/1.1 200 OK", kAppJs},
      {bytes("GET /assets/app.js HTTP/1.1\r\nX-Nul: a\0b\r\n\r\n"), "HTTP/1.1 200 OK", kAppJs},
      {bytes("GET /index.html\0 HTTP/1.1\r\n\r\n"), "HTTP/1.1 404 Not Found", "Not Found"},
      {"GET /assets/app.js HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 200 OK", kAppJs},
      {"GET /assets/app.js HTTP/1.1\r\nContent-Length: x\r\n\r\nextra", "HTTP/1.1 200 OK", kAppJs},
      {"POST /index.html HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi",
       "HTTP/1.1 405 Method Not Allowed", "Method Not Allowed"},
      {"PUT / HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "Method Not Allowed"},
      {"get / HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "Method Not Allowed"},
      {"OPTIONS /../secret.txt HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
       "Method Not Allowed"},
      {"GETS / HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "Method Not Allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const Answer answer = ask(server.port, c.request);
    EXPECT_EQ(answer.status_line, c.status_line);
    EXPECT_EQ(answer.body, c.body);
    // Every answer closes the connection, whatever the spelling of the request.
    EXPECT_EQ(answer.header("Connection"), "close");
  }
  EXPECT_TRUE(server.recorder->lines().empty());
}

// HEAD must send exactly the bytes of the GET head, Content-Length included, and then close.
TEST(OriginServer, HeadHasTheHeadOfGetAndNoBody) {
  UiFolder folder;
  const auto server = start_server(folder.ui());
  for (const std::string target : {"/index.html", "/", "/chat/1", "/assets/app.js"}) {
    SCOPED_TRACE(target);
    const std::string got = ask_raw(server.port, "GET " + target + " HTTP/1.1\r\n\r\n");
    const std::string head = ask_raw(server.port, "HEAD " + target + " HTTP/1.1\r\n\r\n");
    ASSERT_NE(got.find("\r\n\r\n"), std::string::npos);
    // The +4 keeps the blank line that ends the head, which HEAD must also send.
    EXPECT_EQ(head, got.substr(0, got.find("\r\n\r\n") + 4));
    EXPECT_EQ(parse_answer(head).status_line, "HTTP/1.1 200 OK");
  }
  // Error answers keep their body whatever the method.
  const Answer missing = ask(server.port, "HEAD /missing.js HTTP/1.1\r\n\r\n");
  EXPECT_EQ(missing.status_line, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(missing.body, "Not Found");
}

// Targets are forwarded by raw prefix: "/_apix" and "/_api/../x?y=1" reach the route untouched,
// with any method, unknown ones included.
TEST(OriginServer, ApiTargetsGoToTheGateway) {
  UiFolder folder;
  const auto server = start_server(folder.ui());
  struct Case {
    std::string request;
    std::string method;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"POST /_api/v1/things HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody", "POST", "/_api/v1/things"},
      {"GET /_api HTTP/1.1\r\n\r\n", "GET", "/_api"},
      {"GET /_apix HTTP/1.1\r\n\r\n", "GET", "/_apix"},
      {"DELETE /_api/../x?y=1 HTTP/1.1\r\n\r\n", "DELETE", "/_api/../x?y=1"},
      {"PATCH /_api%2F HTTP/1.1\r\n\r\n", "PATCH", "/_api%2F"},
      {"brew /_api/pot HTTP/1.1\r\n\r\n", "brew", "/_api/pot"},
  };
  // A running total passed to wait_for_requests, because the recorder keeps every earlier request.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const Answer answer = ask(server.port, c.request);
    EXPECT_EQ(answer.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(answer.body, "api");
    ASSERT_TRUE(server.recorder->wait_for_requests(++seen));
    const PageRequest request = server.recorder->requests().back();
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.target, c.target);
  }
  EXPECT_TRUE(server.recorder->lines().empty());
}

// Headers reach the route trimmed and in order, with the colon-less line dropped. The body arrives
// in two sends and must be joined back into all 20000 bytes.
TEST(OriginServer, GatewayGetsHeadersAndBodyAsSent) {
  UiFolder folder;
  const auto server = start_server(folder.ui());
  Client client(server.port);
  ASSERT_TRUE(client.send(
      "POST /_api/upload?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n  X-Tovisk-Origin :  secret  \r\n"
      "Content-Type: application/json\r\nNo-Colon-Line\r\nContent-Length: 20000\r\n\r\n"));
  // The body comes in pieces after the head and holds bytes that are not UTF-8.
  std::string body;
  for (int i = 0; i < 20000; ++i) {
    // i % 251 cycles through the byte values 0 to 250, so the body holds NULs and bytes that are
    // not UTF-8, and they must pass through unchanged.
    body.push_back(static_cast<char>(i % 251));
  }
  ASSERT_TRUE(client.send(std::string_view(body).substr(0, 7000)));
  ASSERT_TRUE(client.send(std::string_view(body).substr(7000)));
  EXPECT_EQ(parse_answer(client.read_all()).body, "api");
  ASSERT_TRUE(server.recorder->wait_for_requests(1));
  const PageRequest request = server.recorder->requests().front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/_api/upload?x=1");
  const tovisk::net::Headers expected = {{"Host", "127.0.0.1"},
                                         {"X-Tovisk-Origin", "secret"},
                                         {"Content-Type", "application/json"},
                                         {"Content-Length", "20000"}};
  EXPECT_EQ(request.headers, expected);
  EXPECT_EQ(request.body, body);
}

// Bytes past Content-Length that arrive with the head may be kept. The test demands only a prefix
// of "abcdef" at least three bytes long.
TEST(OriginServer, BodyIsNotCutToContentLength) {
  UiFolder folder;
  const auto server = start_server(folder.ui());
  Client client(server.port);
  // Head and a longer body in one write: what the first read holds beyond the head is kept.
  ASSERT_TRUE(client.send("POST /_api/x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcdef"));
  client.read_all();
  ASSERT_TRUE(server.recorder->wait_for_requests(1));
  const std::string received = server.recorder->requests().front().body;
  EXPECT_GE(received.size(), 3u);
  EXPECT_TRUE(std::string_view("abcdef").starts_with(received)) << received;
}

// For each header set, the server must wait for exactly `length` body bytes: with them the
// gateway is called, with one fewer the read runs into the time limit.
TEST(OriginServer, ContentLengthDecidesHowMuchBodyIsAwaited) {
  // A 200 ms read limit ends short bodies quickly; the long write limit keeps write timeouts out
  // of the picture.
  UiFolder folder;
  const OriginLimits limits{.read = 200ms, .write = 120000ms};
  struct Case {
    std::string headers;
    std::size_t length;
  };
  // The last Content-Length line decides. An invalid last line means 0 even after a valid one,
  // matching the RequestHead table.
  const std::vector<Case> cases = {
      {"Content-Length: 5\r\n", 5},
      {"Content-Length: +5\r\n", 5},
      {"content-length:5\r\n", 5},
      {"  CONTENT-LENGTH  :   5   \r\n", 5},
      {"Content-Length: 9\r\nContent-Length: 3\r\n", 3},
      {"Content-Length: 3\r\ncontent-length: 5\r\n", 5},
      {"Content-Length: 5\r\nContent-Length: x\r\n", 0},
      {"Content-Length: 18446744073709551616\r\n", 0},
      {"Content-Length: 99999999999999999999999\r\n", 0},
      {"Content-Length: -5\r\n", 0},
      {"Content-Length: 5 5\r\n", 0},
      {"Content-Length 5\r\n", 0},
  };
  for (const auto& c : cases) {
    for (const bool one_short : {false, true}) {
      // A zero length cannot be one byte short, so only the complete run is made.
      if (one_short && c.length == 0) {
        continue;
      }
      SCOPED_TRACE(c.headers + (one_short ? " (one byte short)" : " (complete)"));
      // A fresh server per run, so each recorder holds only that run's line or request.
      const auto server = start_server(folder.ui(), limits);
      const std::string body(one_short ? c.length - 1 : c.length, 'b');
      Client client(server.port);
      ASSERT_TRUE(client.send("POST /_api/x HTTP/1.1\r\n" + c.headers + "\r\n"));
      ASSERT_TRUE(client.send(body));
      const std::string answer = client.read_all();
      // Waits for what the server records rather than relying on the read alone, since the log
      // line may come after the connection has closed.
      ASSERT_TRUE(server.recorder->wait_for_anything());
      if (one_short) {
        EXPECT_EQ(answer, "");
        EXPECT_EQ(server.recorder->lines(), std::vector<std::string>{"read timed out"});
        EXPECT_TRUE(server.recorder->requests().empty());
      } else {
        EXPECT_EQ(parse_answer(answer).body, "api");
        ASSERT_EQ(server.recorder->requests().size(), 1u);
        // With a length of 0 the body may still hold what came with the head.
        EXPECT_TRUE(body.starts_with(server.recorder->requests().front().body));
        // For a positive length, the body must be exactly the bytes sent, no more.
        if (c.length > 0) {
          EXPECT_EQ(server.recorder->requests().front().body, body);
        }
        EXPECT_TRUE(server.recorder->lines().empty());
      }
    }
  }
}

// Even a static GET waits for its announced body. With 3 of 10 bytes sent, the read limit ends the
// connection with no answer.
TEST(OriginServer, StaticRequestWithAnUnsentBodyTimesOut) {
  UiFolder folder;
  const auto server = start_server(folder.ui(), {.read = 200ms, .write = 120000ms});
  Client client(server.port);
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"));
  EXPECT_EQ(client.read_all(), "");
  ASSERT_TRUE(server.recorder->wait_for_lines(1));
  EXPECT_EQ(server.recorder->lines(), std::vector<std::string>{"read timed out"});
}

// A client that connects and says nothing gets no answer once the read limit passes, and causes
// exactly one line.
TEST(OriginServer, SilentClientTimesOut) {
  UiFolder folder;
  const auto server = start_server(folder.ui(), {.read = 200ms, .write = 120000ms});
  Client client(server.port);
  EXPECT_EQ(client.read_all(), "");
  ASSERT_TRUE(server.recorder->wait_for_lines(1));
  EXPECT_EQ(server.recorder->lines(), std::vector<std::string>{"read timed out"});
}

// A connection closed before sending anything must leave no log line. The last request's
// incomplete head gives a known line, so any line from the empty connection would already appear
// before it.
TEST(OriginServer, ClientClosingWithoutAskingIsNotLogged) {
  UiFolder folder;
  const auto server = start_server(folder.ui());
  {
    Client client(server.port);
    ASSERT_TRUE(client.connected());
  }
  // Any later connection is still served, and the empty one left no line.
  EXPECT_EQ(get(server.port, "/").status_line, "HTTP/1.1 200 OK");
  Client last(server.port);
  ASSERT_TRUE(last.send("GET / HTTP/1.1\r\n"));  // a line that is logged, to order the events
  EXPECT_EQ(last.read_all(), "");
  ASSERT_TRUE(server.recorder->wait_for_lines(1));
  EXPECT_EQ(server.recorder->lines(), std::vector<std::string>{"incomplete http header"});
}

// Each bad head closes the connection unanswered and adds one line. A 70000-byte head counts as
// incomplete, and a bad byte in an /_api head is refused before any route runs, as the empty
// request list confirms.
TEST(OriginServer, HeadsThatGetNoAnswer) {
  UiFolder folder;
  const auto server = start_server(folder.ui());
  const std::string huge_head =
      "GET / HTTP/1.1\r\nX-Filler: " + std::string(70000, 'a') + "\r\n\r\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {huge_head, "incomplete http header"},
      {"GET / HTTP/1.1\n\n", "incomplete http header"},
      {"GET", "incomplete http header"},
      {"GET /\xff HTTP/1.1\r\n\r\n", "invalid utf-8 sequence of 1 bytes from index 5"},
      {"GET / HTTP/1.1\r\nX: \xe2\x82z\r\n\r\n", "invalid utf-8 sequence of 2 bytes from index 19"},
      {"GET / HTTP/1.1\r\nX: \xe2\x82\r\n\r\n", "incomplete utf-8 byte sequence from index 19"},
      {"GET /\xe2\x82\r\n\r\n", "incomplete utf-8 byte sequence from index 5"},
      {"POST /_api/x HTTP/1.1\r\nX: \xc0\r\n\r\n",
       "invalid utf-8 sequence of 1 bytes from index 26"},
  };
  // A running total of lines for wait_for_lines.
  std::size_t logged = 0;
  for (const auto& [request, line] : cases) {
    SCOPED_TRACE(request.substr(0, 40));
    Client client(server.port);
    client.send(request);  // a huge head may be cut off by the server closing early
    EXPECT_EQ(client.read_all(), "");
    ASSERT_TRUE(server.recorder->wait_for_lines(++logged));
    EXPECT_EQ(server.recorder->lines().back(), line);
  }
  EXPECT_TRUE(server.recorder->requests().empty());
  EXPECT_EQ(get(server.port, "/assets/app.js").body, kAppJs);
}

// Only what the first read holds is parsed as the head. The blank line sent after the log line is
// too late, and the connection still ends unanswered.
TEST(OriginServer, HeadSplitAcrossTwoWritesIsNotReassembled) {
  UiFolder folder;
  const auto server = start_server(folder.ui());
  Client client(server.port);
  ASSERT_TRUE(client.send("GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  ASSERT_TRUE(server.recorder->wait_for_lines(1));
  client.send("\r\n");  // the rest of the head, after the server has given up
  EXPECT_EQ(client.read_all(), "");
  EXPECT_EQ(server.recorder->lines(), std::vector<std::string>{"incomplete http header"});
}

// With no index.html, fallback targets get 503 "UI missing" as UTF-8 text. Names that look like
// files get 404 without needing the index, and traversal is refused before either.
TEST(OriginServer, MissingIndexIsUiMissing) {
  TempFolder empty;
  const auto server = start_server(empty.path());
  struct Case {
    std::string target;
    std::string status_line;
    std::string type;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/", "HTTP/1.1 503 Service Unavailable", "text/plain; charset=utf-8", "UI missing"},
      {"/chat/123", "HTTP/1.1 503 Service Unavailable", "text/plain; charset=utf-8", "UI missing"},
      {"/dashboard?x=1", "HTTP/1.1 503 Service Unavailable", "text/plain; charset=utf-8",
       "UI missing"},
      // An asset name is reported missing before the fallback is needed.
      {"/index.html", "HTTP/1.1 404 Not Found", "text/plain", "Not Found"},
      {"/assets/app.js", "HTTP/1.1 404 Not Found", "text/plain", "Not Found"},
      {"/../x", "HTTP/1.1 400 Bad Request", "text/plain", "Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Answer answer = get(server.port, c.target);
    EXPECT_EQ(answer.status_line, c.status_line);
    EXPECT_EQ(answer.header_lines, error_head(c.type, c.body.size()));
    EXPECT_EQ(answer.body, c.body);
  }
  // An index.html that is a folder is no file either.
  TempFolder odd;
  // A folder named index.html must count as missing too.
  fs::create_directories(odd.path() / "index.html");
  const auto odd_server = start_server(odd.path());
  EXPECT_EQ(get(odd_server.port, "/").body, "UI missing");
}

// fs::perms::none makes the file unreadable, and the override guard makes that hold even when the
// tests run as the super-user. The server ends that connection with one line and keeps serving
// other files.
TEST(OriginServer, UnreadableFileEndsWithoutAnswer) {
  UiFolder folder;
  folder.write("assets/locked.js", "secret");
  fs::permissions(folder.ui() / "assets/locked.js", fs::perms::none);
  // Held in an optional so the server can be started inside the guard's scope and used after it
  // ends.
  std::optional<Running> server;
  {
    // The server's threads inherit the reduced rights of the thread that starts it.
    const WithoutPermissionOverride reduced;
    server = start_server(folder.ui());
  }
  EXPECT_EQ(ask_raw(server->port, "GET /assets/locked.js HTTP/1.1\r\n\r\n"), "");
  ASSERT_TRUE(server->recorder->wait_for_lines(1));
  EXPECT_EQ(server->recorder->lines(), std::vector<std::string>{"permission denied"});
  EXPECT_EQ(get(server->port, "/assets/app.js").body, kAppJs);
}

// The route's error text becomes the log line word for word, and the client gets nothing.
TEST(OriginServer, GatewayErrorIsLogged) {
  UiFolder folder;
  const auto server = start_server(folder.ui(), {}, "upstream stream broke");
  EXPECT_EQ(ask_raw(server.port, "GET /_api/x HTTP/1.1\r\n\r\n"), "");
  ASSERT_TRUE(server.recorder->wait_for_lines(1));
  EXPECT_EQ(server.recorder->lines(), std::vector<std::string>{"upstream stream broke"});
}

// A large file that the client stops taking: one line, and the server goes on serving.
TEST(OriginServer, ClientVanishingDuringALargeAnswer) {
  // 32 MiB cannot fit in a 4096-byte receive buffer plus the server's send buffer, so the server
  // is still writing when the client closes.
  UiFolder folder;
  const std::string big(32 << 20, 'x');
  folder.write("big.bin", big);
  const auto server = start_server(folder.ui());
  {
    Client client(server.port, 4096);
    ASSERT_TRUE(client.send("GET /big.bin HTTP/1.1\r\n\r\n"));
    // The answer has begun; most of it cannot fit in the socket buffers yet.
    EXPECT_TRUE(client.read_some(64).starts_with("HTTP/1.1 200 OK"));
  }  // closed with unread bytes: the server's next write fails
  ASSERT_TRUE(server.recorder->wait_for_lines(1));
  const auto lines = server.recorder->lines();
  ASSERT_EQ(lines.size(), 1u);
  // Closing with unread data may reset the connection, so the failing write can report either a
  // reset or a broken pipe.
  EXPECT_TRUE(lines[0] == "connection reset by peer" || lines[0] == "broken pipe") << lines[0];
  EXPECT_EQ(get(server.port, "/assets/app.js").body, kAppJs);
  // The whole file can be served again afterwards, and no second line appears.
  EXPECT_EQ(get(server.port, "/big.bin").body.size(), big.size());
  EXPECT_EQ(server.recorder->lines().size(), 1u);
}

// The client never reads, so the server's writes stall. The 200 ms write limit ends the connection
// with "write timed out", while the long read limit keeps reads out of the way.
TEST(OriginServer, ClientNotTakingDataHitsTheWriteLimit) {
  UiFolder folder;
  folder.write("big.bin", std::string(32 << 20, 'y'));
  const auto server = start_server(folder.ui(), {.read = 30000ms, .write = 200ms});
  Client client(server.port, 4096);
  ASSERT_TRUE(client.send("GET /big.bin HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(server.recorder->wait_for_lines(1));
  EXPECT_EQ(server.recorder->lines(), std::vector<std::string>{"write timed out"});
}

// A large file goes out with the length it had when it was opened. One that shrinks meanwhile
// cannot fill that length: the connection ends where the file does, with one line in the log.
TEST(OriginServer, LargeFileShrinkingWhileSentEndsTheConnectionShort) {
  // 64 MiB against a 65536-byte receive buffer, so most of the file is still unsent when it
  // shrinks.
  UiFolder folder;
  const std::size_t size = std::size_t{64} << 20;
  folder.write("big.bin", std::string(size, 'z'));
  const auto server = start_server(folder.ui());
  Client client(server.port, 65536);
  ASSERT_TRUE(client.send("GET /big.bin HTTP/1.1\r\n\r\n"));
  // The answer has begun; the socket buffers hold a few MiB of it at most.
  std::string answer = client.read_some(4096);
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer.substr(0, 64);
  // Truncates while the server is mid-send: the head has already promised the full size, so the
  // body must come up short.
  fs::resize_file(folder.ui() / "big.bin", 0);
  answer += client.read_all();
  const std::size_t head_end = answer.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_NE(answer.substr(0, head_end).find("\r\nContent-Length: " + std::to_string(size) + "\r\n"),
            std::string::npos);
  // answer.size() minus (head_end + 4) is the number of body bytes received.
  EXPECT_LT(answer.size() - (head_end + 4), size);
  ASSERT_TRUE(server.recorder->wait_for_lines(1));
  const auto lines = server.recorder->lines();
  ASSERT_EQ(lines.size(), 1u);
  // The line names the file and ends with " of <size> bytes"; what comes between is not fixed by
  // this test.
  EXPECT_TRUE(lines[0].starts_with("big.bin shrank while being sent: ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" of " + std::to_string(size) + " bytes")) << lines[0];
}

// Under the default read limit, 200 connections that send nothing must not hold up others, and
// each one is still answered once it speaks.
TEST(OriginServer, ManyIdleConnectionsDoNotBlockOthers) {
  UiFolder folder;
  const auto server = start_server(folder.ui());  // the full 30 s read limit
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<Client>(server.port));
    ASSERT_TRUE(idle.back()->connected());
  }
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(get(server.port, "/assets/app.js").body, kAppJs);
  }
  // Every idle connection is still waiting for its own request.
  for (auto& client : idle) {
    ASSERT_TRUE(client->send("GET /notes.txt HTTP/1.1\r\n\r\n"));
  }
  for (auto& client : idle) {
    EXPECT_EQ(parse_answer(client->read_all()).body, "notes");
  }
  EXPECT_TRUE(server.recorder->lines().empty());
}

// 8 threads each make 50 requests. Wrong answers record their status line under a mutex, because
// the vector is shared.
TEST(OriginServer, ConcurrentClientsAllGetTheirFiles) {
  UiFolder folder;
  const auto server = start_server(folder.ui());
  std::vector<std::thread> threads;
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // (t + i) % 2 alternates per request and is offset per thread, so file requests and index
        // fallbacks are mixed at any moment.
        const bool js = (t + i) % 2 == 0;
        const Answer answer = get(server.port, js ? "/assets/app.js" : "/chat/1");
        if (answer.body != (js ? kAppJs : kIndex)) {
          std::lock_guard lock(failures_mutex);
          failures.push_back(answer.status_line);
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " wrong answers";
}

// Without a logger of its own the server writes "tovisk origin: <error>" to standard error.
TEST(OriginServer, DefaultLogGoesToStandardError) {
  // With no logger passed, start uses a default that writes to standard error. The test swaps
  // descriptor 2 for a pipe around one request and restores it afterwards.
  UiFolder folder;
  auto bound = OriginServer::bind();
  ASSERT_TRUE(bound) << bound.error();
  const std::uint16_t port = bound->port();
  std::move(*bound).start(folder.ui(), [](const PageRequest&, PageConnection&) {
    return std::expected<void, std::string>{};
  });

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // dup keeps the real stderr so it can be put back. dup2 points descriptor 2 at the pipe's write
  // end, and the original write end is then closed.
  const int saved_stderr = ::dup(STDERR_FILENO);
  ::dup2(pipe_fds[1], STDERR_FILENO);
  ::close(pipe_fds[1]);

  // A head with no blank line makes the server log "incomplete http header".
  EXPECT_EQ(ask_raw(port, "GET / HTTP/1.1\r\n"), "");
  std::string captured;
  const std::string expected = "tovisk origin: incomplete http header\n";
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (captured.find(expected) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd readable{pipe_fds[0], POLLIN, 0};
    // poll waits at most one second per round, so the deadline is checked often. A read result of
    // 0 or an error ends the loop.
    if (::poll(&readable, 1, 1000) == 1) {
      char buffer[256];
      const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
      if (n <= 0) {
        break;
      }
      captured.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::dup2(saved_stderr, STDERR_FILENO);
  ::close(saved_stderr);
  ::close(pipe_fds[0]);
  // Exact equality: the prefix and the trailing newline are part of the expected text, and nothing
  // else may be written.
  EXPECT_EQ(captured, expected);
}

// =============================================================================================
// Under hostile local clients

namespace {

using tovisk::origin::ApiRoute;
using tovisk::origin::ApiVerdict;

// A figure of this process from /proc/self/status ("Threads", "VmRSS" in KiB).
long status_figure(const std::string& name) {
  // The value follows the colon and some padding. stol skips leading whitespace and stops at "
  // kB"; the function returns -1 if the name is absent.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(name + ":")) {
      return std::stol(line.substr(name.size() + 1));
    }
  }
  return -1;
}

// The iterator holds a descriptor on /proc/self/fd while listing, which is why one is taken off
// the count.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count - 1;  // the listing's own descriptor
}

// Polls a condition until it holds or the patience runs out (the test then fails on it).
template <typename Predicate>
bool eventually(Predicate predicate) {
  // Twice kPatience here, to give connections and threads time to wind down under load.
  const auto deadline = std::chrono::steady_clock::now() + 2 * kPatience;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Answers every forwarded request with 200 "api".
ApiRoute answering_route() {
  return [](const PageRequest&, PageConnection& connection) {
    return tovisk::origin::write_error_answer(connection, 200, "text/plain", "api");
  };
}

}  // namespace

// The budget is a quarter of the limit, clamped between 1 and 512: 16 gives 4, 1024 gives 256,
// 20000 is capped at 512, and 3 or 0 still give 1.
TEST(ConnectionBudget, IsAQuarterOfTheDescriptorLimitWithinBounds) {
  const struct {
    std::uint64_t limit;
    std::size_t budget;
  } cases[] = {{0, 1}, {3, 1}, {16, 4}, {1024, 256}, {2048, 512}, {20000, 512}, {UINT64_MAX, 512}};
  for (const auto& c : cases) {
    EXPECT_EQ(tovisk::origin::connection_budget(c.limit), c.budget) << c.limit;
  }
}

// Regression: an "/_api" body was read into memory before the gate was checked, so a client
// without the secret could make the shell hold a gigabyte per request. The head is judged first,
// before a single body byte is sent here; a refused body is read and dropped, never handed on.
TEST(OriginUnderLoad, ApiHeadIsJudgedBeforeTheBodyAndARefusedBodyIsDropped) {
  UiFolder folder;
  // Shared with the route's lambdas, which run on server threads, so it lives in a shared_ptr and
  // its heads are guarded by the mutex.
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
  // Each case starts a new server but reuses judged, so seen marks how many heads came before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const auto server = start_with_route(
        folder.ui(),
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
              return tovisk::origin::write_error_answer(connection, 200, "text/plain", "api");
            }));
    const std::size_t seen = judged->heads.size();
    Client client(server.port);
    // Only the head is sent, so the verdict function must be called with an empty body before any
    // of the 1 MiB arrives.
    ASSERT_TRUE(client.send("POST /_api/x HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n"));
    {
      std::unique_lock lock(judged->mutex);
      ASSERT_TRUE(judged->changed.wait_for(lock, kPatience,
                                           [&] { return judged->heads.size() > seen; }));
      EXPECT_EQ(judged->heads.back().target, "/_api/x");
      EXPECT_TRUE(judged->heads.back().body.empty());
    }
    // The full body follows. A refused body must be read and dropped, the answer must carry the
    // verdict's status, and the handler must never run.
    ASSERT_TRUE(client.send(std::string(1 << 20, 'x')));
    EXPECT_EQ(parse_answer(client.read_all()).status_line, c.answer);
    EXPECT_EQ(judged->handled.load(), 0);
    EXPECT_TRUE(server.recorder->lines().empty());
  }
}

// The same through the real gateway, measured: 512 MiB announced and sent with a wrong gate moves
// this process's resident memory by far less than the body.
TEST(OriginUnderLoad, GatewayNeverHoldsTheBodyOfAnUngatedRequest) {
  UiFolder folder;
  auto state = std::make_shared<tovisk::origin::OriginState>();
  // Any secret works here as long as the header sent later differs from it.
  state->gate_secret = std::string(64, 'a');
  state->api_base = "http://127.0.0.1:9/_api";  // never reached
  const auto server = start_with_route(folder.ui(), tovisk::origin::make_gateway(state));
  // 512 MiB announced, then sent in 1 MiB chunks.
  constexpr std::size_t kBody = std::size_t{512} << 20;
  const std::string chunk(1 << 20, 'x');
  const long baseline = status_figure("VmRSS");
  long peak = baseline;
  Client client(server.port);
  ASSERT_TRUE(client.send("POST /_api/x HTTP/1.1\r\nContent-Length: " + std::to_string(kBody) +
                          "\r\nX-Tovisk-Origin: not-the-secret\r\n\r\n"));
  for (std::size_t sent = 0; sent < kBody; sent += chunk.size()) {
    ASSERT_TRUE(client.send(chunk));
    // Samples VmRSS every 16 MiB sent. If the server held the body, resident memory would grow by
    // hundreds of MiB.
    if (sent % (16 << 20) == 0) peak = std::max(peak, status_figure("VmRSS"));
  }
  EXPECT_EQ(parse_answer(client.read_all()).status_line, "HTTP/1.1 403 Forbidden");
  // VmRSS is in KiB, so 64 * 1024 is 64 MiB, an eighth of the body.
  EXPECT_LT(peak - baseline, 64 * 1024) << "KiB held while the body arrived";
}

// Past its budget the server closes new connections before reading anything, says so once per
// burst, and serves again as soon as connections end; its descriptors come back to where they
// were.
TEST(OriginUnderLoad, BurstPastTheBudgetIsClosedAtOnceAndLoggedOncePerBurst) {
  UiFolder folder;
  // A budget of 8 connections, so the test can fill it with a few clients.
  const auto server = start_with_route(folder.ui(), answering_route(), {.connections = 8});
  // What the server keeps for as long as it runs (its listener, its event loop's epoll
  // descriptor, the socket it asks the kernel who a peer is on), once it has served one client.
  ASSERT_EQ(ask(server.port, "GET / HTTP/1.1\r\n\r\n").status_line, "HTTP/1.1 200 OK");
  // (The answer's end is the server closing the connection, so its descriptor is gone by now.)
  const std::size_t descriptors_serving = open_descriptors();
  // Two bursts show that the limit line is logged once per burst, not once per refused connection:
  // each burst's 20 refusals add a single line.
  for (std::size_t burst = 1; burst <= 2; ++burst) {
    SCOPED_TRACE(burst);
    std::vector<std::unique_ptr<Client>> held;
    // These eight fill the budget and stay open without sending anything.
    for (int i = 0; i < 8; ++i) {
      held.push_back(std::make_unique<Client>(server.port));
      ASSERT_TRUE(held.back()->connected());
    }
    // Connections are accepted in the order they were made: these are the ones past the budget,
    // closed without an answer (read_all fails the test if one is held open instead).
    for (int i = 0; i < 20; ++i) {
      Client extra(server.port);
      ASSERT_TRUE(extra.connected());
      EXPECT_EQ(extra.read_all(), "");
    }
    const auto lines = server.recorder->lines();
    ASSERT_EQ(lines.size(), burst);
    EXPECT_EQ(lines.back(), "too many connections (8 open); new ones are closed until some end");
    // The held connections still get their answers.
    for (auto& client : held) {
      ASSERT_TRUE(client->send("GET /_api/x HTTP/1.1\r\n\r\n"));
      EXPECT_EQ(parse_answer(client->read_all()).status_line, "HTTP/1.1 200 OK");
    }
    // Closing the held clients frees the budget for new connections.
    held.clear();
    // Once they are gone, a new client is served again, and the server keeps only what it kept
    // before the burst.
    EXPECT_TRUE(eventually([&] {
      return ask(server.port, "GET / HTTP/1.1\r\n\r\n").status_line == "HTTP/1.1 200 OK";
    }));
    // ASSERT, so a leaked descriptor stops the test before the second burst.
    ASSERT_TRUE(eventually([&] { return open_descriptors() == descriptors_serving; }))
        << open_descriptors() << " open, " << descriptors_serving << " before the burst";
  }
  EXPECT_EQ(server.recorder->lines().size(), 2u);
}

// Load suite: 300 stalled connections (silent, a body that never completes, an answer never
// read) beside a normal client, which must get every answer.
TEST(OriginUnderLoad, StalledConnectionsDoNotFailANormalClient) {
  // The suite needs a budget of at least 400 for its 300 stalled connections plus the normal
  // client. Both ends of every connection live in this process, which is why the limit itself must
  // also reach 2048.
  const std::uint64_t limit = tovisk::files::raise_descriptor_limit();
  if (tovisk::origin::connection_budget(limit) < 400 || limit < 2048) {
    GTEST_SKIP() << "the hard descriptor limit (" << limit << ") is too low for this suite";
  }
  UiFolder folder;
  // A 4 MiB asset for the slow readers; with a 4096-byte receive buffer they never drain it.
  folder.write("assets/big.bin", std::string(4 << 20, 'b'));
  const long threads_before = status_figure("Threads");
  const auto server = start_with_route(folder.ui(), answering_route());
  std::vector<std::unique_ptr<Client>> stalled;
  // Each round opens three kinds of stalled client, 300 in all.
  for (int i = 0; i < 100; ++i) {
    stalled.push_back(std::make_unique<Client>(server.port));  // says nothing
    auto slow_body = std::make_unique<Client>(server.port);
    // Sends 3 of 100000 body bytes, so the server keeps waiting for the rest.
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
  // 100 normal requests, a page and a small API post in each round; any status other than 200
  // counts as a failure.
  for (int i = 0; i < 50; ++i) {
    failures += get(server.port, "/chat/1").status_line != "HTTP/1.1 200 OK";
    failures += ask(server.port, "POST /_api/x HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi")
                    .status_line != "HTTP/1.1 200 OK";
  }
  EXPECT_EQ(failures, 0);
  // The stalled connections must not log anything while the normal client is served.
  EXPECT_TRUE(server.recorder->lines().empty());
  stalled.clear();
  // The stalled connections' workers end with them; at most a small pool of idle ones stays.
  // One thread more than the event loop and the idle pool is left for a sanitizer's runtime,
  // which starts its own background thread during the test.
  EXPECT_TRUE(eventually([&] { return status_figure("Threads") <= threads_before + 2 + 16; }))
      << status_figure("Threads") << " threads, " << threads_before << " before";
}
