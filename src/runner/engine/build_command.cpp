#include "runner/engine/build_command.h"

#include <poll.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/keep_awake.h"
#include "platform/process.h"
#include "runner/engine/command_policy.h"
#include "util/text.h"

namespace tovisk::runner::engine {
namespace {

using namespace std::chrono_literals;

constexpr auto kPollInterval = 50ms;
// How long a killed command may take to be reaped before the run reports the stop anyway. SIGKILL
// cannot be caught, so only a process stuck in the kernel takes longer.
constexpr auto kReapLimit = 10s;
constexpr const char* kCommandInterpreter = "/bin/sh";

// The emptied environment plus the allow-list, in this order.
platform::EnvironmentList command_environment() {
  platform::EnvironmentList environment;
  const auto pass = [&](const char* name) {
    const char* value = std::getenv(name);
    if (value != nullptr && text::is_valid_utf8(value)) environment.emplace_back(name, value);
  };
  pass("PATH");
  pass("HOME");
  pass("USERPROFILE");
  environment.emplace_back("LANG", "C.UTF-8");
  pass("TEMP");
  pass("TMP");
  return environment;
}

// What the waiting thread collected; decoded by the run, so the decoding of a large output does
// not count against the command's time limit.
struct RawOutcome {
  int exit_code = 0;
  std::string out;
  std::string err;
};

// Where the waiting thread tells the run what became of the command. Shared, because a run that
// kills its command returns without waiting for the pipes to close.
struct WaitChannel {
  std::mutex mutex;
  std::condition_variable changed;
  bool reaped = false;
  // The exit code and the raw output, or nothing when waiting (or reading the output) failed.
  std::optional<std::optional<RawOutcome>> posted;
};

// Reads both pipes to their ends at the same time, so a command that fills one pipe while the other
// is being read cannot stall. False on a read error.
bool read_both(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{.fd = out_fd, .events = POLLIN, .revents = 0},
                   {.fd = err_fd, .events = POLLIN, .revents = 0}};
  std::string* into[2] = {&out, &err};
  char buffer[65536];
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        into[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        fds[i].fd = -1;  // poll skips negative descriptors
        --open;
      } else if (errno != EINTR && errno != EAGAIN) {
        return false;
      }
    }
  }
  return true;
}

// The waiting thread: reaps the child as soon as it ends (so a kill is complete without waiting
// for the pipes), while a reader thread collects the output; then posts the result.
void wait_for_command(platform::ChildProcess child, std::shared_ptr<WaitChannel> channel) {
  std::string out;
  std::string err;
  bool read_ok = true;
  std::optional<std::thread> reader;
  try {
    reader.emplace([&] { read_ok = read_both(child.out.get(), child.err.get(), out, err); });
  } catch (const std::system_error&) {
    // No thread for the reader: read here first, then reap.
    read_ok = read_both(child.out.get(), child.err.get(), out, err);
  }
  const auto exit_code = platform::wait_for_exit(child.pid);
  {
    std::lock_guard lock(channel->mutex);
    channel->reaped = true;
  }
  channel->changed.notify_all();
  if (reader) reader->join();

  std::optional<RawOutcome> outcome;
  if (exit_code && read_ok) {
    outcome = RawOutcome{.exit_code = *exit_code, .out = std::move(out), .err = std::move(err)};
  }
  {
    std::lock_guard lock(channel->mutex);
    channel->posted = std::move(outcome);
  }
  channel->changed.notify_all();
}

// Output as text: valid UTF-8 (the usual case) is kept as it is, without a copy.
std::string decode_output(std::string bytes) {
  if (text::is_valid_utf8(bytes)) return bytes;
  return text::lossy_utf8(bytes);
}

// A run's place among the stop requests, from when it begins until it returns.
class StopTicket {
 public:
  StopTicket(BuildStops& stops, std::uint64_t ticket) : stops_(stops), ticket_(ticket) {}
  ~StopTicket() { stops_.end(); }
  StopTicket(const StopTicket&) = delete;
  StopTicket& operator=(const StopTicket&) = delete;

  bool stopped() const { return stops_.stopped(ticket_); }

 private:
  BuildStops& stops_;
  std::uint64_t ticket_;
};

}  // namespace

CommandResult run_build_command(RunnerState& state, const std::filesystem::path& folder,
                                std::string_view command_line, std::chrono::seconds time_limit,
                                const Clock& clock,
                                const std::vector<std::filesystem::path>& also_writable) {
  if (const auto verdict = check_command(command_line); !verdict) {
    return CommandOutcome{.standard_output = {},
                          .exit_code = kBlockedExitCode,
                          .standard_error = std::string(verdict.error())};
  }
  const auto ticket = state.stops.begin();
  if (!ticket) {
    return std::unexpected(std::string(kStopped));
  }
  // Counts as a running command (and so as a busy build) until the run returns.
  const StopTicket run(state.stops, *ticket);
  // The computer stays awake from before the command starts until its run is over.
  platform::AwakeHold awake;

  // An argument cannot carry a NUL byte: the interpreter would see a shorter command than the one
  // that was checked.
  if (command_line.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string(kCouldntRun));
  }
  // The policy reads the text; the jail is what holds whatever the text turns into.
  auto child = platform::spawn({.program = kCommandInterpreter,
                                .args = {"-c", std::string(command_line)},
                                .cwd = {},
                                .environment = command_environment(),
                                .in = platform::Stdio::Null,
                                .out = platform::Stdio::Pipe,
                                .err = platform::Stdio::Pipe,
                                .own_group = true,
                                .jail = platform::ProjectJail{.project = state.project_for(folder),
                                                              .working_folder = folder,
                                                              .writable = also_writable,
                                                              .readable = {}}});
  if (!child) {
    return std::unexpected(std::string(kCouldntRun));
  }
  const pid_t pid = child->pid;
  const auto started = clock.now();
  auto channel = std::make_shared<WaitChannel>();
  try {
    std::thread(wait_for_command, std::move(*child), channel).detach();
  } catch (const std::system_error&) {
    platform::kill_group(pid);
    platform::reap_in_background(pid);
    return std::unexpected(std::string(kCouldntRun));
  }

  while (!run.stopped()) {
    if (clock.now() - started > time_limit) break;
    std::unique_lock lock(channel->mutex);
    if (channel->posted) {
      if (!*channel->posted) return std::unexpected(std::string(kCouldntRun));
      RawOutcome raw = std::move(**channel->posted);
      lock.unlock();
      return CommandOutcome{.standard_output = decode_output(std::move(raw.out)),
                            .exit_code = static_cast<std::int32_t>(raw.exit_code),
                            .standard_error = decode_output(std::move(raw.err))};
    }
    // Sleeps one poll interval, or less when the command ends first.
    channel->changed.wait_for(lock, kPollInterval, [&] { return channel->posted.has_value(); });
  }

  // Kill the whole tree and wait until the command itself is gone; whatever the waiting thread
  // posts afterwards is dropped with the channel.
  platform::kill_group(pid);
  std::unique_lock lock(channel->mutex);
  channel->changed.wait_for(lock, kReapLimit, [&] { return channel->reaped; });
  return std::unexpected(std::string(kCommandStopped));
}

CommandResult run_build_command(RunnerState& state, const std::filesystem::path& folder,
                                std::string_view command_line, std::chrono::seconds time_limit,
                                const Clock& clock) {
  return run_build_command(state, folder, command_line, time_limit, clock, {});
}

CommandResult run_build_command(RunnerState& state, const std::filesystem::path& folder,
                                std::string_view command_line, std::chrono::seconds time_limit,
                                const std::vector<std::filesystem::path>& also_writable) {
  static const SystemClock clock;
  return run_build_command(state, folder, command_line, time_limit, clock, also_writable);
}

CommandResult run_build_command(RunnerState& state, const std::filesystem::path& folder,
                                std::string_view command_line, std::chrono::seconds time_limit) {
  return run_build_command(state, folder, command_line, time_limit,
                           std::vector<std::filesystem::path>{});
}

}  // namespace tovisk::runner::engine
