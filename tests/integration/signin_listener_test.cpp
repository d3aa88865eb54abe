// The sign-in listener on a real loopback socket: what a browser's callback gets back, and which
// callbacks start a claim.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "auth/signin_listener.h"

using namespace std::chrono_literals;
using tovisk::auth::SigninListener;

namespace {

constexpr const char* kToken = "0123456789abcdefABCDEF0123456789";

class Listener {
 public:
  Listener() {
    auto bound = SigninListener::bind();
    EXPECT_TRUE(bound);
    port_ = bound->port();
    tovisk::auth::start_signin_loop(
        std::move(*bound),
        [this](const std::string& token) {
          std::lock_guard lock(mutex_);
          tokens_.push_back(token);
          changed_.notify_all();
        },
        300ms);
  }

  // Sends `request` (optionally nothing at all) and returns everything the listener answers.
  std::string exchange(const std::string& request, bool send_anything = true) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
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

 private:
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> tokens_;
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
