// The HTTP client against a scripted server on 127.0.0.1: what goes out on the wire, how answers
// are reported and streamed, and how each failure and time limit ends an exchange.
#include "net/http_client.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <thread>

#include "support/http_test_server.h"

namespace tovisk::net {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;
using test::HeaderList;
using test::HttpTestServer;
using test::Reply;

// Every exchange in this suite carries a generous overall limit so that a regression fails a
// test instead of hanging the run.
HttpRequest request_to(std::string url) {
  // Only the overall limit is set here, and every other field keeps the defaults of HttpRequest.
  // Tests that need different limits either change this request or build their own and put the 20
  // s overall limit back themselves.
  HttpRequest request;
  request.url = std::move(url);
  request.limits.overall = 20s;
  return request;
}

// Streams an exchange and counts how the handlers were called.
struct StreamResult {
  // Holds the head that http_stream returns on success, or the error that ended the exchange.
  std::expected<HttpResponseHead, HttpError> result;
  // Counts calls to on_head, so a test can check that the head is reported exactly once even after
  // interim answers or redirects.
  int head_calls = 0;
  // A copy of the last head passed to on_head, compared with the returned head to show both
  // describe the same answer.
  HttpResponseHead head_seen;
  // Each on_body piece is kept separately, so tests can see piece boundaries as well as the joined
  // text.
  std::vector<std::string> chunks;

  // Joins the pieces in arrival order, and gives an empty string when on_body never ran.
  std::string body() const {
    std::string text;
    for (const std::string& chunk : chunks) text += chunk;
    return text;
  }
};

// Runs http_stream with handlers that only record what they see and always return true, so the
// handlers never abort the exchange. The returned result can then be compared with what the
// handlers saw.
StreamResult stream(const HttpRequest& request) {
  StreamResult out;
  HttpHandlers handlers;
  // Both handlers capture out by reference, and out lives until after http_stream returns.
  handlers.on_head = [&out](const HttpResponseHead& head) {
    ++out.head_calls;
    out.head_seen = head;
    return true;
  };
  handlers.on_body = [&out](std::string_view chunk) {
    out.chunks.emplace_back(chunk);
    return true;
  };
  // By the time the result is stored, the handlers have already filled the counters and pieces.
  out.result = http_stream(request, handlers);
  return out;
}

// Returns the headers in their original order minus every one whose name matches any of names,
// ignoring case, so duplicates all go. For example, {Host, X-One, host} without {"Host"} gives
// {X-One}.
HeaderList without(const HeaderList& headers, std::initializer_list<std::string_view> names) {
  HeaderList kept;
  for (const auto& header : headers) {
    const bool dropped = std::any_of(names.begin(), names.end(), [&](std::string_view name) {
      // strcasecmp needs NUL-terminated text, so the string_view is copied into a std::string
      // first.
      return strcasecmp(std::string(name).c_str(), header.first.c_str()) == 0;
    });
    if (!dropped) kept.push_back(header);
  }
  return kept;
}

// A body reader that hands out `data` in pieces of at most `piece` bytes.
std::function<std::size_t(char*, std::size_t)> reader_over(std::string data, std::size_t piece) {
  // The position and the data sit behind shared pointers, so every copy of the returned
  // std::function reads from one shared position.
  auto offset = std::make_shared<std::size_t>(0);
  auto text = std::make_shared<std::string>(std::move(data));
  return [offset, text, piece](char* buffer, std::size_t capacity) {
    // Each call hands out the smallest of the buffer capacity, the piece size and what is left.
    // For 100000 bytes in pieces of 7000, that is 14 calls of 7000, then 2000, then 0 from then
    // on.
    const std::size_t count = std::min({capacity, piece, text->size() - *offset});
    std::memcpy(buffer, text->data() + *offset, count);
    *offset += count;
    return count;
  };
}

// A socket bound to a loopback port without listening: connecting to it is refused at once.
class RefusingPort {
 public:
  // Binding with port 0 lets the kernel choose a free loopback port, which getsockname then reads
  // back. The socket is never made to listen.
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed socket call and a failed bind both end construction with the same exception.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot bind a loopback port");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    // The port arrives in network byte order and is kept in host order for building URLs.
    port_ = ntohs(address.sin_port);
  }
  // Closing the descriptor releases the port.
  ~RefusingPort() { ::close(fd_); }
  // Copying is deleted because two copies would close the same descriptor twice.
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 protected:
  // Protected so that FullBacklogPort can turn this same bound socket into a listener on port_.
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A listener whose accept queue is full and never served: the kernel drops further connection
// attempts, so a client's connect hangs until its own limit ends it.
class FullBacklogPort : public RefusingPort {
 public:
  // The base constructor has already bound fd_ and set port_, so listen reuses that port. Backlog
  // 0 is what lets one waiting connection fill the queue.
  FullBacklogPort() {
    if (::listen(fd_, 0) != 0) throw std::runtime_error("cannot listen");
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    // The filler's connection is never accepted, so it stays in the listener's queue for as long
    // as this object lives.
    if (::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot fill the accept queue");
    }
  }
  // The filler is closed here, and the base destructor then closes the listener.
  ~FullBacklogPort() { ::close(filler_); }

 private:
  // The second descriptor, the connection that occupies the accept queue.
  int filler_ = -1;
};

// gtest builds a new fixture for each test, so each test starts with its own HttpTestServer and
// empty queues and counters.
class HttpClientTest : public ::testing::Test {
 protected:
  HttpTestServer server;
};

// The status code and reason phrase must come through verbatim, including inner double spaces, an
// empty reason, an HTTP/1.0 status line and a final head that follows a 100 Continue.
TEST_F(HttpClientTest, KeepsStatusAndTheServersReasonPhrase) {
  struct Case {
    std::string_view answer_start;  // status line(s) up to the final one, each ended by CR LF
    int status;
    std::string_view reason;
  };
  const Case cases[] = {
      {"HTTP/1.1 404 Not Here\r\n", 404, "Not Here"},
      {"HTTP/1.1 200 OK\r\n", 200, "OK"},
      {"HTTP/1.1 299 Several  Spaced Words\r\n", 299, "Several  Spaced Words"},
      {"HTTP/1.1 503 \r\n", 503, ""},
      {"HTTP/1.0 201 Made\r\n", 201, "Made"},
      // An interim answer is skipped; only the final head is reported.
      {"HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\nHTTP/1.1 202 Taken Later\r\n", 202,
       "Taken Later"},
  };
  // One reply is queued per case, and each case makes exactly one exchange, so each exchange meets
  // its own reply.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.answer_start));
    // Every answer is the case's start followed by the same two headers and a two-byte body, so
    // only the status line differs from case to case.
    server.enqueue(Reply::raw(std::string(c.answer_start) +
                              "Content-Length: 2\r\nConnection: close\r\n\r\nhi"));
    const StreamResult out = stream(request_to(server.url("/status")));
    ASSERT_TRUE(out.result) << out.result.error().detail;
    EXPECT_EQ(out.result->status, c.status);
    EXPECT_EQ(out.result->reason, c.reason);
    // The expected list leaves out X-Interim, which shows that the interim answer's headers are
    // dropped rather than merged into the final head.
    EXPECT_EQ(out.result->headers, (Headers{{"Content-Length", "2"}, {"Connection", "close"}}));
    // Exactly one on_head call, even in the interim case, because the 100 answer is never passed
    // to the handler.
    EXPECT_EQ(out.head_calls, 1);
    EXPECT_EQ(out.head_seen.status, c.status);
    EXPECT_EQ(out.body(), "hi");
  }
}

// Headers keep the server's order and spelling. Repeated names stay separate entries, an empty
// value stays empty, and only the spaces around a value are trimmed.
TEST_F(HttpClientTest, KeepsAnswerHeadersInOrderWithNamesAsSent) {
  server.enqueue(
      Reply::raw("HTTP/1.1 200 OK\r\n"
                 "Set-Cookie: a=1; Path=/\r\n"
                 "X-Second: two\r\n"
                 "set-cookie: b=2\r\n"
                 "X-Empty:\r\n"
                 "x-padded:    inner  spaces kept   \r\n"
                 "Content-Length: 0\r\n"
                 "Connection: close\r\n"
                 "\r\n"));
  const auto response = http_fetch(request_to(server.url()));
  ASSERT_TRUE(response) << response.error().detail;
  // For x-padded, the leading and trailing spaces are gone but the two spaces inside the value
  // remain.
  const Headers expected = {
      {"Set-Cookie", "a=1; Path=/"},
      {"X-Second", "two"},
      {"set-cookie", "b=2"},
      {"X-Empty", ""},
      {"x-padded", "inner  spaces kept"},
      {"Content-Length", "0"},
      {"Connection", "close"},
  };
  EXPECT_EQ(response->head.headers, expected);
}

TEST_F(HttpClientTest, RefusesOrFollowsRedirectsAsAsked) {
  // /start always answers 302 pointing to /end, and every other target answers 200, so a followed
  // redirect takes exactly two requests.
  server.set_handler([](const test::RecordedRequest& request) {
    if (request.target == "/start") {
      return Reply::status(302, "Found", {{"Location", "/end"}, {"X-Hop", "first"}}, "moved");
    }
    return Reply::status(200, "OK", {{"X-Final", "yes"}}, "final");
  });
  struct Case {
    Redirects redirects;
    int status;
    std::string_view body;
    std::string_view marker;  // a header only the reported answer carries
    std::size_t requests_so_far;
  };
  // requests_so_far counts from the start of the test. Refuse makes 1 request; Follow then adds
  // /start and /end, for a total of 3.
  const Case cases[] = {
      {Redirects::Refuse, 302, "moved", "X-Hop", 1},
      {Redirects::Follow, 200, "final", "X-Final", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    HttpRequest request = request_to(server.url("/start"));
    request.redirects = c.redirects;
    const StreamResult out = stream(request);
    ASSERT_TRUE(out.result) << out.result.error().detail;
    EXPECT_EQ(out.result->status, c.status);
    EXPECT_EQ(out.body(), c.body);
    EXPECT_EQ(out.head_calls, 1);
    EXPECT_EQ(out.head_seen.status, c.status);
    const auto has = [&](std::string_view name) {
      return std::any_of(out.result->headers.begin(), out.result->headers.end(),
                         [&](const auto& header) { return header.first == name; });
    };
    EXPECT_TRUE(has(c.marker));
    // Only the 302 carries Location, so its presence shows which answer was reported.
    EXPECT_EQ(has("Location"), c.redirects == Redirects::Refuse);
    // Waiting for the count first ensures the server has recorded the last request before back()
    // is read.
    ASSERT_TRUE(server.wait_for_requests(c.requests_so_far));
    EXPECT_EQ(server.requests().back().target,
              c.redirects == Redirects::Follow ? "/end" : "/start");
  }
}

// A Location header with another scheme ends the exchange with InvalidUrl instead of being
// followed.
TEST_F(HttpClientTest, FollowsRedirectsOnlyToHttpAddresses) {
  server.enqueue(Reply::status(301, "Moved", {{"Location", "ftp://127.0.0.1/file"}}));
  HttpRequest request = request_to(server.url("/start"));
  request.redirects = Redirects::Follow;
  const auto response = http_fetch(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpErrorKind::InvalidUrl);
}

TEST_F(HttpClientTest, DecodesGzipOnlyWhenAsked) {
  constexpr std::string_view plain = "Tovisk gzip body, tovisk gzip body, tovisk gzip body.\n";
  // The test expects these bytes to decode to plain.
  constexpr std::string_view packed =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x0b\xc9\x2f\xcb\x2c\xce\x56\x48\xaf\xca\x2c\x50"
      "\x48\xca\x4f\xa9\xd4\x51\x28\x21\x28\xa2\xc7\x05\x00\x95\x59\x8c\x5b\x36\x00\x00\x00"sv;
  struct Case {
    Compression compression;
    std::optional<std::string> accept_encoding;
    std::string_view body;
  };
  // Gzip must announce gzip and hand back decoded text. Identity sends no Accept-Encoding and
  // hands back the bytes untouched, even though the server labels them gzip.
  const Case cases[] = {
      {Compression::Gzip, "gzip", plain},
      {Compression::Identity, std::nullopt, packed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.size());
    // The server labels and sends the same packed body whatever the request asked for.
    server.enqueue(Reply::status(200, "OK", {{"Content-Encoding", "gzip"}}, packed));
    HttpRequest request = request_to(server.url());
    request.compression = c.compression;
    const auto response = http_fetch(request);
    ASSERT_TRUE(response) << response.error().detail;
    EXPECT_EQ(response->body, c.body);
    // header gives nullopt when the request had no such header, which is what the Identity case
    // expects.
    EXPECT_EQ(server.requests().back().header("Accept-Encoding"), c.accept_encoding);
  }
}

TEST_F(HttpClientTest, TimeLimitsEndStalledExchanges) {
  // Two hundred one-byte chunks, each followed by a 20 ms pause, take about 4 s. That is far past
  // the 300 ms overall limit, while every gap stays far under the 5 s read limit, so only the
  // overall limit can end this case.
  Reply trickle = Reply::chunked_head(200, "OK");
  for (int i = 0; i < 200; ++i) trickle.send(test::chunk("x")).pause(20ms);

  struct Case {
    std::string_view name;
    Reply reply;
    HttpLimits limits;
    bool endless_upload = false;
  };
  // Each case is built so that exactly one limit is short enough to fire.
  const Case cases[] = {
      {"answer stalls mid-body",
       Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b").stall(),
       {.read = 300ms}},
      {"no answer at all", Reply::silence(), {.read = 300ms}},
      {"answer trickles past the overall limit", trickle, {.read = 5s, .overall = 300ms}},
      {"upload never read", Reply::silence().skip_request_body(), {.write = 300ms}, true},
  };
  // The count of closed connections carries over from case to case, since the server's counter is
  // never reset.
  std::size_t closed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue(c.reply);
    // The request is built directly so the case's limits replace all of them. The 20 s overall
    // limit is added back only when the case leaves it unset.
    HttpRequest request;
    request.url = server.url("/slow");
    request.limits = c.limits;
    if (!request.limits.overall) request.limits.overall = 20s;
    if (c.endless_upload) {
      // Far more than the socket buffers of both ends can hold, produced on demand.
      request.method = "POST";
      // 1 << 32 bytes, that is 4 GiB, are made available on demand.
      auto remaining = std::make_shared<std::uint64_t>(std::uint64_t{1} << 32);
      request.body_reader = [remaining](char* buffer, std::size_t capacity) {
        // The minimum is taken in 64 bits, so the result never exceeds capacity and the cast to
        // size_t cannot lose bits.
        const std::size_t count =
            static_cast<std::size_t>(std::min<std::uint64_t>(capacity, *remaining));
        std::memset(buffer, 'u', count);
        *remaining -= count;
        return count;
      };
    }
    const auto response = http_fetch(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpErrorKind::Timeout) << response.error().detail;
    // The client gave the connection up rather than leaving it open. After an unread upload its
    // closing handshake queues behind the unsent bytes, so that server can never see it.
    if (!c.endless_upload) {
      // Each non-upload case expects the server to see one more closed connection than before.
      EXPECT_TRUE(server.wait_for_closed_connections(++closed));
    }
  }
}

// Twenty chunks 20 ms apart take about 400 ms in total, which is more than the 300 ms read limit,
// while each gap is only about 20 ms.
TEST_F(HttpClientTest, ReadLimitMeasuresSilenceNotTheWholeAnswer) {
  // The answer takes longer than the read limit in total, but no gap comes close to it.
  Reply steady = Reply::chunked_head(200, "OK");
  for (int i = 0; i < 20; ++i) steady.send(test::chunk("x")).pause(20ms);
  // The last chunk ends the chunked body, so the exchange can complete normally.
  steady.send(test::last_chunk());
  server.enqueue(steady);
  HttpRequest request = request_to(server.url("/steady"));
  request.limits.read = 300ms;
  const auto response = http_fetch(request);
  ASSERT_TRUE(response) << response.error().detail;
  EXPECT_EQ(response->body, std::string(20, 'x'));
}

// The calling thread's own processor time: a waiting exchange must sleep, however long it waits.
std::chrono::nanoseconds thread_cpu_time() {
  // CLOCK_THREAD_CPUTIME_ID counts only the processor time of the calling thread, not time spent
  // waiting. The seconds and nanoseconds are combined into one duration.
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Each answer arrives 800 ms late, while the thread may use under 200 ms of processor time, so an
// exchange that spins while it waits fails.
TEST_F(HttpClientTest, AnswersSlowerThanCurlsOwnTimersArriveWhileTheThreadSleeps) {
  // The connect limit arms curl's timer, which runs out while the answer is awaited; the wait
  // then goes on with no timer of curl's at all, or only the overall limit's.
  struct Case {
    std::string_view name;
    HttpLimits limits;
  };
  const Case cases[] = {
      {"as the gateway forwards", {.connect = 150ms, .read = 10s, .write = 120s}},
      {"connect and overall limits", {.connect = 150ms, .overall = 20s}},
      {"overall limit only", {.overall = 20s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Twice each: the second exchange on a thread reuses the thread's handles.
    for (int round = 0; round < 2; ++round) {
      // The reply sends nothing for 800 ms and then the whole answer at once.
      Reply late;
      late.pause(800ms).send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate");
      server.enqueue(late);
      HttpRequest request;
      request.url = server.url("/late");
      request.limits = c.limits;
      // Only the http_fetch call is measured, so queueing the reply and building the request do
      // not count.
      const auto before = thread_cpu_time();
      const auto response = http_fetch(request);
      const auto used = thread_cpu_time() - before;
      ASSERT_TRUE(response) << response.error().detail;
      EXPECT_EQ(response->head.status, 200);
      EXPECT_EQ(response->body, "late");
      EXPECT_LT(used, 200ms) << "the exchange kept the processor busy while it waited";
    }
  }
}

// The queue is full, so the connection attempt gets no answer. The 20 s overall limit is far
// longer than the 300 ms connect limit, so only the connect limit can end the exchange first.
TEST_F(HttpClientTest, ConnectLimitEndsAnUnansweredConnectionAttempt) {
  FullBacklogPort port;
  HttpRequest request;
  request.url = port.url();
  request.limits.connect = 300ms;
  request.limits.overall = 20s;
  const auto response = http_fetch(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpErrorKind::Timeout) << response.error().detail;
}

// A refused connection must be reported as Connect, with exactly this detail text.
TEST_F(HttpClientTest, ClosedPortIsAConnectError) {
  RefusingPort port;
  const auto response = http_fetch(request_to(port.url()));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpErrorKind::Connect);
  EXPECT_EQ(response.error().detail, "connection refused");
}

// Whether the server closes early, resets mid-body or sends something that is not HTTP, the kind
// is Receive.
TEST_F(HttpClientTest, BrokenAnswersAreReceiveErrors) {
  const std::string partial = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b";
  struct Case {
    std::string_view name;
    Reply reply;
  };
  const Case cases[] = {
      {"closed before answering", Reply().close()},
      {"closed mid-body", Reply::raw(partial).close()},
      {"reset mid-body", Reply::raw(partial).reset()},
      {"no status line", Reply::raw("this is not http\r\n\r\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue(c.reply);
    const auto response = http_fetch(request_to(server.url()));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpErrorKind::Receive) << response.error().detail;
  }
}

TEST_F(HttpClientTest, RejectsWhatItCannotSend) {
  struct Case {
    std::string_view name;
    HttpRequest request;
    HttpErrorKind kind;
  };
  // Starts from a valid request to the test server and applies one change, so each case differs
  // from a working request in a single field.
  const auto with = [&](auto change) {
    HttpRequest request = request_to(server.url());
    change(request);
    return request;
  };
  const Case cases[] = {
      {"other scheme", with([&](HttpRequest& r) { r.url = "ftp://127.0.0.1/"; }),
       HttpErrorKind::InvalidUrl},
      {"file address", with([](HttpRequest& r) { r.url = "file:///hosts"; }),
       HttpErrorKind::InvalidUrl},
      {"empty address", with([](HttpRequest& r) { r.url.clear(); }), HttpErrorKind::InvalidUrl},
      {"port out of range", with([](HttpRequest& r) { r.url = "http://127.0.0.1:99999/"; }),
       HttpErrorKind::InvalidUrl},
      {"line break in a header", with([](HttpRequest& r) {
         // A CR LF inside the value would otherwise begin a new header line on the wire.
         r.headers = {{"X-Evil", "a\r\nHost: elsewhere"}};
       }),
       HttpErrorKind::Other},
      {"space in the method", with([](HttpRequest& r) { r.method = "GET /x"; }),
       HttpErrorKind::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = http_fetch(c.request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, c.kind) << response.error().detail;
  }
  // No case may reach the server, so all of them are rejected before any connection is made.
  EXPECT_EQ(server.connections_accepted(), 0u);
}

TEST_F(HttpClientTest, StreamsTheBodyAsItArrives) {
  // Each piece is sent only after the client has reported the previous one, so the exchange
  // can only finish if pieces are handed on while the answer is still open.
  server.enqueue(Reply::chunked_head(200, "OK")
                     .send(test::chunk("first"))
                     .wait_for_signal()
                     .send(test::chunk("second"))
                     .wait_for_signal()
                     .send(test::chunk("third") + test::last_chunk()));
  // If the client held pieces back until the answer ended, the server would wait for a signal that
  // never comes, and this 5 s read limit turns that into a failure instead of a long wait.
  HttpRequest request = request_to(server.url("/events"));
  request.limits.read = 5s;
  std::vector<std::string> chunks;
  // -1 means no body piece has arrived yet. The first body call records how many heads came before
  // it, and 1 shows the head was reported first.
  int heads_before_body = -1;
  int heads = 0;
  HttpHandlers handlers;
  handlers.on_head = [&](const HttpResponseHead&) {
    ++heads;
    return true;
  };
  handlers.on_body = [&](std::string_view chunk) {
    if (heads_before_body < 0) heads_before_body = heads;
    chunks.emplace_back(chunk);
    // Signalling releases the reply's next wait, so the server sends the following piece only
    // after this one was handed on.
    server.signal();
    return true;
  };
  const auto head = http_stream(request, handlers);
  ASSERT_TRUE(head) << head.error().detail;
  EXPECT_EQ(heads_before_body, 1);
  EXPECT_EQ(heads, 1);
  // Only a minimum count, the first piece and the joined text are checked, so the client may split
  // later pieces differently.
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_EQ(chunks.front(), "first");
  std::string body;
  for (const std::string& chunk : chunks) body += chunk;
  EXPECT_EQ(body, "firstsecondthird");
}

// Returning false from either handler must end the exchange as Aborted and close the connection.
TEST_F(HttpClientTest, HandlersCanAbortTheExchange) {
  struct Case {
    std::string_view name;
    bool stop_at_head;
  };
  const Case cases[] = {{"at the head", true}, {"at the first body bytes", false}};
  std::size_t closed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply stalls after the first chunk, so only the handler's refusal can end the exchange
    // before the overall limit.
    server.enqueue(Reply::chunked_head(200, "OK").send(test::chunk("first")).stall());
    int body_calls = 0;
    HttpHandlers handlers;
    // Returns false only in the case that stops at the head.
    handlers.on_head = [&](const HttpResponseHead&) { return !c.stop_at_head; };
    handlers.on_body = [&](std::string_view) {
      ++body_calls;
      return false;
    };
    const auto head = http_stream(request_to(server.url()), handlers);
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().kind, HttpErrorKind::Aborted);
    // Stopping at the head means on_body never runs, while the other case stops at the first
    // piece.
    EXPECT_EQ(body_calls, c.stop_at_head ? 0 : 1);
    // The running count shows that the client closed each aborted connection itself.
    EXPECT_TRUE(server.wait_for_closed_connections(++closed));
  }
}

// An exception thrown inside on_body must leave http_stream with the same type.
TEST_F(HttpClientTest, HandlerExceptionsReachTheCaller) {
  server.enqueue(Reply::status(200, "OK", {}, "body"));
  HttpHandlers handlers;
  handlers.on_body = [](std::string_view) -> bool { throw std::runtime_error("handler failed"); };
  EXPECT_THROW((void)http_stream(request_to(server.url()), handlers), std::runtime_error);
}

// Apart from Host and the body length, the request carries exactly the caller's headers, in their
// order and spelling.
TEST_F(HttpClientTest, SendsRequestHeadersExactlyAsGiven) {
  struct Case {
    std::string_view name;
    std::string method;
    std::optional<std::string> body;
    Headers headers;
  };
  const Case cases[] = {
      {"plain GET",
       "GET",
       std::nullopt,
       {{"X-One", "1"},
        {"accept-language", "en"},
        {"X-Repeated", "a"},
        {"X-Repeated", "b"},
        {"X-Empty", ""},
        {"User-Agent", "tovisk"}}},
      {"POST without a content type", "POST", "payload", {{"X-Trace", "t-1"}}},
      {"caller's own Accept, Content-Type and Content-Length",
       "POST",
       "{}",
       {{"Accept", "application/json"},
        {"Content-Type", "application/json"},
        {"Content-Length", "2"},
        {"Accept-Encoding", "identity"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue(Reply::status(204, "No Content"));
    // The query string is part of the target and must reach the server unchanged.
    HttpRequest request = request_to(server.url("/headers?x=1"));
    request.method = c.method;
    request.body = c.body;
    request.headers = c.headers;
    const auto response = http_fetch(request);
    ASSERT_TRUE(response) << response.error().detail;
    const test::RecordedRequest seen = server.requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, "/headers?x=1");
    // Exactly one Host header, naming the server's address and port.
    EXPECT_EQ(seen.header_values("Host"),
              std::vector<std::string>{"127.0.0.1:" + std::to_string(server.port())});
    // Everything but routing and framing is exactly the caller's list: nothing added by curl
    // (no Expect, no Accept, no Content-Type) and nothing merged or reordered.
    const bool own_length = std::any_of(c.headers.begin(), c.headers.end(),
                                        [](const auto& h) { return h.first == "Content-Length"; });
    EXPECT_EQ(
        without(seen.headers,
                own_length ? std::initializer_list<std::string_view>{"Host"}
                           : std::initializer_list<std::string_view>{"Host", "Content-Length"}),
        c.headers);
    if (c.body) {
      // Exactly one Content-Length, equal to the body size: "payload" gives "7".
      EXPECT_EQ(seen.header_values("Content-Length"),
                std::vector<std::string>{std::to_string(c.body->size())});
      EXPECT_EQ(seen.body, *c.body);
    }
  }
}

// GET, DELETE and OPTIONS send no length. A POST without a body sends Content-Length 0. A known
// size sends Content-Length, and a reader with no length sends chunked. No case sends Expect.
TEST_F(HttpClientTest, SendsMethodsAndBodiesWithTheRightFraming) {
  const std::string large(100'000, 'L');
  struct Case {
    std::string_view name;
    std::string method;
    std::optional<std::string> body;
    std::optional<std::string> reader_data;
    std::optional<std::uint64_t> reader_length;
    std::string expected_body;
    std::optional<std::string> content_length;
    std::optional<std::string> transfer_encoding;
  };
  const Case cases[] = {
      {"GET", "GET", {}, {}, {}, "", {}, {}},
      {"DELETE", "DELETE", {}, {}, {}, "", {}, {}},
      {"OPTIONS", "OPTIONS", {}, {}, {}, "", {}, {}},
      {"POST without body", "POST", {}, {}, {}, "", "0", {}},
      {"POST", "POST", "a=1&b=2", {}, {}, "a=1&b=2", "7", {}},
      {"PUT", "PUT", "put body", {}, {}, "put body", "8", {}},
      {"PATCH", "PATCH", "patch", {}, {}, "patch", "5", {}},
      {"POST reader with length", "POST", {}, large, large.size(), large, "100000", {}},
      {"PUT reader with length", "PUT", {}, large, large.size(), large, "100000", {}},
      {"POST reader without length", "POST", {}, large, {}, large, {}, "chunked"},
      {"PUT reader without length", "PUT", {}, large, {}, large, {}, "chunked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue(Reply::status(200, "OK", {}, "done"));
    HttpRequest request = request_to(server.url("/upload"));
    request.method = c.method;
    request.body = c.body;
    // The reader hands out 7000-byte pieces, so a 100000-byte body spans many calls.
    if (c.reader_data) request.body_reader = reader_over(*c.reader_data, 7'000);
    // body_length is set only in the reader-with-length cases and is empty in all the others.
    request.body_length = c.reader_length;
    const auto response = http_fetch(request);
    ASSERT_TRUE(response) << response.error().detail;
    EXPECT_EQ(response->body, "done");
    const test::RecordedRequest seen = server.requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.expected_body);
    // Empty expectations mean the header must be absent, since header gives nullopt for a missing
    // name.
    EXPECT_EQ(seen.header("Content-Length"), c.content_length);
    EXPECT_EQ(seen.header("Transfer-Encoding"), c.transfer_encoding);
    EXPECT_FALSE(seen.header("Expect"));
  }
}

// A HEAD answer with Content-Length 1234, a 204, a 304 and an empty 200 each report their head
// once and deliver no body pieces.
TEST_F(HttpClientTest, ReportsTheHeadOfBodylessAnswers) {
  struct Case {
    std::string_view name;
    std::string method;
    std::string answer;
    int status;
  };
  const Case cases[] = {
      {"HEAD", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nConnection: close\r\n\r\n", 200},
      {"204", "GET", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", 204},
      {"304", "GET", "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\nConnection: close\r\n\r\n", 304},
      {"empty 200", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue(Reply::raw(c.answer));
    HttpRequest request = request_to(server.url());
    request.method = c.method;
    const StreamResult out = stream(request);
    ASSERT_TRUE(out.result) << out.result.error().detail;
    EXPECT_EQ(out.result->status, c.status);
    EXPECT_EQ(out.head_calls, 1);
    // The handler's copy of the head and the returned head must agree.
    EXPECT_EQ(out.head_seen.headers, out.result->headers);
    EXPECT_TRUE(out.chunks.empty());
    EXPECT_EQ(server.requests().back().method, c.method);
  }
}

TEST_F(HttpClientTest, IgnoresProxiesFromTheEnvironment) {
  // The fake proxy answers 502 "Proxy" to everything, so a request that went through it would show
  // that reason.
  HttpTestServer proxy;
  proxy.set_handler([](const test::RecordedRequest&) { return Reply::status(502, "Proxy"); });
  server.enqueue(Reply::status(200, "Direct"));
  // proxy.url with an empty path gives the proxy's base address for the variables.
  const std::string proxy_url = proxy.url("");
  ::setenv("http_proxy", proxy_url.c_str(), 1);
  ::setenv("HTTP_PROXY", proxy_url.c_str(), 1);
  ::setenv("ALL_PROXY", proxy_url.c_str(), 1);
  const auto response = http_fetch(request_to(server.url()));
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
  ASSERT_TRUE(response) << response.error().detail;
  EXPECT_EQ(response->head.reason, "Direct");
  // The proxy must never even be connected to.
  EXPECT_EQ(proxy.connections_accepted(), 0u);
}

TEST_F(HttpClientTest, RunsExchangesConcurrently) {
  server.set_handler([](const test::RecordedRequest& request) {
    return Reply::status(200, "OK", {}, "echo " + request.target);
  });
  // 8 threads with 4 exchanges each make 32 exchanges. Each target is unique, so the echoed body
  // shows each answer belongs to its own request.
  constexpr int threads = 8;
  constexpr int per_thread = 4;
  // Atomic because all worker threads increment it.
  std::atomic<int> matched{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        const std::string target = "/t" + std::to_string(t) + "/" + std::to_string(i);
        const auto response = http_fetch(request_to(server.url(target)));
        if (response && response->body == "echo " + target) ++matched;
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(matched.load(), threads * per_thread);
}

// Exchanges one after another on a thread share what the client keeps for that thread, yet each
// has a connection of its own, closed when it ends, even when the server would keep it open. One
// started from inside another's handler works too, and so does one after a failed exchange. None
// of them leaves a socket that a started program would inherit.
TEST_F(HttpClientTest, EachExchangeHasItsOwnConnectionAndLeavesNothingInheritable) {
  // Every answer asks to keep the connection open, yet the client is still expected to close it.
  server.set_handler([](const test::RecordedRequest& request) {
    return Reply::status(200, "OK", {{"Connection", "keep-alive"}}, "echo " + request.target)
        .keep_alive();
  });
  // i also counts the connections closed so far, since each exchange must close its own before the
  // next.
  for (std::size_t i = 1; i <= 3; ++i) {
    const std::string target = "/" + std::to_string(i);
    const auto response = http_fetch(request_to(server.url(target)));
    ASSERT_TRUE(response) << response.error().detail;
    EXPECT_EQ(response->body, "echo " + target);
    EXPECT_TRUE(server.wait_for_closed_connections(i));
  }
  // Three exchanges with three accepted connections means no connection was reused.
  EXPECT_EQ(server.connections_accepted(), 3u);

  std::string inner;
  HttpHandlers handlers;
  // The nested fetch runs only on the first body call, because inner is empty until then. A
  // failure is stored as text so the later check shows its detail.
  handlers.on_body = [&](std::string_view) {
    if (inner.empty()) {
      const auto response = http_fetch(request_to(server.url("/inner")));
      inner = response ? response->body : "failed: " + response.error().detail;
    }
    return true;
  };
  const auto outer = http_stream(request_to(server.url("/outer")), handlers);
  ASSERT_TRUE(outer) << outer.error().detail;
  EXPECT_EQ(inner, "echo /inner");
  // 5 closed connections: the first three, plus the outer and the inner exchange.
  EXPECT_TRUE(server.wait_for_closed_connections(5));

  // A failed exchange leaves nothing behind that would fail the next one on the thread.
  server.enqueue(Reply::status(301, "Moved", {{"Location", "ftp://127.0.0.1/file"}}));
  HttpRequest moved = request_to(server.url("/moved"));
  moved.redirects = Redirects::Follow;
  // The redirect to an ftp address makes this exchange fail before the next one starts.
  EXPECT_FALSE(http_fetch(moved));
  const auto after = http_fetch(request_to(server.url("/after")));
  ASSERT_TRUE(after) << after.error().detail;
  EXPECT_EQ(after->body, "echo /after");

  std::vector<std::string> inheritable;
  // The iterator's own descriptor is a directory, not a socket, so the socket check leaves it out.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    struct stat info {};
    // A socket without FD_CLOEXEC stays open in any program started through exec.
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0 && ::fstat(fd, &info) == 0 &&
        S_ISSOCK(info.st_mode)) {
      inheritable.push_back(std::to_string(fd));
    }
  }
  EXPECT_TRUE(inheritable.empty()) << "sockets without close-on-exec: " << inheritable.size();
}

// describe must give every kind a non-empty, lower-case text that no earlier kind has.
TEST(HttpClientDescribe, GivesEachKindItsOwnLowerCaseText) {
  const HttpErrorKind kinds[] = {
      HttpErrorKind::InvalidUrl, HttpErrorKind::Resolve, HttpErrorKind::Connect,
      HttpErrorKind::Tls,        HttpErrorKind::Timeout, HttpErrorKind::Send,
      HttpErrorKind::Receive,    HttpErrorKind::Aborted, HttpErrorKind::Other,
  };
  std::vector<std::string_view> texts;
  for (HttpErrorKind kind : kinds) {
    const std::string_view text = describe(kind);
    EXPECT_FALSE(text.empty());
    EXPECT_TRUE(std::none_of(text.begin(), text.end(), [](char ch) {
      return ch >= 'A' && ch <= 'Z';
    })) << text;
    // A count of zero among the earlier texts shows this text is unique so far.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), text), 0) << text;
    texts.push_back(text);
  }
}

}  // namespace
}  // namespace tovisk::net
