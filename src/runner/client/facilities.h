// What the runner link needs from the rest of the shell, as plain function slots so the start-up
// sequence can hand in the real ones and tests their stand-ins.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "net/websocket_client.h"
#include "runner/client/dispatch.h"
#include "runner/client/operations.h"
#include "util/clock.h"

namespace tovisk::runner {

using ChannelUrlBuilder =
    std::function<std::optional<std::string>(std::string_view api_base, std::string_view token)>;
using Connector =
    std::function<std::expected<std::unique_ptr<net::WebSocketConnection>, net::WsConnectError>(
        const std::string& url, const net::WsConnectOptions& options)>;
using Sleeper = std::function<void(std::chrono::milliseconds)>;
using Logger = std::function<void(std::string_view text)>;
// Starts the runner thread's body on a new thread. The stop token is never signalled in the shell;
// tests use it to end the thread.
using RunnerThreadStarter = std::function<void(std::function<void(std::stop_token)> body)>;

struct RunnerFacilities {
  // The application data folder, resolved afresh for every use.
  std::function<std::optional<std::filesystem::path>()> app_data_dir;
  // The API base, read afresh for every connection attempt.
  std::function<std::string()> api_base;
  // The channel address for an API base and a token; nothing when it cannot be built.
  ChannelUrlBuilder channel_url;
  // The tray icon's tooltip. Called from the runner thread on every tick; may be empty.
  std::function<void(std::string_view text)> set_tooltip;
  RunnerOperations operations;
  // The folders the user picked; the operations work in these and their subfolders only, and in
  // no folder at all without them.
  std::shared_ptr<const PickedFolders> picked_folders;

  // Left empty, these are the real ones: the WebSocket client, the steady clock, sleeping, the
  // "tovisk runner: " log line, and detached threads.
  Connector connect;
  const Clock* clock = nullptr;
  Sleeper sleep;
  Logger log;
  WorkerStarter start_worker;
  RunnerThreadStarter start_runner_thread;
};

// The same facilities with every empty replaceable slot filled with the real one.
RunnerFacilities with_defaults(RunnerFacilities facilities);

}  // namespace tovisk::runner
