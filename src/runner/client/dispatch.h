// Handling one text message from the service: which operation it asks for, and the result to send
// back at once, if any.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runner/client/operations.h"
#include "runner/client/outgoing_queue.h"
#include "runner/client/picked_folders.h"
#include "runner/client/runner_state.h"

namespace tovisk::runner {

// The user-facing error texts of the runner channel.
inline constexpr std::string_view kPickFolderFirst = "Pick a folder first.";
inline constexpr std::string_view kFolderUnavailable = "That folder isn't available.";
inline constexpr std::string_view kActionUnavailable = "That action isn't available.";

// Starts `work` on a new detached thread; a thread that cannot be started is given up silently.
using WorkerStarter = std::function<void(std::function<void()> work)>;

// What handling a message may use: the shared state, the operations, and for workers the producer
// handle, application data folder and token of the current connection; and the folders the user
// picked, the only ones an operation may work in (none at all when absent).
struct DispatchContext {
  RunnerState& state;
  const RunnerOperations& operations;
  Outbox outbox;
  std::filesystem::path app_dir;
  std::string token;
  WorkerStarter start_worker;
  const PickedFolders* picked_folders = nullptr;
};

// Handles one text message. Returns the reply to send now; nothing when the message gets no reply
// here (ignored, or answered later by a worker).
std::optional<std::string> handle_message(std::string_view text, const DispatchContext& context);

}  // namespace tovisk::runner
