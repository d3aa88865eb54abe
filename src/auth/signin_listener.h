// The loopback listener that receives the browser's sign-in callback. Start-up binds it before the
// window exists, because its port goes into the main webview's user agent.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <optional>

#include "auth/signin_gate.h"

namespace tovisk::auth {

class SigninListener {
 public:
  // Binds 127.0.0.1 on an ephemeral port and reads the port back.
  static std::expected<SigninListener, std::string> bind();

  SigninListener(SigninListener&& other) noexcept;
  SigninListener& operator=(SigninListener&&) = delete;
  SigninListener(const SigninListener&) = delete;
  ~SigninListener();

  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }
  // Hands the socket to whoever runs the accept loop; this object no longer closes it.
  int release();

 private:
  SigninListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The page a browser sees after a good callback, exactly as sent.
inline constexpr std::string_view kSuccessPage =
    "<!doctype html><meta charset=utf-8><title>Tovisk</title><body style=\"font-family:system-ui;"
    "background:#0c0c0e;color:#e4e4e7;display:flex;align-items:center;justify-content:center;"
    "height:100vh;margin:0\"><p>Signed in. You can close this tab and return to Tovisk.</p>";
inline constexpr std::string_view kNotFoundPage = "Not found";
inline constexpr auto kCallbackReadLimit = std::chrono::seconds(2);

// The answer to one callback request (the bytes of its first read): the bytes to send back, and
// the claim token with the gate's verdict on it (Claim or Ask) when the callback is to be
// delivered. A refused callback gets the not-found answer and delivers nothing.
struct CallbackAnswer {
  std::string response;
  std::optional<std::string> token;
  SigninGate::Verdict verdict = SigninGate::Verdict::Refuse;
  // Why a callback that carried a good token was refused, for the log; empty otherwise.
  std::string_view refused_because;
};
// Judges a callback that carries a good token, reached the shell as a top-level document, and
// carries `state` (nothing: none), fetched speculatively or not; SigninGate::judge in the shell.
using CallbackJudge =
    std::function<SigninGate::Verdict(const std::optional<std::string>& state, bool speculative)>;
CallbackAnswer answer_callback(std::string_view request_bytes, const CallbackJudge& judge);

// Receives each delivered token with its verdict, on the listener's thread.
using TokenHandler = std::function<void(const std::string& token, SigninGate::Verdict verdict)>;

// Runs the accept loop on a thread of its own for the rest of the process. A connection whose
// peer socket belongs to another local account (or to nobody known) is closed at once, unanswered,
// before it takes a place. Connections are served side by side (up to a small number; beyond it
// the longest waiting one is dropped): each gets one read of at most 4,096 bytes within
// `read_limit`, an answer written in one piece, then `on_token` with the token of a callback the
// gate did not refuse. `gate` lives as long as the process.
void start_signin_loop(SigninListener listener, SigninGate& gate, TokenHandler on_token,
                       std::chrono::milliseconds read_limit = kCallbackReadLimit);

}  // namespace tovisk::auth
