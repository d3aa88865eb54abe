#include "auth/signin_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/socket_peer.h"
#include "shell/claim_token.h"
#include "util/log.h"
#include "util/text.h"

namespace tovisk::auth {

std::expected<SigninListener, std::string> SigninListener::bind() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return std::unexpected(std::string("sign-in listener: socket: ") + std::strerror(errno));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    std::string err = std::string("sign-in listener: bind: ") + std::strerror(errno);
    ::close(fd);
    return std::unexpected(std::move(err));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::string err = std::string("sign-in listener: local address: ") + std::strerror(errno);
    ::close(fd);
    return std::unexpected(std::move(err));
  }
  return SigninListener(fd, ntohs(addr.sin_port));
}

SigninListener::SigninListener(SigninListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

SigninListener::~SigninListener() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

int SigninListener::release() { return std::exchange(fd_, -1); }

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The value of the first header line named `name` in a request head (the lines after the request
// line, up to the first empty line), without the white space around it.
std::optional<std::string_view> header_value(std::string_view head, std::string_view name) {
  std::size_t begin = head.find('\n');
  while (begin != std::string_view::npos) {
    ++begin;
    const std::size_t end = head.find('\n', begin);
    std::string_view line =
        head.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
    begin = end;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !iequals(line.substr(0, colon), name)) {
      continue;
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return value;
  }
  return std::nullopt;
}

// Whether the browser says the request is not for a top-level document. A page can send the
// callback from an image, a script's fetch or a frame; only the browser's own navigation to
// the callback address, where the user sees the answer, can be the end of a sign-in. Browsers
// that send no fetch metadata are taken at their word.
bool fetched_as_subresource(std::string_view head) {
  const auto dest = header_value(head, "sec-fetch-dest");
  return dest && !iequals(*dest, "document");
}

// Whether the browser says it fetched the address speculatively: a prefetch or a prerender
// (speculation rules, <link rel=prefetch>) sends Sec-Purpose ("prefetch", "prefetch;prerender"),
// older Chromium "Purpose: prefetch". The user never saw such a page, and a page can ask for one.
bool fetched_speculatively(std::string_view head) {
  return header_value(head, "sec-purpose").has_value() || header_value(head, "purpose").has_value();
}

}  // namespace

CallbackAnswer answer_callback(std::string_view request_bytes, const CallbackJudge& judge) {
  const std::string text = text::lossy_utf8(request_bytes);
  std::string_view line(text);
  if (const auto lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
  }
  if (line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  // The second white-space-separated token is the request target.
  std::string_view target;
  int index = 0;
  std::size_t at = 0;
  while (at < line.size()) {
    const auto start = line.find_first_not_of(" \t\v\f", at);
    if (start == std::string_view::npos) {
      break;
    }
    const auto end = std::min(line.find_first_of(" \t\v\f", start), line.size());
    if (++index == 2) {
      target = line.substr(start, end - start);
      break;
    }
    at = end;
  }
  CallbackAnswer answer;
  if (!fetched_as_subresource(text)) {
    const std::string address = "http://127.0.0.1" + std::string(target);
    if (auto token = shell::extract_claim_token(address)) {
      const bool speculative = fetched_speculatively(text);
      answer.verdict =
          judge ? judge(state_of(address), speculative) : SigninGate::Verdict::Refuse;
      if (answer.verdict != SigninGate::Verdict::Refuse) {
        answer.token = std::move(token);
      } else {
        answer.refused_because = speculative ? "the browser fetched it speculatively"
                                             : "its state is none this shell gave, or used up";
      }
    }
  }
  const std::string_view status = answer.token ? "200 OK" : "404 Not Found";
  const std::string_view body = answer.token ? kSuccessPage : kNotFoundPage;
  answer.response.reserve(160 + body.size());
  answer.response.append("HTTP/1.1 ").append(status).append("\r\n");
  answer.response.append("Content-Type: text/html; charset=utf-8\r\n");
  answer.response.append("Connection: close\r\n");
  answer.response.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
  answer.response.append(body);
  return answer;
}

namespace {

using Clock = std::chrono::steady_clock;

// Connections waiting for their request. Each waits at most the read limit; none waits behind
// another, so a local program holding connections open cannot keep a browser's callback out.
constexpr std::size_t kMostWaiting = 32;
// After the process ran out of descriptors (or memory) an accept is tried again this much later.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

struct Waiting {
  int fd;
  Clock::time_point deadline;
};

// One read of at most 4,096 bytes, the answer in one piece, then the claim: as long as the
// browser's request arrives in its first segment, which it does on loopback.
void answer_one(int client, const CallbackJudge& judge, const TokenHandler& on_token) {
  std::array<char, 4096> buffer{};
  const ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
  if (n < 0) {
    ::close(client);  // the client went away: no answer
    return;
  }
  const CallbackAnswer answer =
      answer_callback(std::string_view(buffer.data(), static_cast<std::size_t>(n)), judge);
  (void)::send(client, answer.response.data(), answer.response.size(), MSG_NOSIGNAL);
  ::close(client);
  if (!answer.refused_because.empty()) {
    log_line("sign-in", "a callback was refused: " + std::string(answer.refused_because));
  }
  if (answer.token && on_token) {
    on_token(*answer.token, answer.verdict);
  }
}

[[noreturn]] void serve_callbacks(int listen_fd, const CallbackJudge& judge,
                                  const TokenHandler& on_token,
                                  std::chrono::milliseconds read_limit) {
  std::vector<Waiting> waiting;  // oldest first
  waiting.reserve(kMostWaiting);
  std::vector<pollfd> polled;
  polled.reserve(kMostWaiting + 1);
  Clock::time_point accept_again = Clock::now();
  for (;;) {
    Clock::time_point now = Clock::now();
    const bool accepting = now >= accept_again;
    polled.clear();
    polled.push_back(pollfd{.fd = accepting ? listen_fd : -1, .events = POLLIN, .revents = 0});
    std::optional<Clock::time_point> wake;
    if (!accepting) wake = accept_again;
    for (const Waiting& client : waiting) {
      polled.push_back(pollfd{.fd = client.fd, .events = POLLIN, .revents = 0});
      wake = wake ? std::min(*wake, client.deadline) : client.deadline;
    }
    int timeout_ms = -1;
    if (wake) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count();
      timeout_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left, 0));
    }
    if (::poll(polled.data(), polled.size(), timeout_ms) < 0 && errno != EINTR) {
      std::this_thread::sleep_for(kAcceptPause);
      continue;
    }

    // Requests that arrived are answered; connections past their limit are closed unanswered.
    now = Clock::now();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      const Waiting client = waiting[i];
      if (polled[i + 1].revents != 0) {
        answer_one(client.fd, judge, on_token);
      } else if (now >= client.deadline) {
        ::close(client.fd);
      } else {
        waiting[kept++] = client;
      }
    }
    waiting.resize(kept);

    if (!accepting || polled[0].revents == 0) continue;
    for (;;) {
      const int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          accept_again = Clock::now() + kAcceptPause;
        }
        break;  // nothing more to take now; other accept errors are passed over
      }
      // Another local account's program (or a peer nobody owns) gets no answer, and takes no
      // place from the browser's callback.
      if (!platform::peer_is_this_user(client)) {
        ::close(client);
        continue;
      }
      if (waiting.size() == kMostWaiting) {
        // Full: the connection that has waited longest gives way.
        ::close(waiting.front().fd);
        waiting.erase(waiting.begin());
      }
      waiting.push_back(Waiting{client, Clock::now() + read_limit});
    }
  }
}

}  // namespace

void start_signin_loop(SigninListener listener, SigninGate& gate, TokenHandler on_token,
                       std::chrono::milliseconds read_limit) {
  const int fd = listener.release();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  CallbackJudge judge = [&gate](const std::optional<std::string>& state, bool speculative) {
    return gate.judge(state, speculative);
  };
  std::thread([fd, judge = std::move(judge), on_token = std::move(on_token), read_limit] {
    serve_callbacks(fd, judge, on_token, read_limit);
  }).detach();
}

}  // namespace tovisk::auth
