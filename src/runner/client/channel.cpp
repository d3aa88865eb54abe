#include "runner/client/channel.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "runner/client/dispatch.h"
#include "runner/client/messages.h"
#include "runner/client/outgoing_queue.h"
#include "runner/client/token_file.h"

namespace tovisk::runner {
namespace {

using std::chrono::steady_clock;

EndReason reason_for(const net::WsConnectError& error) {
  switch (error.failure) {
    case net::WsConnectFailure::Unreachable:
      return EndReason::Unreachable;
    case net::WsConnectFailure::Rejected:
      return error.status == 401 || error.status == 403 ? EndReason::SignedOut
                                                        : EndReason::ConnectFailed;
    case net::WsConnectFailure::Failed:
      return EndReason::ConnectFailed;
    case net::WsConnectFailure::Abandoned:
      return EndReason::Reconnect;
  }
  return EndReason::ConnectFailed;
}

struct QueueCloser {
  OutgoingQueue& queue;
  ~QueueCloser() { queue.close(); }
};

void set_tooltip(const RunnerFacilities& facilities, std::string_view text) {
  if (facilities.set_tooltip) {
    facilities.set_tooltip(text);
  }
}

// The connection loop. The queue is drained before every read; a read waits for at most one tick.
// A worker's post wakes the read so the text leaves at once, but the tick it interrupted goes on:
// only a whole tick without a frame counts as idle. Whatever ended the read, every pass checks
// the generation, and a tick that has run out counts as idle even when a post was what woke the
// loop, so an enrollment and the heartbeat are never held up by a stream of engine output.
EndReason run_connection(net::WebSocketConnection& connection, OutgoingQueue& queue,
                         const DispatchContext& dispatch, const RunnerFacilities& facilities,
                         RunnerState& state, std::uint64_t generation, std::stop_token stop) {
  const Clock& clock = *facilities.clock;
  const auto changed = [&] { return state.generation.load() != generation || stop.stop_requested(); };
  auto heartbeat_start = clock.now();
  auto tick_end = clock.now() + kReceiveTick;
  for (;;) {
    const std::deque<std::string> texts = queue.take_all();
    // A burst (an engine's output, say) leaves in one write rather than one per message.
    const bool burst = texts.size() > 1;
    if (burst) connection.hold_writes(true);
    for (const std::string& text : texts) {
      // A long burst to a slow service must not delay a reconnect; what is left of it would be
      // dropped with the connection anyway.
      if (changed()) {
        return EndReason::Reconnect;
      }
      if (!connection.send_text(text)) {
        return EndReason::SendFailed;
      }
    }
    if (burst && !connection.hold_writes(false)) {
      return EndReason::SendFailed;
    }

    // The tick is kept on the injected clock; the socket waits for what is left of it in real
    // time.
    const auto left = std::max(Clock::duration::zero(), tick_end - clock.now());
    const net::WsEvent event = connection.read_until(steady_clock::now() + left);
    bool idle_tick = false;
    switch (event.kind) {
      case net::WsEventKind::Woken:
        idle_tick = clock.now() >= tick_end;
        break;
      case net::WsEventKind::Timeout:
        idle_tick = true;
        break;
      case net::WsEventKind::Text:
        if (auto reply = handle_message(event.data, dispatch)) {
          if (!connection.send_text(*reply)) {
            return EndReason::SendFailed;
          }
        }
        break;
      case net::WsEventKind::Ping:
        // The client has already answered with a pong of the same payload.
        break;
      case net::WsEventKind::Binary:
      case net::WsEventKind::Pong:
        break;
      case net::WsEventKind::Close:
        return EndReason::Closed;
      case net::WsEventKind::Failed:
        return EndReason::ReadFailed;
    }
    if (idle_tick) {
      // The next interval counts from the moment this heartbeat fell due, not from whenever
      // its send returned.
      const auto due = clock.now();
      if (due - heartbeat_start >= kHeartbeatInterval) {
        (void)connection.send_text(kHeartbeatText);
        heartbeat_start = due;
      }
      set_tooltip(facilities, state.build_busy() ? kTooltipBuilding : kTooltipIdle);
    }
    if (changed()) {
      return EndReason::Reconnect;
    }
    // A frame or an idle tick starts a new tick; a wake inside a tick leaves it running.
    if (event.kind != net::WsEventKind::Woken || idle_tick) {
      tick_end = clock.now() + kReceiveTick;
    }
  }
}

}  // namespace

std::string_view reason_text(EndReason reason) {
  switch (reason) {
    case EndReason::NoAppDir:
      return "no app dir";
    case EndReason::NoToken:
      return "no token";
    case EndReason::BadApiUrl:
      return "bad api url";
    case EndReason::SignedOut:
      return "This computer isn't signed in for builds. Open Tovisk and connect this computer "
             "again.";
    case EndReason::Unreachable:
      return "Couldn't reach Tovisk from this computer.";
    case EndReason::ConnectFailed:
      return "Couldn't connect this computer.";
    case EndReason::Reconnect:
      return "reconnect";
    case EndReason::ReadFailed:
      return "read failed";
    case EndReason::SendFailed:
      return "send failed";
    case EndReason::Closed:
      return "closed";
  }
  return "read failed";
}

EndReason run_attempt(RunnerState& state, const RunnerFacilities& facilities,
                      std::uint64_t generation, std::stop_token stop) {
  const auto app_dir = facilities.app_data_dir ? facilities.app_data_dir() : std::nullopt;
  if (!app_dir) {
    return EndReason::NoAppDir;
  }
  auto token = read_runner_token(*app_dir);
  if (!token) {
    return EndReason::NoToken;
  }
  const std::string api_base = facilities.api_base ? facilities.api_base() : std::string();
  const auto url = facilities.channel_url ? facilities.channel_url(api_base, *token) : std::nullopt;
  if (!url) {
    return EndReason::BadApiUrl;
  }

  const auto changed = [&state, generation, &stop] {
    return state.generation.load() != generation || stop.stop_requested();
  };
  auto connection = facilities.connect(*url, net::WsConnectOptions{.abandon = changed});
  if (!connection) {
    const EndReason reason = reason_for(connection.error());
    if (reason == EndReason::SignedOut) {
      delete_runner_token(*app_dir);
    }
    return reason;
  }
  if (changed()) {
    return EndReason::Reconnect;
  }
  set_tooltip(facilities, kTooltipIdle);

  net::WebSocketConnection& socket = **connection;
  const auto queue = std::make_shared<OutgoingQueue>([&socket] { socket.wake(); });
  // Producers may outlive the connection: however it ends, the queue is closed before the socket
  // goes, and from then on what they post is discarded.
  const QueueCloser closer{*queue};
  const DispatchContext dispatch{.state = state,
                                 .operations = facilities.operations,
                                 .outbox = Outbox(queue),
                                 .app_dir = *app_dir,
                                 .token = std::move(*token),
                                 .start_worker = facilities.start_worker,
                                 .picked_folders = facilities.picked_folders.get()};
  return run_connection(socket, *queue, dispatch, facilities, state, generation, stop);
}

void run_runner(RunnerState& state, const RunnerFacilities& facilities, std::stop_token stop) {
  while (!stop.stop_requested()) {
    const std::uint64_t generation = state.generation.load();
    const EndReason reason = run_attempt(state, facilities, generation, stop);
    if (reason == EndReason::Reconnect) {
      continue;
    }
    facilities.log(reason_text(reason));
    for (int step = 0; step < kRetrySteps; ++step) {
      if (state.generation.load() != generation || stop.stop_requested()) {
        break;
      }
      facilities.sleep(kRetryStep);
    }
  }
}

}  // namespace tovisk::runner
