// The sign-in listener on a real loopback socket: what a browser's callback gets back, and which
// callbacks start a claim.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "auth/signin_gate.h"
#include "auth/signin_listener.h"
#include "util/clock.h"

using namespace std::chrono_literals;
using tovisk::auth::SigninGate;
using tovisk::auth::SigninListener;

namespace {

constexpr const char* kToken = "0123456789abcdefABCDEF0123456789";

class Listener {
 public:
  explicit Listener(std::chrono::milliseconds read_limit = 300ms) {
    auto bound = SigninListener::bind();
    EXPECT_TRUE(bound);
    port_ = bound->port();
    tovisk::auth::start_signin_loop(
        std::move(*bound), *gate_,
        [this](const std::string& token, SigninGate::Verdict verdict) {
          std::lock_guard lock(mutex_);
          tokens_.push_back(token);
          verdicts_.push_back(verdict);
          changed_.notify_all();
        },
        read_limit);
  }

  // The gate behind the listener, as the shell's: sign-ins start here.
  SigninGate& gate() { return *gate_; }

  // A connection that sends nothing and is left open.
  int connect_idle() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }

  // Sends `request` (optionally nothing at all) and returns everything the listener answers.
  std::string exchange(const std::string& request, bool send_anything = true) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A guard, far beyond any answer's time, so that a listener that never answers fails the
    // test instead of hanging it.
    const timeval guard{.tv_sec = 30, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    if (send_anything) {
      EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(request.size()));
    }
    std::string answer;
    char buf[8192];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return answer;
  }

  // The tokens claimed so far, once `count` of them have arrived.
  std::vector<std::string> tokens(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 5s, [&] { return tokens_.size() >= count; });
    return tokens_;
  }
  std::vector<SigninGate::Verdict> verdicts(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 5s, [&] { return verdicts_.size() >= count; });
    return verdicts_;
  }

 private:
  // The listener's thread keeps using the gate after the test: it lives as long as the process.
  tovisk::SystemClock* clock_ = new tovisk::SystemClock;
  SigninGate* gate_ = new SigninGate(*clock_);
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> tokens_;
  std::vector<SigninGate::Verdict> verdicts_;
};

std::string ok_answer() {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n"
         "Content-Length: 264\r\n\r\n" +
         std::string(tovisk::auth::kSuccessPage);
}

std::string not_found_answer() {
  return "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nConnection: "
         "close\r\nContent-Length: 9\r\n\r\nNot found";
}

}  // namespace

TEST(SigninListener, SuccessPageIsExactlyTheBrowsersPage) {
  EXPECT_EQ(tovisk::auth::kSuccessPage.size(), 264u);
  Listener listener;
  EXPECT_EQ(listener.exchange(std::string("GET /ok?token=") + kToken + " HTTP/1.1\r\nHost: x\r\n\r\n"),
            ok_answer());
  EXPECT_EQ(listener.tokens(1), std::vector<std::string>{kToken});
}

TEST(SigninListener, OnlyAGoodTokenOnOkStartsAClaim) {
  const std::string t32 = kToken;
  const std::vector<std::string> refused = {
      "GET /ok?token=" + t32.substr(1) + " HTTP/1.1\r\n\r\n",          // 31 digits
      "GET /ok?token=" + t32 + "0 HTTP/1.1\r\n\r\n",                   // 33 digits
      "GET /ok?token=" + t32.substr(1) + "g HTTP/1.1\r\n\r\n",         // not hexadecimal
      "GET /ok?token=zz&token=" + t32 + " HTTP/1.1\r\n\r\n",           // only the first counts
      "GET /ok/?token=" + t32 + " HTTP/1.1\r\n\r\n",                   // not exactly /ok
      "GET /OK?token=" + t32 + " HTTP/1.1\r\n\r\n",
      "GET /other?token=" + t32 + " HTTP/1.1\r\n\r\n",
      "GET\r\n\r\n",
      "\xff\xfe garbage \x80\r\n\r\n",
  };
  Listener listener;
  for (const auto& request : refused) {
    EXPECT_EQ(listener.exchange(request), not_found_answer()) << request;
  }
  // A good callback after all of them is the first and only claim.
  EXPECT_EQ(listener.exchange("GET /ok?x=1&token=" + t32 + "&token=zz HTTP/1.1\r\n\r\n"), ok_answer());
  EXPECT_EQ(listener.tokens(1), std::vector<std::string>{t32});
}

TEST(SigninListener, HeadsOverTheReadSizeAreCutAndSilentClientsDropped) {
  Listener listener;
  // Only the first 4,096 bytes are read: the request line is still in them.
  EXPECT_EQ(listener.exchange(std::string("GET /ok?token=") + kToken + " HTTP/1.1\r\nX: " +
                              std::string(10000, 'a') + "\r\n\r\n"),
            ok_answer());
  // A target cut by the read size has no complete token.
  EXPECT_EQ(listener.exchange("GET /ok?pad=" + std::string(4080, 'p') + "&token=" + kToken +
                              " HTTP/1.1\r\n\r\n"),
            not_found_answer());
  // A client that sends nothing gets no answer, and the next sign-in still works.
  EXPECT_EQ(listener.exchange("", /*send_anything=*/false), "");
  EXPECT_EQ(listener.exchange(std::string("GET /ok?token=") + kToken + " HTTP/1.0\r\n\r\n"), ok_answer());
  EXPECT_EQ(listener.tokens(2).size(), 2u);
}

// Whether the listener has closed its end of a connection that sent nothing.
bool closed_by_listener(int fd) {
  pollfd polled{.fd = fd, .events = POLLIN, .revents = 0};
  if (::poll(&polled, 1, 0) <= 0) return false;
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

TEST(SigninListener, ConnectionsHeldOpenByOthersDoNotKeepACallbackWaiting) {
  // A read limit far longer than the test: a callback served behind these would never come.
  Listener listener(10min);
  struct Case {
    std::string_view name;
    int idle;             // connections opened before the callback, sending nothing
    int dropped_oldest;   // of those, how many the listener let go to make room (the callback
                          // itself takes one place)
  };
  const Case cases[] = {{"a few", 5, 0}, {"more than are served side by side", 40, 9}};
  std::size_t claims = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> idle;
    for (int i = 0; i < c.idle; ++i) idle.push_back(listener.connect_idle());
    EXPECT_EQ(listener.exchange(std::string("GET /ok?token=") + kToken + " HTTP/1.1\r\n\r\n"),
              ok_answer());
    EXPECT_EQ(listener.tokens(++claims).size(), claims);
    // The idle connections still wait for their requests, but for those that gave way.
    for (int i = 0; i < c.idle; ++i) {
      if (i < c.dropped_oldest) {
        EXPECT_TRUE(closed_by_listener(idle[static_cast<std::size_t>(i)])) << i;
      } else {
        EXPECT_FALSE(closed_by_listener(idle[static_cast<std::size_t>(i)])) << i;
      }
    }
    for (const int fd : idle) ::close(fd);
  }
}

TEST(SigninListener, OnlyATopLevelNavigationDeliversAToken) {
  // What browsers send as fetch metadata for an image, a script's fetch, a frame, and for the
  // browser's own navigation; browsers without fetch metadata send none.
  struct Case {
    std::string header;
    bool claimed;
  };
  const Case cases[] = {
      {"Sec-Fetch-Dest: image\r\n", false},
      {"sec-fetch-dest: empty\r\n", false},
      {"Sec-Fetch-Dest: iframe\r\n", false},
      {"Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n", true},
      {"Sec-Fetch-Dest:  Document \r\n", true},
      {"", true},
  };
  Listener listener;
  std::size_t claims = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    const std::string answer = listener.exchange(std::string("GET /ok?token=") + kToken +
                                                 " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.header +
                                                 "Accept: */*\r\n\r\n");
    EXPECT_EQ(answer, c.claimed ? ok_answer() : not_found_answer());
    if (c.claimed) {
      EXPECT_EQ(listener.tokens(++claims).size(), claims);
    }
  }
  EXPECT_EQ(listener.tokens(claims).size(), claims);
}

TEST(SigninListener, TheStateOfTheSignInTheShellStartedIsClaimedAndNoOtherIs) {
  Listener listener;
  const auto state = listener.gate().started();
  ASSERT_TRUE(state);
  const std::string callback = std::string("GET /ok?token=") + kToken + "&state=";
  const std::string navigation = " HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Dest: document\r\n";
  // A wrong state, and the right one fetched speculatively: refused, nothing delivered.
  EXPECT_EQ(listener.exchange(callback + std::string(32, '0') + navigation + "\r\n"),
            not_found_answer());
  EXPECT_EQ(listener.exchange(callback + *state + navigation + "Sec-Purpose: prefetch\r\n\r\n"),
            not_found_answer());
  EXPECT_EQ(listener.exchange(callback + *state + navigation +
                              "Sec-Purpose: prefetch;prerender\r\n\r\n"),
            not_found_answer());
  // The browser's own navigation with the state: claimed without asking.
  EXPECT_EQ(listener.exchange(callback + *state + navigation + "\r\n"), ok_answer());
  EXPECT_EQ(listener.verdicts(1), std::vector<SigninGate::Verdict>{SigninGate::Verdict::Claim});
  // Used once, the state is refused; a callback without one is asked about.
  EXPECT_EQ(listener.exchange(callback + *state + navigation + "\r\n"), not_found_answer());
  EXPECT_EQ(listener.exchange(std::string("GET /ok?token=") + kToken + navigation + "\r\n"),
            ok_answer());
  EXPECT_EQ(listener.verdicts(2), (std::vector<SigninGate::Verdict>{SigninGate::Verdict::Claim,
                                                                    SigninGate::Verdict::Ask}));
  EXPECT_EQ(listener.tokens(2).size(), 2u);
}

TEST(SigninListener, WithoutStateTheFirstAnswerToAPendingSignInIsClaimedButNotAPrefetch) {
  Listener listener;
  listener.gate().started();
  const std::string callback = std::string("GET /ok?token=") + kToken +
                               " HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Dest: document\r\n";
  EXPECT_EQ(listener.exchange(callback + "Sec-Purpose: prefetch\r\n\r\n"), not_found_answer());
  EXPECT_EQ(listener.exchange(callback + "\r\n"), ok_answer());
  EXPECT_EQ(listener.exchange(callback + "\r\n"), ok_answer());
  EXPECT_EQ(listener.verdicts(2), (std::vector<SigninGate::Verdict>{SigninGate::Verdict::Claim,
                                                                    SigninGate::Verdict::Ask}));
}
