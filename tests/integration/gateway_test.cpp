// The API gateway against a scripted service on 127.0.0.1: the gate, what is forwarded, what the
// page gets back, the cookie jar and its file, streaming, and the failures.
#include "origin/gateway.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util/config.h"
#include "origin/cookie_jar.h"
#include "origin/gate.h"
#include "support/http_test_server.h"

namespace tovisk::origin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_view_literals;
using test::HeaderList;
using test::HttpTestServer;
using test::RecordedRequest;
using test::Reply;

// The value every gated request must carry. The tests derive failing variants from it by changing
// its first character, keeping the length, or by dropping one character, so a match cannot rest on
// length or prefix alone.
const std::string kSecret = "89abcdef0123456789abcdef0123456789abcdef0123456789abcdef01234567";

// The page's side of the connection: records every write and lets a test wait for bytes.
class RecordingConnection : public PageConnection {
 public:
  // Runs under the lock, so the hook, the failure check and the recording happen as one step for
  // each write. The hook fires only while nothing has been recorded, and it fires even when that
  // first write then fails. A failed write is not recorded, so `writes_.size()` stops growing.
  // With `fail_from_write = 2`, the first write gives 0 + 1 >= 2, which is false, and is kept. The
  // second gives 1 + 1 >= 2, which is true, and fails, as does every later write.
  std::expected<void, std::string> write_all(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    if (before_first_write && writes_.empty()) before_first_write();
    if (fail_from_write && writes_.size() + 1 >= *fail_from_write) {
      return std::unexpected(std::string("connection reset by page"));
    }
    writes_.emplace_back(bytes);
    text_ += bytes;
    // Wakes any `wait_for` caller so it rechecks its needle against the grown text.
    changed_.notify_all();
    return {};
  }

  // Waits (with a generous guard against hangs) until the text contains `needle`.
  bool wait_for(std::string_view needle) {
    // The predicate is checked under the lock at once and after each notify. The call returns
    // false if the needle is still absent after ten seconds, so a stuck gateway fails the test
    // instead of hanging it.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return text_.find(needle) != std::string::npos; });
  }

  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  std::vector<std::string> writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  std::string head() const {
    const std::string all = text();
    return all.substr(0, all.find("\r\n\r\n") + 4);
  }
  // Everything after the first blank line. It is empty when the head has not ended yet, and it
  // also covers a page that got only a head.
  std::string body() const {
    const std::string all = text();
    const auto end = all.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : all.substr(end + 4);
  }

  // Called while `mutex_` is held. The hook must not call `text()` or `writes()` on the same
  // connection, because the non-recursive mutex would deadlock.
  std::function<void()> before_first_write;
  std::optional<std::size_t> fail_from_write;  // 1-based: this write and every later one fail

 private:
  // Mutable so that the const readers can lock it too.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> writes_;
  std::string text_;
};

using tovisk::testing::read_file;
using tovisk::testing::TempDir;

// The exact bytes a refused request gets. The Content-Length of 9 is the length of "Forbidden",
// and the tests compare the whole text, so any change to the refusal shows up.
std::string forbidden_answer() {
  return "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
         "Connection: close\r\n\r\nForbidden";
}

// A port on 127.0.0.1 where nothing listens: bound by the system, then released.
std::uint16_t closed_port() {
  // Binding with a zero port, left by the value-initialised address, lets the system pick a free
  // loopback port. `getsockname` reads that port back, and closing the socket frees it, so a
  // connect there is normally refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The headers of a recorded request without those the HTTP client adds on its own.
HeaderList sent_by_gateway(const RecordedRequest& request) {
  // Drops exactly the three names the HTTP client writes itself, compared case-sensitively. The
  // tests check those three separately, so header-list comparisons hold only what the gateway
  // chose to send.
  HeaderList kept;
  for (const auto& header : request.headers) {
    const std::string name = header.first;
    if (name == "Host" || name == "Accept-Encoding" || name == "Content-Length") continue;
    kept.push_back(header);
  }
  return kept;
}

class GatewayTest : public ::testing::Test {
 protected:
  // By default every test forwards to the scripted server under "/_api", the same prefix the page
  // targets use.
  void SetUp() override { state_ = make_state(server.url("/_api")); }

  // Every state made in one test points at the same cookie file under the temporary directory, and
  // `CookieJar::load` reads it at creation. A second state made later therefore sees cookies the
  // first one stored, which is how the restart test works. The web URL's trailing slashes must not
  // reach the forwarded Origin header: the tests expect it without them.
  std::shared_ptr<OriginState> make_state(std::string api_base) {
    auto state = std::make_shared<OriginState>();
    state->origin_url = "http://127.0.0.1:1";
    state->api_base = std::move(api_base);
    state->gate_secret = kSecret;
    state->web_url = "https://app.example.test//";
    state->cookie_file = dir.path() / "data" / std::string(kCookieFileName);
    state->cookie_jar = CookieJar::load(state->cookie_file);
    return state;
  }

  // A gated page request.
  static PageRequest page(std::string method, std::string target, HeaderList headers = {},
                          std::string body = {}) {
    PageRequest request{std::move(method), std::move(target), std::move(headers), std::move(body)};
    // Inserted first, so the gate header precedes the test's own headers. The gateway must not
    // forward it; the gate test checks that the service never sees it.
    request.headers.insert(request.headers.begin(), {"X-Tovisk-Origin", kSecret});
    return request;
  }

  std::expected<void, std::string> run(const PageRequest& request, RecordingConnection& connection,
                                       std::shared_ptr<const OriginState> state = nullptr) {
    // A fresh gateway is made for each call, from the given state or the fixture's own. Refusals
    // and 502 answers still count as success here; only a failed exchange with the page or the
    // service returns an error.
    return make_gateway(state ? state : state_).handle(request, connection);
  }

  TempDir dir;
  HttpTestServer server;
  std::shared_ptr<OriginState> state_;
};

// The header or the `tovisk_gate` query parameter opens the gate. The header name matches in any
// case, and an empty header counts as absent, so the query decides. A present but wrong header
// refuses even when the query is right. The parameter is removed from the forwarded target with
// the others kept, and the '?' disappears when nothing remains. A cookie carrying the secret does
// not open the gate.
TEST_F(GatewayTest, GateDecidesWhichRequestsReachTheService) {
  std::string wrong = kSecret;
  wrong[0] = '0';
  const struct {
    std::string name;
    std::string target;
    HeaderList headers;
    std::optional<std::string> forwarded;  // the target the service sees; nothing when refused
  } cases[] = {
      {"header", "/_api/me?x=1", {{"X-Tovisk-Origin", kSecret}}, "/_api/me?x=1"},
      {"query", "/_api/me?tovisk_gate=" + kSecret + "&x=1", {}, "/_api/me?x=1"},
      {"both",
       "/_api/me?a=1&tovisk_gate=" + kSecret,
       {{"x-tovisk-origin", kSecret}},
       "/_api/me?a=1"},
      {"empty header and query",
       "/_api/me?tovisk_gate=" + kSecret,
       {{"X-Tovisk-Origin", ""}},
       "/_api/me"},
      {"wrong header and right query",
       "/_api/me?tovisk_gate=" + kSecret,
       {{"X-Tovisk-Origin", wrong}},
       std::nullopt},
      {"one character short", "/_api/me", {{"X-Tovisk-Origin", kSecret.substr(1)}}, std::nullopt},
      {"only the gate in the query", "/_api/events?tovisk_gate=" + kSecret, {}, "/_api/events"},
      {"no gate", "/_api/me", {{"Accept", "application/json"}}, std::nullopt},
      {"gate in a cookie does not count",
       "/_api/me",
       {{"Cookie", "tovisk_gate=" + kSecret}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request count before each case shows whether this case's request, and not an earlier
    // one, reached the service.
    const std::size_t before = server.requests().size();
    // A reply is queued only for cases that should be forwarded. A refused case leaves the queue
    // untouched, so the next case still gets its own reply.
    if (c.forwarded) server.enqueue(Reply::status(200, "OK", {}, "ok"));
    RecordingConnection connection;
    // Built directly rather than through `page`, so only the case's own headers can carry the
    // gate.
    const auto result = run(PageRequest{"GET", c.target, c.headers, ""}, connection);
    ASSERT_TRUE(result) << result.error();
    if (c.forwarded) {
      ASSERT_EQ(server.requests().size(), before + 1);
      EXPECT_EQ(server.requests().back().target, *c.forwarded);
      EXPECT_FALSE(server.requests().back().header("X-Tovisk-Origin"));
      EXPECT_EQ(connection.body(), "ok");
    } else {
      EXPECT_EQ(connection.text(), forbidden_answer());
      EXPECT_EQ(server.requests().size(), before) << "a refused request reached the service";
    }
  }
}

// The "/_api" prefix is swapped for the API base's path with trailing slashes trimmed. For
// example, "/v1///" and "/_api/auth/me?x=1" give "/v1" plus "/auth/me?x=1". The prefix is matched
// as plain text: "/_apix/y" leaves "x/y", and a slash is added to give "/v1/x/y". A rest that is
// empty or starts with '?' is appended as it is, and an empty base path leaves just the rest,
// "/jobs/7".
TEST_F(GatewayTest, ForwardedAddressJoinsApiBaseAndTarget) {
  const struct {
    std::string api_path;  // appended to the service's address to form the API base
    std::string page_target;
    std::string service_target;
  } cases[] = {
      {"/_api", "/_api/auth/me?x=1", "/_api/auth/me?x=1"},
      {"/v1///", "/_api/auth/me?x=1", "/v1/auth/me?x=1"},
      {"/v1", "/_api", "/v1"},
      {"/v1/", "/_api?x=1", "/v1?x=1"},
      {"/v1", "/_apix/y", "/v1/x/y"},
      {"", "/_api/jobs/7", "/jobs/7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api_path + " " + c.page_target);
    server.enqueue(Reply::status(204, "No Content"));
    RecordingConnection connection;
    // The base is the server's root address plus each case's path, so the same scripted server
    // answers every case.
    const auto state = make_state(server.url("") + c.api_path);
    ASSERT_TRUE(run(page("GET", c.page_target), connection, state));
    EXPECT_EQ(server.requests().back().target, c.service_target);
  }
}

// Regression: with the gate, "/_api/../__records" once reached the service's "/__records" with
// the session cookies. A dot segment, however it is spelled, is refused before the address is
// built; the head alone decides it, gate first.
TEST_F(GatewayTest, DotSegmentsNeverLeaveTheApiBase) {
  // Dot segments are refused whether plain, percent-encoded in either case, split by encoded
  // slashes or backslashes, trailing, or followed by a query. "/_api.." is refused as well. The
  // last entry opens the gate only through its query.
  const std::string refused[] = {
      "/_api/../__records", "/_api/..",           "/_api/.",          "/_api/x/./y",
      "/_api/%2e%2e/x",     "/_api/%2E%2e/x",     "/_api/.%2E/x",     "/_api/%2e/x",
      "/_api..",            "/_api/x/..?a=1",     "/_api/x%2f..%2fy", "/_api/x\\..\\y",
      "/_api/a/%2e%2e",     "/_api/..?tovisk_gate=" + kSecret,
  };
  for (const auto& target : refused) {
    SCOPED_TRACE(target);
    const std::size_t before = server.requests().size();
    RecordingConnection connection;
    ASSERT_TRUE(run(page("GET", target), connection));
    EXPECT_EQ(connection.text(),
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n"
              "Connection: close\r\n\r\nBad Request");
    EXPECT_EQ(server.requests().size(), before) << "a dot segment reached the service";
    // `judge_api_request` reaches the same verdict from the target and headers alone, without any
    // network.
    EXPECT_EQ(judge_api_request(*state_, target, {{"X-Tovisk-Origin", kSecret}}),
              ApiVerdict::BadRequest);
    // Without the gate the answer stays 403: nothing tells a stranger which targets are valid.
    if (!target.contains("tovisk_gate")) {
      // Entries with the gate in their query are skipped, because their query would open the gate
      // and the verdict would not be Forbidden.
      EXPECT_EQ(judge_api_request(*state_, target, {}), ApiVerdict::Forbidden);
    }
  }
  // Dots inside a segment, and dot segments only in the query, are ordinary names.
  const std::string forwarded[] = {"/_api/a.b/...", "/_api/.well-known/x", "/_api/x?path=../y",
                                   "/_api/..x/x..", "/_api/%2e%2e%2e"};
  // With "/_api" as the base path, the forwarded target must equal the page's target byte for
  // byte.
  for (const auto& target : forwarded) {
    SCOPED_TRACE(target);
    server.enqueue(Reply::status(204, "No Content"));
    RecordingConnection connection;
    ASSERT_TRUE(run(page("GET", target), connection));
    EXPECT_EQ(server.requests().back().target, target);
    EXPECT_EQ(judge_api_request(*state_, target, {{"X-Tovisk-Origin", kSecret}}),
              ApiVerdict::Forward);
  }
}

// The jar is filled first, so the page's own Cookie must give way to "sid=abc; theme=dark". The
// page's Origin gives way to the web URL. Its X-Tovisk-Client headers, in any case, give way to
// the shell's own, which are appended at the end. Connection-level, Sec-Fetch and Sec-CH-UA
// headers are dropped, while Sec-Purpose passes. A name with a space or a value with a CR is left
// out entirely.
TEST_F(GatewayTest, ForwardsPageHeadersAndAddsTheShellsOwn) {
  state_->cookie_jar->store_set_cookies({{"set-cookie", "sid=abc"}, {"set-cookie", "theme=dark"}});
  const HeaderList page_headers = {
      {"Accept", "application/json"},
      // Never forwarded, in whatever case the page writes them.
      {"Connection", "keep-alive"},
      {"Keep-Alive", "timeout=5"},
      {"Proxy-Authorization", "Basic x"},
      {"Proxy-Authenticate", "x"},
      {"TE", "trailers"},
      {"Trailers", "x"},
      {"Transfer-Encoding", "chunked"},
      {"Upgrade", "websocket"},
      {"Host", "evil.example"},
      {"Content-Length", "999"},
      {"Cookie", "page=1"},
      {"ORIGIN", "http://127.0.0.1:1"},
      {"Referer", "http://127.0.0.1:1/dashboard"},
      {"Accept-Encoding", "br"},
      {"Sec-Fetch-Mode", "cors"},
      {"sec-fetch-site", "same-origin"},
      {"Sec-CH-UA", "\"Chromium\""},
      {"sec-ch-ua-platform", "\"Linux\""},
      {"X-Tovisk-Client", "page"},
      {"x-tovisk-client-version", "9"},
      {"X-TOVISK-CLIENT-OS", "amiga"},
      // Forwarded. A repeated name goes out once with its last value, unless it begins with
      // "x-"/"X-"; names differing only in case are different names here.
      {"Accept-Language", "de"},
      {"Accept-Language", "fr"},
      {"accept-language", "en"},
      {"X-Trace", "1"},
      {"X-Trace", "2"},
      {"x-trace", "3"},
      {"Sec-Purpose", "prefetch"},
      {"Authorization", "Bearer t"},
      {"Content-Type", "application/json"},
      {"User-Agent", "ToviskDesktop/test"},
      {"Empty", ""},
      // Not writable into a request at all.
      {"Bad Name", "x"},
      {"X-Split", "a\rb"},
  };
  server.enqueue(Reply::status(200, "OK"));
  RecordingConnection connection;
  ASSERT_TRUE(run(page("POST", "/_api/jobs", page_headers, R"({"a":1})"), connection));

  const RecordedRequest sent = server.requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.body, R"({"a":1})");
  // Recomputed from the seven body bytes; the page's claimed 999 is discarded.
  EXPECT_EQ(sent.header("Content-Length"), "7");
  // The service's own host and port, not the page's Host.
  EXPECT_EQ(sent.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  // Exactly one Accept-Encoding, gzip, whatever the page asked for.
  EXPECT_EQ(sent.header_values("Accept-Encoding"), std::vector<std::string>{"gzip"});
  // Replacing a header appends it anew, so the French value lands after the page's first
  // header; the English one has another name ("accept-language") and stays.
  const HeaderList expected = {
      {"Accept", "application/json"},
      {"Accept-Language", "fr"},
      {"accept-language", "en"},
      {"X-Trace", "1"},
      {"X-Trace", "2"},
      {"x-trace", "3"},
      {"Sec-Purpose", "prefetch"},
      {"Authorization", "Bearer t"},
      {"Content-Type", "application/json"},
      {"User-Agent", "ToviskDesktop/test"},
      {"Empty", ""},
      {"Cookie", "sid=abc; theme=dark"},
      {"Origin", "https://app.example.test"},
      {"X-Tovisk-Client", "desktop"},
      {"X-Tovisk-Client-Version", std::string(config::version())},
      {"X-Tovisk-Client-OS", std::string(config::client_os())},
  };
  EXPECT_EQ(sent_by_gateway(sent), expected);
  // The expected list takes its last two values from `config`, so these lines pin those values as
  // well.
  EXPECT_EQ(config::client_os(), "linux");
  EXPECT_EQ(config::version(), "0.0.15");
}

// "A" appears twice without an "x-" prefix, so only its last value is kept, and it moves to where
// that last value stood, after "B". "X-Rep" is kept both times in place. The jar is empty, so no
// Cookie header is added before the shell's headers.
TEST_F(GatewayTest, ReplacedHeadersKeepThePageOrder) {
  const HeaderList page_headers = {
      {"A", "1"}, {"B", "1"}, {"A", "2"}, {"X-Rep", "1"}, {"C", "1"}, {"X-Rep", "2"},
  };
  server.enqueue(Reply::status(200, "OK"));
  RecordingConnection connection;
  ASSERT_TRUE(run(page("GET", "/_api/x", page_headers), connection));
  const HeaderList got = sent_by_gateway(server.requests().back());
  const HeaderList want = {
      {"B", "1"},
      {"A", "2"},
      {"X-Rep", "1"},
      {"C", "1"},
      {"X-Rep", "2"},
      {"Origin", "https://app.example.test"},
      {"X-Tovisk-Client", "desktop"},
      {"X-Tovisk-Client-Version", std::string(config::version())},
      {"X-Tovisk-Client-OS", std::string(config::client_os())},
  };
  EXPECT_EQ(got, want);
}

// With an empty jar and an empty web URL, the page's own Cookie and Origin are dropped instead of
// passed through.
TEST_F(GatewayTest, WithoutCookiesOrWebUrlThoseHeadersAreLeftOut) {
  auto state = make_state(server.url("/_api"));
  state->web_url = "";
  server.enqueue(Reply::status(200, "OK"));
  RecordingConnection connection;
  ASSERT_TRUE(
      run(page("GET", "/_api/me", {{"Cookie", "page=1"}, {"Origin", "x"}}), connection, state));
  const RecordedRequest sent = server.requests().back();
  EXPECT_FALSE(sent.header("Cookie"));
  EXPECT_FALSE(sent.header("Origin"));
  EXPECT_EQ(sent.header("X-Tovisk-Client"), "desktop");
}

// A body goes out, with its Content-Length, only for POST, PUT, PATCH and DELETE, and only when it
// is non-empty. GET and HEAD bodies are discarded, and nothing is ever sent chunked. Each page
// head is the status line, "Connection: close", then the passed-back headers in lower case. A HEAD
// answer reaches the page without a body.
TEST_F(GatewayTest, BodiesGoOnlyWithMethodsThatCarryThem) {
  const struct {
    std::string method;
    std::string body;
    std::string sent_body;
    std::optional<std::string> content_length;
  } cases[] = {
      {"POST", "payload", "payload", "7"},
      {"PUT", "payload", "payload", "7"},
      {"PATCH", "p", "p", "1"},
      {"DELETE", "gone", "gone", "4"},
      {"GET", "ignored", "", std::nullopt},
      {"HEAD", "ignored", "", std::nullopt},
      {"DELETE", "", "", std::nullopt},
      {"OPTIONS", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    server.enqueue(Reply::status(200, "OK", {{"Content-Type", "text/plain"}}, "answer"));
    RecordingConnection connection;
    ASSERT_TRUE(run(page(c.method, "/_api/thing", {}, c.body), connection));
    const RecordedRequest sent = server.requests().back();
    EXPECT_EQ(sent.method, c.method);
    EXPECT_EQ(sent.body, c.sent_body);
    EXPECT_EQ(sent.header("Content-Length"), c.content_length);
    EXPECT_FALSE(sent.header("Transfer-Encoding"));
    EXPECT_EQ(connection.head(),
              "HTTP/1.1 200 OK\r\nConnection: close\r\ncontent-type: text/plain\r\n\r\n");
    EXPECT_EQ(connection.body(), c.method == "HEAD" ? "" : "answer");
  }
}

// The handler compresses only when Accept-Encoding is exactly "gzip". For a plain request, the
// page's "br, zstd" is replaced by gzip, and the page gets the decoded text with no
// content-encoding header. For a range request, no Accept-Encoding is sent and the Range is
// forwarded.
TEST_F(GatewayTest, GzipIsRequestedAndDecodedUnlessThePageAsksForARange) {
  constexpr std::string_view plain = "Tovisk gzip body, tovisk gzip body, tovisk gzip body.\n";
  constexpr std::string_view packed =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x0b\xc9\x2f\xcb\x2c\xce\x56\x48\xaf\xca\x2c\x50"
      "\x48\xca\x4f\xa9\xd4\x51\x28\x21\x28\xa2\xc7\x05\x00\x95\x59\x8c\x5b\x36\x00\x00\x00"sv;
  // The service compresses only when asked to, as real services do.
  server.set_handler([&](const RecordedRequest& request) {
    if (request.header("Accept-Encoding") == "gzip") {
      return Reply::status(200, "OK",
                           {{"Content-Encoding", "gzip"}, {"Content-Type", "text/plain"}}, packed);
    }
    // The 206 answer carries "bytes 0-5/54": `plain` is 54 bytes long, and bytes 0 to 5 are the
    // six characters "Tovisk". Content-Range is not on the pass-back list, so only accept-ranges
    // reaches the page head.
    return Reply::status(206, "Partial Content",
                         {{"Content-Range", "bytes 0-5/54"}, {"Accept-Ranges", "bytes"}},
                         plain.substr(0, 6));
  });
  const struct {
    std::string name;
    HeaderList headers;
    std::optional<std::string> accept_encoding;
    std::string head;
    std::string body;
  } cases[] = {
      {"plain request",
       {{"Accept-Encoding", "br, zstd"}},
       "gzip",
       "HTTP/1.1 200 OK\r\nConnection: close\r\ncontent-type: text/plain\r\n\r\n",
       std::string(plain)},
      {"range request",
       {{"range", "bytes=0-5"}},
       std::nullopt,
       "HTTP/1.1 206 Partial Content\r\nConnection: close\r\naccept-ranges: bytes\r\n\r\n",
       "Tovisk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingConnection connection;
    ASSERT_TRUE(run(page("GET", "/_api/file", c.headers), connection));
    const RecordedRequest sent = server.requests().back();
    EXPECT_EQ(sent.header("Accept-Encoding"), c.accept_encoding);
    EXPECT_EQ(connection.head(), c.head);
    EXPECT_EQ(connection.body(), c.body);
  }
  EXPECT_EQ(server.requests().back().header("Range"), "bytes=0-5");
}

// The redirect is handed to the page instead of being followed. Location is left out of the page
// head, and the Set-Cookie goes into the jar rather than to the page.
TEST_F(GatewayTest, RedirectReachesThePageWithoutLocation) {
  server.enqueue(Reply::status(302, "Found",
                               {{"Location", server.url("/elsewhere")},
                                {"Content-Type", "text/html"},
                                {"Set-Cookie", "sid=new; Path=/"}},
                               "<a>moved</a>"));
  RecordingConnection connection;
  ASSERT_TRUE(run(page("GET", "/_api/auth/start"), connection));
  EXPECT_EQ(connection.head(),
            "HTTP/1.1 302 Found\r\nConnection: close\r\ncontent-type: text/html\r\n\r\n");
  EXPECT_EQ(connection.body(), "<a>moved</a>");
  EXPECT_EQ(server.requests().size(), 1u) << "the redirect was followed";
  EXPECT_EQ(state_->cookie_jar->entries(), (std::vector<CookieEntry>{{"sid", "new"}}));
}

// Only content-type, cache-control, content-disposition, accept-ranges, last-modified, etag and
// x-request-id come back, in that fixed order rather than the service's. Each name is lower-cased
// and keeps its first value only, so "r-2" and "private" vanish. Server, Location, Set-Cookie,
// Content-Encoding, the security policy and X-Other are all dropped.
TEST_F(GatewayTest, PassesBackOnlyTheListedHeadersFirstValueLowerCase) {
  Reply reply = Reply::chunked_head(201, "Made Up",
                                    {{"X-Request-Id", "r-1"},
                                     {"ETag", "\"v1\""},
                                     {"CONTENT-TYPE", "application/json"},
                                     {"Content-Type", "text/plain"},
                                     {"Set-Cookie", "a=1"},
                                     {"Server", "svc"},
                                     {"Location", "/x"},
                                     {"Cache-Control", "no-store"},
                                     {"Cache-Control", "private"},
                                     {"Content-Disposition", "attachment; filename=\"a.txt\""},
                                     {"Accept-Ranges", "none"},
                                     {"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"},
                                     {"Content-Encoding", "identity"},
                                     {"Content-Security-Policy", "default-src 'none'"},
                                     {"X-Other", "o"},
                                     {"x-request-id", "r-2"}});
  reply.send(test::chunk("{}")).send(test::last_chunk());
  server.enqueue(std::move(reply));
  RecordingConnection connection;
  ASSERT_TRUE(run(page("GET", "/_api/x"), connection));
  EXPECT_EQ(connection.head(),
            "HTTP/1.1 201 Made Up\r\n"
            "Connection: close\r\n"
            "content-type: application/json\r\n"
            "cache-control: no-store\r\n"
            "content-disposition: attachment; filename=\"a.txt\"\r\n"
            "accept-ranges: none\r\n"
            "last-modified: Wed, 21 Oct 2015 07:28:00 GMT\r\n"
            "etag: \"v1\"\r\n"
            "x-request-id: r-1\r\n"
            "\r\n");
  EXPECT_EQ(connection.body(), "{}");
}

// A non-empty phrase from the service is kept, and a missing or blank one is replaced by the
// standard phrase. A code with no standard phrase, such as 599, ends in a bare space. The version
// written to the page is always HTTP/1.1.
TEST_F(GatewayTest, StatusLineKeepsTheServicesPhraseOrUsesTheStandardOne) {
  const struct {
    std::string status_line;
    std::string page_line;
  } cases[] = {
      {"HTTP/1.1 404 Nowhere", "HTTP/1.1 404 Nowhere"},
      {"HTTP/1.1 404", "HTTP/1.1 404 Not Found"},
      {"HTTP/1.1 429 ", "HTTP/1.1 429 Too Many Requests"},
      {"HTTP/1.1 500", "HTTP/1.1 500 Internal Server Error"},
      {"HTTP/1.1 599", "HTTP/1.1 599 "},
      {"HTTP/1.0 200 Fine", "HTTP/1.1 200 Fine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status_line);
    server.enqueue(Reply::raw(c.status_line + "\r\nContent-Length: 2\r\n\r\nhi"));
    RecordingConnection connection;
    ASSERT_TRUE(run(page("GET", "/_api/x"), connection));
    EXPECT_EQ(connection.head(), c.page_line + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(connection.body(), "hi");
  }
  EXPECT_EQ(standard_reason_phrase(200), "OK");
  EXPECT_EQ(standard_reason_phrase(308), "Permanent Redirect");
  EXPECT_EQ(standard_reason_phrase(503), "Service Unavailable");
  // Codes outside the table give an empty phrase rather than an error.
  EXPECT_EQ(standard_reason_phrase(299), "");
}

// The steps run in order on one jar, so each step's expected jar builds on the one before. Cookies
// are stored whatever the status. Replacing a cookie moves it to the end, which is why csrf comes
// before sid after the 401. The file holds a JSON array of [name, value] pairs.
TEST_F(GatewayTest, SetCookiesFillTheJarAndItsFileForEveryStatus) {
  const struct {
    std::string name;
    int status;
    HeaderList answer_headers;
    std::vector<CookieEntry> jar;
    std::string file;
  } steps[] = {
      {"sign-in sets two",
       200,
       {{"Set-Cookie", "sid=abc; Path=/; HttpOnly"}, {"set-cookie", "csrf=t1; Secure"}},
       {{"sid", "abc"}, {"csrf", "t1"}},
       R"([["sid","abc"],["csrf","t1"]])"},
      {"a 401 replaces one",
       401,
       {{"SET-COOKIE", "sid=def"}},
       {{"csrf", "t1"}, {"sid", "def"}},
       R"([["csrf","t1"],["sid","def"]])"},
      {"values without '=' and empty names are ignored",
       500,
       {{"Set-Cookie", "flag; Path=/"}, {"Set-Cookie", " =x"}},
       {{"csrf", "t1"}, {"sid", "def"}},
       R"([["csrf","t1"],["sid","def"]])"},
      {"Max-Age=0 in any case deletes",
       302,
       {{"Set-Cookie", "csrf=t1; MAX-age=0"}},
       {{"sid", "def"}},
       R"([["sid","def"]])"},
      {"an empty value deletes", 200, {{"Set-Cookie", "sid=; Path=/"}}, {}, "[]"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    server.enqueue(Reply::status(step.status, "Whatever", step.answer_headers, "x"));
    RecordingConnection connection;
    std::optional<std::vector<CookieEntry>> jar_at_first_write;
    // Captures the jar at the moment of the page's first write, so the test can tell whether the
    // cookies were stored before the head went out.
    connection.before_first_write = [&] { jar_at_first_write = state_->cookie_jar->entries(); };
    ASSERT_TRUE(run(page("GET", "/_api/x"), connection));
    // The jar had changed before the page saw anything.
    EXPECT_EQ(jar_at_first_write, step.jar);
    EXPECT_EQ(state_->cookie_jar->entries(), step.jar);
    EXPECT_EQ(read_file(state_->cookie_file), step.file);
    // "et-cookie" matches both "Set-cookie" and "set-cookie", so no Set-Cookie header reached the
    // page in either of those spellings.
    EXPECT_EQ(connection.head().find("et-cookie"), std::string::npos);
  }
}

TEST_F(GatewayTest, CookiesSurviveARestartThroughTheFile) {
  server.enqueue(
      Reply::status(200, "OK", {{"Set-Cookie", "sid=abc; HttpOnly"}, {"Set-Cookie", "pref=a b"}}));
  RecordingConnection first;
  ASSERT_TRUE(run(page("POST", "/_api/auth/login", {}, "{}"), first));

  struct stat info {};
  ASSERT_EQ(::stat(state_->cookie_file.c_str(), &info), 0);
  // Only the owner may read or write the cookie file.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A new process: a new state, the jar read from the same file.
  const auto restarted = make_state(server.url("/_api"));
  // The restarted state gets a different secret, so it opens only with the new value, and the gate
  // is seen to read the secret from the state in use.
  restarted->gate_secret = std::string(64, 'f');
  server.enqueue(Reply::status(200, "OK"));
  RecordingConnection second;
  PageRequest request{"GET", "/_api/auth/me", {{"X-Tovisk-Origin", std::string(64, 'f')}}, ""};
  ASSERT_TRUE(run(request, second, restarted));
  // Both cookies come from the file, the value with a space kept verbatim, and they are joined
  // with "; " in stored order.
  EXPECT_EQ(server.requests().back().header("Cookie"), "sid=abc; pref=a b");
  // The old secret no longer opens the gate.
  RecordingConnection third;
  ASSERT_TRUE(run(page("GET", "/_api/auth/me"), third, restarted));
  EXPECT_EQ(third.text(), forbidden_answer());
}

TEST_F(GatewayTest, MalformedCookieFilesStartAnEmptyJar) {
  // Empty text, an object, a pair missing its value, and text that is not JSON all load as an
  // empty jar.
  const std::string files[] = {"", "{}", R"({"sid":"abc"})", "[[\"sid\"]]", "garbage"};
  for (const std::string& text : files) {
    SCOPED_TRACE(text);
    // Nothing has written the file yet in this test, so its directory must be created before the
    // stream can open.
    fs::create_directories(state_->cookie_file.parent_path());
    std::ofstream(state_->cookie_file, std::ios::binary) << text;
    const auto state = make_state(server.url("/_api"));
    EXPECT_TRUE(state->cookie_jar->entries().empty());
    server.enqueue(Reply::status(200, "OK"));
    RecordingConnection connection;
    ASSERT_TRUE(run(page("GET", "/_api/me"), connection, state));
    EXPECT_FALSE(server.requests().back().header("Cookie"));
  }
}

TEST_F(GatewayTest, StreamsTheBodyAsItArrives) {
  Reply reply = Reply::chunked_head(200, "OK", {{"Content-Type", "text/event-stream"}});
  reply.send(test::chunk("data: first\n\n"))
      .wait_for_signal()
      .send(test::chunk("data: second\n\n"))
      .send(test::last_chunk());
  server.enqueue(std::move(reply));

  RecordingConnection connection;
  std::optional<std::expected<void, std::string>> result;
  // The exchange runs on its own thread because the service holds back its second event until
  // signalled, and `handle` would not return before then.
  std::thread forwarding([&] { result = run(page("GET", "/_api/events"), connection); });
  // The first event reaches the page while the service still holds back the second.
  const bool first_arrived = connection.wait_for("data: first\n\n");
  // A snapshot taken before the signal. It must lack "second", which proves the first event was
  // forwarded while the service still waited.
  const std::string seen = connection.text();
  // Signalled before the join, and before any assertion, so the thread always finishes even when
  // the wait timed out.
  server.signal();
  forwarding.join();
  ASSERT_TRUE(first_arrived);
  EXPECT_EQ(seen.find("second"), std::string::npos);
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(connection.body(), "data: first\n\ndata: second\n\n");
}

TEST_F(GatewayTest, LargeBodiesGoInPiecesOfAtMost16KiB) {
  std::string big(100'000, '\0');
  // A repeating alphabet, so a lost, repeated or misordered piece changes the joined text.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  server.enqueue(Reply::status(200, "OK", {{"Content-Type", "application/octet-stream"}}, big));
  RecordingConnection connection;
  ASSERT_TRUE(run(page("GET", "/_api/download"), connection));
  const std::string head =
      "HTTP/1.1 200 OK\r\nConnection: close\r\ncontent-type: application/octet-stream\r\n\r\n";
  auto writes = connection.writes();
  ASSERT_GE(writes.size(), 2u);
  // The head goes out alone or together with the first piece.
  ASSERT_TRUE(writes[0].starts_with(head));
  writes[0].erase(0, head.size());
  if (writes[0].empty()) writes.erase(writes.begin());
  std::string body;
  for (const std::string& piece : writes) {
    // Every body write is non-empty and no larger than `kPieceSize`.
    EXPECT_LE(piece.size(), kPieceSize);
    EXPECT_FALSE(piece.empty());
    body += piece;
  }
  EXPECT_EQ(body, big);
}

// The service sends its head and then waits for the signal. The page must receive the blank line
// ending the head before any body byte exists.
TEST_F(GatewayTest, TheHeadReachesThePageWhileTheServiceHoldsBackTheBody) {
  Reply reply = Reply::chunked_head(200, "OK", {{"Content-Type", "text/event-stream"}});
  reply.wait_for_signal().send(test::chunk("data: first\n\n")).send(test::last_chunk());
  server.enqueue(std::move(reply));

  RecordingConnection connection;
  std::optional<std::expected<void, std::string>> result;
  std::thread forwarding([&] { result = run(page("GET", "/_api/events"), connection); });
  const bool head_arrived = connection.wait_for("\r\n\r\n");
  server.signal();
  forwarding.join();
  ASSERT_TRUE(head_arrived);
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(connection.head(),
            "HTTP/1.1 200 OK\r\nConnection: close\r\ncontent-type: text/event-stream\r\n\r\n");
  EXPECT_EQ(connection.body(), "data: first\n\n");
}

// Once the head has gone out, a failure mid-body cannot turn into a 502. The page keeps the head
// and the ten bytes received, and `handle` reports an error instead. The two cases cover a close
// after ten of the promised 100 bytes and a reset after them.
TEST_F(GatewayTest, ServiceFailingMidBodyEndsTheConnectionWithAnError) {
  const struct {
    std::string name;
    Reply reply;
  } cases[] = {
      {"closed early",
       Reply::raw("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\n"
                  "only ten b")},
      {"reset", Reply::raw("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100"
                           "\r\n\r\nonly ten b")
                    .reset()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue(c.reply);
    RecordingConnection connection;
    const auto result = run(page("GET", "/_api/file"), connection);
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().empty());
    EXPECT_EQ(connection.head(),
              "HTTP/1.1 200 OK\r\nConnection: close\r\ncontent-type: text/plain\r\n\r\n");
    EXPECT_EQ(connection.body(), "only ten b");
  }
}

TEST_F(GatewayTest, UnreachableServiceGets502) {
  state_->cookie_jar->store_set_cookies({{"set-cookie", "sid=abc"}});
  // Read after `store_set_cookies`, so the file already holds "sid=abc" before any request is
  // made.
  const std::string file_before = read_file(state_->cookie_file);
  const struct {
    std::string api_base;
    std::string body;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(closed_port()) + "/_api",
       "Bad gateway: connection failed"},
      {"not an address", "Bad gateway: "},
      {"ftp://127.0.0.1/_api", "Bad gateway: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api_base);
    RecordingConnection connection;
    const auto result = run(page("GET", "/_api/me"), connection, make_state(c.api_base));
    ASSERT_TRUE(result) << result.error();
    const std::string body = connection.body();
    EXPECT_TRUE(body.starts_with(c.body)) << body;
    EXPECT_GT(body.size(), std::string_view("Bad gateway: ").size());
    // The 502 still returns success from `handle`, and its Content-Length equals the body actually
    // written.
    EXPECT_EQ(connection.head(),
              "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\n"
              "Content-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
  }
  // A failed forward stores nothing and leaves both the jar and its file as they were.
  EXPECT_EQ(state_->cookie_jar->entries(), (std::vector<CookieEntry>{{"sid", "abc"}}));
  EXPECT_EQ(read_file(state_->cookie_file), file_before);
}

// Failing from the first write makes the head fail; failing from the second makes a body piece
// fail. The service stalls with its stream open, so `wait_for_closed_connections` succeeds only if
// the gateway closes its side. The page's error text comes back unchanged.
TEST_F(GatewayTest, APageThatGoesAwayEndsTheExchange) {
  const struct {
    std::string name;
    std::size_t failing_write;
  } cases[] = {
      {"while the head is written", 1},
      {"while the body is written", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The service keeps the stream open until its peer goes away. Two pieces, so that a second
    // write follows even when the first piece goes out with the head.
    Reply reply = Reply::chunked_head(200, "OK");
    reply.send(test::chunk("one")).send(test::chunk("two")).stall();
    server.enqueue(std::move(reply));
    const std::size_t connections_before = server.connections_accepted();
    RecordingConnection connection;
    connection.fail_from_write = c.failing_write;
    const auto result = run(page("GET", "/_api/events"), connection);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "connection reset by page");
    // The gateway let go of the service's connection instead of reading on.
    EXPECT_TRUE(server.wait_for_closed_connections(connections_before + 1));
  }
}

// The whole process's processor time: while the gateway waits on the service it must sleep.
std::chrono::nanoseconds process_cpu_time() {
  // Covers every thread of the process, the scripted server's included, so a busy wait anywhere
  // shows up. Seconds and nanoseconds are added into one duration.
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Answers that take longer than the connection limit (15 s), with the real forwarding limits.
// Each delay is a test of its own so that they wait side by side.
class SlowAnswerTest : public GatewayTest, public ::testing::WithParamInterface<int> {};

// The service stays silent for the whole delay, then sends a complete answer at once. The page
// must get it intact, and under one second of processor time may pass during the wait.
TEST_P(SlowAnswerTest, ArrivesWhileTheGatewaySleeps) {
  Reply late;
  late.pause(std::chrono::seconds(GetParam()))
      .send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 13\r\n"
            "Connection: close\r\n\r\n{\"late\":true}");
  server.enqueue(std::move(late));
  RecordingConnection connection;
  const auto before = process_cpu_time();
  const auto result = run(page("GET", "/_api/poll"), connection);
  const auto used = process_cpu_time() - before;
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(connection.head(),
            "HTTP/1.1 200 OK\r\nConnection: close\r\ncontent-type: application/json\r\n\r\n");
  EXPECT_EQ(connection.body(), "{\"late\":true}");
  EXPECT_LT(used, 1s) << "the wait kept the processor busy";
}

// The delays are 16 and 40 seconds, and the name generator turns them into test names "16s" and
// "40s".
INSTANTIATE_TEST_SUITE_P(Delays, SlowAnswerTest, ::testing::Values(16, 40),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + "s";
                         });

TEST_F(GatewayTest, AnEventStreamSilentForTwentySecondsAtATimeKeepsFlowing) {
  // Two minutes of a stream whose events come 20 s apart.
  constexpr int kEvents = 7;
  Reply reply = Reply::chunked_head(200, "OK", {{"Content-Type", "text/event-stream"}});
  std::string expected;
  // Seven events with a 20 s pause before each but the first make six pauses, 120 s in all.
  // `expected` gathers the same event texts in order.
  for (int i = 0; i < kEvents; ++i) {
    if (i > 0) reply.pause(20s);
    const std::string event = "data: " + std::to_string(i) + "\n\n";
    reply.send(test::chunk(event));
    expected += event;
  }
  reply.send(test::last_chunk());
  server.enqueue(std::move(reply));

  RecordingConnection connection;
  const auto before = process_cpu_time();
  const auto result = run(page("GET", "/_api/events"), connection);
  const auto used = process_cpu_time() - before;
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(connection.body(), expected);
  // The same processor-time bound as for slow answers, now over the whole two-minute stream.
  EXPECT_LT(used, 1s) << "the silences kept the processor busy";
}

}  // namespace
}  // namespace tovisk::origin
