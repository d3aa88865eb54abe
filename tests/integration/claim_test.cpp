// The claim against a real HTTP service on 127.0.0.1: what it sends, what it keeps, where the
// window goes afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "auth/claim.h"
#include "origin/cookie_jar.h"
#include "origin/origin_state.h"
#include "support/fake_desktop.h"
#include "support/http_test_server.h"

namespace fs = std::filesystem;
using tovisk::testing::FakeDesktop;
using tovisk::test::HttpTestServer;
using tovisk::test::Reply;

namespace {

// A 32-character token that must appear verbatim in the claim request's query.
constexpr const char* kToken = "0123456789abcdef0123456789ABCDEF";

struct ClaimFixture : ::testing::Test {
  HttpTestServer service;
  FakeDesktop desktop;
  fs::path dir;
  std::shared_ptr<tovisk::origin::OriginState> state;

  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so each test gets its own folder, which TearDown
    // removes.
    char tmpl[] = "/tmp/tovisk-claim-XXXXXX";
    dir = mkdtemp(tmpl);
    state = std::make_shared<tovisk::origin::OriginState>();
    // The window lands on origin_url, while the request goes to the test server through api_base,
    // so the landing page and the request target are checked separately.
    state->origin_url = "http://127.0.0.1:4999/";
    state->api_base = service.url("/_api/");
    state->web_url = "https://tovisk.example";
    state->cookie_file = dir / "session-cookies.json";
    state->cookie_jar = tovisk::origin::CookieJar::load(state->cookie_file);
  }
  void TearDown() override { fs::remove_all(dir); }

  // The address `app` was sent to, once the claim has finished.
  std::string landing() {
    std::string where;
    // Every recorded call is scanned on each pass, so the last "load app " call wins. substr(9)
    // drops that 9-character prefix.
    EXPECT_TRUE(desktop.drain_until([&] {
      for (const auto& call : desktop.calls) {
        if (call.starts_with("load app ")) where = call.substr(9);
      }
      return !where.empty();
    }));
    return where;
  }

  std::string cookie_file() const {
    std::ifstream in(state->cookie_file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

}  // namespace

TEST_F(ClaimFixture, RedirectIsSuccessAndCookiesAreKeptBeforeTheDashboard) {
  // A 302 pointing elsewhere still counts as success: the window goes to the dashboard, not to
  // Location.
  service.enqueue(Reply::status(302, "Found", {{"Location", "/elsewhere"}, {"Set-Cookie", "sid=abc; Path=/; HttpOnly"}}));
  tovisk::auth::Claimer claimer(desktop, state);
  claimer.claim("https://tovisk.example", kToken);
  const std::string page = landing();
  EXPECT_EQ(page, "http://127.0.0.1:4999/dashboard");
  // The jar stores name/value pairs only; Path and HttpOnly do not reach the file.
  EXPECT_EQ(cookie_file(), R"([["sid","abc"]])");
  EXPECT_EQ(desktop.calls.front(), "present_window");

  ASSERT_EQ(service.requests().size(), 1u);  // the redirect was not followed
  const auto requests = service.requests();
  const auto& request = requests.front();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, std::string("/_api/auth/desktop/claim?token=") + kToken);
  EXPECT_EQ(request.body, "");
  // The claim carries no cookie, origin or client-identity headers.
  for (const char* absent : {"Cookie", "Origin", "X-Tovisk-Client", "X-Tovisk-Client-Version",
                             "X-Tovisk-Client-OS"}) {
    EXPECT_FALSE(request.header(absent)) << absent;
  }
}

TEST_F(ClaimFixture, RefusalOrNoAnswerEndsOnTheSigninError) {
  service.enqueue(Reply::status(401, "Unauthorized", {{"Set-Cookie", "trace=1"}}));
  tovisk::auth::Claimer claimer(desktop, state);
  claimer.claim("https://tovisk.example", kToken);
  EXPECT_EQ(landing(), "http://127.0.0.1:4999/auth/signin?error=desktop");
  EXPECT_EQ(cookie_file(), R"([["trace","1"]])");  // kept whatever the status

  // A new desktop, so the calls left by the first claim cannot satisfy this wait.
  FakeDesktop again;
  // Port 1 covers the case where the service gives no answer at all.
  state->api_base = "http://127.0.0.1:1/_api";  // nothing listens there
  tovisk::auth::Claimer unreachable(again, state);
  unreachable.claim("https://tovisk.example", kToken);
  std::string where;
  ASSERT_TRUE(again.drain_until([&] {
    for (const auto& c : again.calls) if (c.starts_with("load app ")) where = c.substr(9);
    return !where.empty();
  }));
  EXPECT_EQ(where, "http://127.0.0.1:4999/auth/signin?error=desktop");
}

TEST_F(ClaimFixture, WithoutTheLocalOriginTheWebviewRedeemsOnce) {
  // With no origin state, the webview loads the claim address itself; the trailing slash passed in
  // gives the doubled slash.
  tovisk::auth::Claimer claimer(desktop, nullptr);
  claimer.claim("https://tovisk.example/", kToken);
  // The repeated token only presents the window again and does not load a second time.
  claimer.claim("https://tovisk.example/", kToken);  // the same token handed over twice
  desktop.drain();
  EXPECT_EQ(desktop.calls,
            (std::vector<std::string>{"present_window",
                                      std::string("load app https://tovisk.example//_api/auth/desktop/claim?token=") + kToken,
                                      "present_window"}));
  EXPECT_TRUE(service.requests().empty());
}
