// The shell's WebSocket client (RFC 6455), over TCP for ws:// and TLS for wss://. Beast stays in
// websocket_client.cpp; callers see only this header.
//
// A connection belongs to one thread, which reads, sends and drops it. The one exception is
// wake(), which any thread may call to end that thread's current wait early.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tovisk::net {

enum class WsEventKind {
  Timeout,  // nothing arrived before the deadline
  Woken,    // wake() was called; the wait ended early
  Text,     // a complete text message; `data` holds it
  Binary,   // a complete binary message; `data` holds it
  Ping,     // a ping frame; the client has already answered it with a pong of the same payload
  Pong,     // a pong frame
  Close,    // a close frame; `data` holds its reason text
  Failed,   // the connection broke; every later read fails too
};

struct WsEvent {
  WsEventKind kind = WsEventKind::Timeout;
  std::string data;
};

class WebSocketConnection {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  virtual ~WebSocketConnection() = default;

  // Waits for the next frame until `deadline`. A message split over several frames comes back
  // whole. Pings are answered before they are reported.
  virtual WsEvent read_until(Deadline deadline) = 0;

  // Sends one text frame and waits until it is written. False when the connection is broken.
  virtual bool send_text(std::string_view text) = 0;

  // For a burst of sends: while held, send_text gathers each frame (and the control frames the
  // client sends on its own, in order) instead of writing it, and releasing writes all that is
  // gathered in one write and waits until it is written. A large burst is written in parts of a
  // few hundred KiB. False when the connection is broken.
  virtual bool hold_writes(bool /*hold*/) { return true; }

  // Makes the owner's current (or next) read_until return Woken. Safe from any thread while the
  // connection exists; several calls before the owner notices count as one.
  virtual void wake() = 0;
};

enum class WsConnectFailure {
  Unreachable,  // name resolution, no address accepting the connection, or a socket error
  Rejected,     // the server answered the upgrade with another HTTP status (see `status`)
  Failed,       // anything else: TLS, protocol, a malformed address
  Abandoned,    // the caller's abandon check asked to stop
};

struct WsConnectError {
  WsConnectFailure failure = WsConnectFailure::Failed;
  int status = 0;      // the HTTP status when Rejected
  std::string detail;  // a short lower-case reason, never the address
};

struct WsConnectOptions {
  // Asked about every 100 ms while the opening handshake is under way; true stops it. The opening
  // has no time limit of its own.
  std::function<bool()> abandon;
};

// Opens a connection: TCP (and for wss:// TLS, verified against the system's trusted roots with
// SNI and host-name verification), then the opening handshake. The upgrade request carries only
// the standard handshake headers: no user agent, cookie, sub-protocol or extension.
std::expected<std::unique_ptr<WebSocketConnection>, WsConnectError> connect_websocket(
    const std::string& url, const WsConnectOptions& options = {});

}  // namespace tovisk::net
