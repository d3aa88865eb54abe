#include "runner/engine/engine_sessions.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <system_error>
#include <thread>
#include <utility>

#include "runner/client/messages.h"
#include "runner/install/engineer_platform.h"
#include "util/log.h"
#include "util/private_file.h"
#include "util/text.h"

namespace tovisk::runner::engine {
namespace fs = std::filesystem;

// The lines waiting for an engine's standard input, and the write end of its pipe. The engine's
// writer thread alone writes to the pipe, so an engine that stops reading holds up only its own
// writer, never the runner thread that queues the lines.
struct EngineSessions::Input {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> lines;  // each with its line feed
  std::size_t bytes = 0;
  bool closed = false;
  platform::UniqueFd fd;  // the writer's; closed when the writer ends
};

// An engine's process id. The process is reaped only once nobody can still signal it, so a
// process id collected for a kill is never one the system has already handed to another process.
struct EngineSessions::Process {
  explicit Process(pid_t id) : pid(id) {}
  ~Process() { platform::reap_in_background(pid); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  pid_t pid;
};

namespace {

constexpr std::size_t kReadBuffer = 8 * 1024;
constexpr std::size_t kMaxEngineIdLength = 255;

// The shell's own variables an engine may see, in this order. Names that only Windows sets are
// simply absent elsewhere.
constexpr std::array<const char*, 17> kInheritedVariables = {
    "PATH",         "PATHEXT",      "SYSTEMROOT", "WINDIR",       "COMSPEC",    "TEMP",
    "TMP",          "USERPROFILE",  "HOME",       "USERNAME",     "USERDOMAIN", "APPDATA",
    "LOCALAPPDATA", "ProgramFiles", "ProgramData", "SystemDrive", "PROCESSOR_ARCHITECTURE"};

std::optional<std::string> process_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Reads the stream through an 8 KiB buffer and hands over each line without its "\n" or "\r\n"
// (an empty line is a line; a last line without a line feed counts at the end of the stream).
// Ends at the end of the stream, at a read error, or when `line` returns false.
// `chunk_done` runs after the lines of each read have been handed on.
template <typename LineFn, typename ChunkFn>
void for_each_line(int fd, LineFn&& line, ChunkFn&& chunk_done) {
  std::array<char, kReadBuffer> buffer;
  std::string pending;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) break;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    for (;;) {
      const auto end = chunk.find('\n');
      if (end == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      std::string_view text = chunk.substr(0, end);
      if (!pending.empty()) {
        pending.append(text);
        text = pending;
      }
      if (text.ends_with('\r')) text.remove_suffix(1);
      const bool more = line(text);
      pending.clear();
      if (!more) return;
      chunk.remove_prefix(end + 1);
    }
    chunk_done();
  }
  if (!pending.empty()) line(std::string_view(pending));
}

// The canonical form of a path, or the path as given when it cannot be resolved.
fs::path canonical_or_same(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  return ec ? path : resolved;
}

}  // namespace

bool is_plain_engine_id(std::string_view engine_id) {
  // The id names the engine's home folder under engine/sessions: one folder name the file system
  // takes (at most 255 bytes, no "/" or NUL), that neither stays in place nor climbs out, and is
  // text, since it goes back to the service in JSON.
  if (engine_id.empty() || engine_id.size() > kMaxEngineIdLength) return false;
  if (engine_id == "." || engine_id == "..") return false;
  if (engine_id.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) return false;
  return text::is_valid_utf8(engine_id);
}

std::string engine_config_text(std::string_view model) {
  return compact_json({{"features", {{"prefer_mxc", true}}}, {"model", model}});
}

platform::EnvironmentList engine_environment(const EnvironmentLookup& lookup,
                                             const fs::path& version_dir,
                                             const fs::path& engine_home, std::string_view config,
                                             std::string_view mode) {
  platform::EnvironmentList environment;
  for (const char* name : kInheritedVariables) {
    std::optional<std::string> value = lookup(name);
    if (value && text::is_valid_utf8(*value)) {
      environment.emplace_back(name, std::move(*value));
    }
  }
  environment.emplace_back("LANG", "C.UTF-8");
  environment.emplace_back("CODEX_PATH",
                           (version_dir / install::kEngineer.agent_program).string());
  environment.emplace_back("CODEX_HOME", engine_home.string());
  environment.emplace_back("CODEX_CONFIG", std::string(config));
  environment.emplace_back("INITIAL_AGENT_MODE", std::string(mode));
  environment.emplace_back("NO_BROWSER", "1");
  return environment;
}

EngineSessions::EngineSessions(RunnerState& state, InstallStep install, EngineLogger log,
                               EnvironmentLookup environment)
    : state_(state),
      install_(std::move(install)),
      log_(std::move(log)),
      environment_(std::move(environment)) {
  if (!log_) {
    log_ = [](std::string_view line) { log_line("engineer", line); };
  }
  if (!environment_) {
    environment_ = process_environment;
  }
}

EngineSessions::~EngineSessions() {
  stop_engines("");
  std::unique_lock lock(readers_mutex_);
  readers_done_.wait(lock, [this] { return readers_ == 0; });
}

template <typename Work>
bool EngineSessions::start_reader(Work work) {
  {
    std::lock_guard lock(readers_mutex_);
    ++readers_;
  }
  const auto finished = [this] {
    // Notified under the lock, so the destructor cannot finish before this thread lets go.
    std::lock_guard lock(readers_mutex_);
    --readers_;
    readers_done_.notify_all();
  };
  try {
    std::thread([work = std::move(work), finished]() mutable {
      work();
      finished();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    finished();
    return false;
  }
}

std::optional<std::string_view> EngineSessions::clash(std::string_view engine_id,
                                                      const fs::path& folder) const {
  for (const Engine& engine : engines_) {
    if (engine.id == engine_id) return kSessionRunning;
    if (engine.folder == folder) return kFolderBusy;
  }
  return std::nullopt;
}

void EngineSessions::start_engine(EngineStartJob job) {
  const auto fail = [&job](std::string_view message) {
    job.outbox.post(result_error(job.request_id, message));
  };

  // The id names a folder of its own below engine/sessions, so only plain names are taken.
  if (!is_plain_engine_id(job.engine_id)) return fail(kSetupFailed);

  std::expected<fs::path, std::string> version_dir =
      install_ ? install_(job) : std::unexpected(std::string(kSetupFailed));
  if (!version_dir) return fail(version_dir.error());

  std::optional<std::string> home = environment_("USERPROFILE");
  if (!home) home = environment_("HOME");

  const fs::path folder(job.cwd);
  std::error_code ec;
  if (job.cwd.empty() || !fs::is_directory(folder, ec)) return fail(kFolderUnavailable);
  const fs::path canonical = canonical_or_same(folder);
  if (canonical.relative_path().empty()) return fail(kWholeDrive);
  if (home && canonical_or_same(fs::path(*home)) == canonical) return fail(kHomeFolder);

  {
    std::lock_guard lock(mutex_);
    if (auto message = clash(job.engine_id, canonical)) return fail(*message);
  }

  // The agent keeps its sessions, and with them the user's conversations, in its home: the
  // folder and any parent made here are the owner's alone.
  const fs::path engine_home = job.app_dir / "engine" / "sessions" / job.engine_id;
  if (!files::create_private_folders(engine_home)) return fail(kSetupFailed);

  const platform::SpawnSpec spec{
      .program = *version_dir / install::kEngineer.adapter_program,
      .args = {},
      .cwd = {},
      .environment = engine_environment(environment_, *version_dir, engine_home,
                                        engine_config_text(job.model), job.mode),
      .in = platform::Stdio::Pipe,
      .out = platform::Stdio::Pipe,
      .err = platform::Stdio::Pipe,
      .own_group = true,
      // The agent runs the commands it decides on itself, out of the command policy's sight:
      // it and they run jailed in the project, with its own home and its programs besides.
      .jail = platform::ProjectJail{.project = state_.project_for(canonical),
                                    .working_folder = canonical,
                                    .writable = {engine_home},
                                    .readable = {*version_dir}},
  };
  auto child = platform::spawn(spec);
  if (!child) return fail(kCannotRun);

  auto process = std::make_shared<Process>(child->pid);
  auto input = std::make_shared<Input>();
  input->fd = std::move(child->in);
  std::uint64_t serial = 0;
  bool lost = false;
  {
    // Another start may have taken the id or the folder while this one was starting.
    std::lock_guard lock(mutex_);
    if (clash(job.engine_id, canonical)) {
      lost = true;
    } else {
      serial = next_serial_++;
      engines_.push_back(Engine{.id = job.engine_id,
                                .folder = canonical,
                                .serial = serial,
                                .process = process,
                                .input = input});
      state_.engines_busy.store(true);
      if (!awake_) awake_.emplace();
    }
  }
  if (lost) {
    platform::kill_group(process->pid);
    return fail(kFolderBusy);  // the pipes close and the process is reaped as they go
  }

  const bool started =
      start_reader([this, input] { write_input(input); }) &&
      start_reader([this, err = std::move(child->err)]() mutable { log_errors(std::move(err)); }) &&
      start_reader([this, id = job.engine_id, serial, out = std::move(child->out),
                      outbox = job.outbox]() mutable {
        relay_output(std::move(id), serial, std::move(out), std::move(outbox));
      });
  if (!started) {
    platform::kill_group(process->pid);
    remove(job.engine_id, serial);
    return fail(kCannotRun);
  }

  job.outbox.post(result_ok(job.request_id, {{"started", true}}));
}

void EngineSessions::relay_output(std::string engine_id, std::uint64_t serial,
                                  platform::UniqueFd out, Outbox outbox) {
  // The lines of one read leave together: one wake of the runner thread per read, not per line.
  std::vector<std::string> batch;
  // After each read the relay waits while the connection's outbox is full: the engine's writes
  // then block as they would on a slow terminal, and memory stays bounded however slow the
  // service reads.
  const auto flush = [&] {
    outbox.post_all(std::exchange(batch, {}));
    outbox.wait_for_room();
  };
  for_each_line(
      out.get(),
      [&](std::string_view line) {
        if (!text::is_valid_utf8(line)) return false;
        batch.push_back(engine_out_message(engine_id, line));
        return true;
      },
      flush);
  flush();
  out.reset();
  outbox.post(engine_exit_message(engine_id));
  // Only this engine: a stopped engine's id may already belong to a newer one.
  remove(engine_id, serial);
}

void EngineSessions::write_input(std::shared_ptr<Input> input) {
  std::unique_lock lock(input->mutex);
  for (;;) {
    input->changed.wait(lock, [&] { return input->closed || !input->lines.empty(); });
    if (input->closed) break;
    std::string bytes = std::move(input->lines.front());
    input->lines.pop_front();
    input->bytes -= bytes.size();
    lock.unlock();
    // Blocks while the engine does not read; a failed write (the engine has gone) ends the
    // writer and whatever is still queued is dropped, as a failed write always was.
    const bool written = platform::write_all(input->fd.get(), bytes);
    lock.lock();
    if (!written) break;
  }
  input->closed = true;
  input->lines.clear();
  input->bytes = 0;
  input->fd.reset();
}

void EngineSessions::log_errors(platform::UniqueFd err) {
  for_each_line(
      err.get(),
      [&](std::string_view line) {
        if (!text::is_valid_utf8(line)) return false;
        if (!text::trim(line).empty()) log_(line);
        return true;
      },
      [] {});
}

bool EngineSessions::write_engine_line(std::string_view engine_id, std::string_view line) {
  std::shared_ptr<Input> input;
  {
    std::lock_guard lock(mutex_);
    const auto it = std::ranges::find(engines_, engine_id, &Engine::id);
    if (it == engines_.end()) return true;
    input = it->input;
  }
  if (!input) return true;
  std::lock_guard lock(input->mutex);
  if (input->closed) return true;
  // A line longer than the whole queue is still taken when nothing waits before it, so no line
  // is refused for its length alone.
  if (!input->lines.empty() && input->bytes + line.size() + 1 > kInputQueueRoom) return false;
  std::string bytes;
  bytes.reserve(line.size() + 1);
  bytes.append(line);
  bytes.push_back('\n');
  input->bytes += bytes.size();
  input->lines.push_back(std::move(bytes));
  input->changed.notify_one();
  return true;
}

void EngineSessions::stop_engines(std::string_view engine_id) {
  struct Target {
    std::string id;
    std::uint64_t serial;
    std::shared_ptr<Process> process;
  };
  std::vector<Target> targets;
  {
    std::lock_guard lock(mutex_);
    for (const Engine& engine : engines_) {
      if (engine_id.empty() || engine.id == engine_id) {
        targets.push_back({engine.id, engine.serial, engine.process});
      }
    }
  }
  for (const Target& target : targets) {
    platform::kill_group(target.process->pid);
    remove(target.id, target.serial);
  }
}

void EngineSessions::remove_engine(std::string_view engine_id) { remove(engine_id, std::nullopt); }

void EngineSessions::remove(std::string_view engine_id, std::optional<std::uint64_t> serial) {
  std::shared_ptr<Process> process;
  std::shared_ptr<Input> input;
  {
    std::lock_guard lock(mutex_);
    const auto it = std::ranges::find_if(engines_, [&](const Engine& engine) {
      return engine.id == engine_id && (!serial || engine.serial == *serial);
    });
    if (it != engines_.end()) {
      process = std::move(it->process);
      input = std::move(it->input);
      engines_.erase(it);
    }
    state_.engines_busy.store(!engines_.empty());
    if (engines_.empty()) {
      awake_.reset();
    } else if (!awake_) {
      awake_.emplace();
    }
  }
  if (process) {
    platform::kill_process(process->pid);  // an engine that has already ended is no error
  }
  if (input) {
    // The writer ends and closes the pipe: at once when idle, else when its write fails on the
    // killed engine.
    std::lock_guard lock(input->mutex);
    input->closed = true;
    input->changed.notify_all();
  }
  // Dropping the last references reaps the process.
}

std::vector<std::string> EngineSessions::engine_ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  ids.reserve(engines_.size());
  for (const Engine& engine : engines_) ids.push_back(engine.id);
  return ids;
}

}  // namespace tovisk::runner::engine
