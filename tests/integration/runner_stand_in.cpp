#include "runner_stand_in.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "net/http_client.h"
#include "origin/service.h"

// Passed to execve so the service inherits the test's environment.
extern char** environ;

namespace tovisk::runner::testing {
namespace {

// Counts the names that do not start with '.', which leaves out "." and "..". Gives 0 when the
// directory cannot be opened.
std::size_t entries_of(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (const dirent* entry = ::readdir(d)) {
      if (entry->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

}  // namespace

StandIn::StandIn() {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const std::string bin = TOVISK_DEVSERVICE_BIN;
  char* argv[] = {const_cast<char*>(bin.c_str()), const_cast<char*>("--port"),
                  const_cast<char*>("0"), nullptr};
  // The service shares the test's stderr. Should the test die before it stops the service (a
  // crash, a timeout), the service must not live on holding that stream open: the test runner
  // would wait for it to close and report a hang in place of the crash.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would ever come, so the child
    // gives up at once.
    if (::getppid() != parent) ::_exit(127);
    // dup2 gives stdout a copy without O_CLOEXEC, so only this end of the pipe survives execve.
    if (::dup2(out[1], STDOUT_FILENO) < 0) ::_exit(127);
    ::execve(bin.c_str(), argv, environ);
    ::_exit(127);
  }
  ::close(out[1]);
  if (pid_ < 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start the stand-in service");
  }
  // Reads up to the first newline. Because the parent closed its write end, a child that exits
  // without printing gives end of file here, not a hang.
  std::string line;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  const std::string prefix = "listening ";
  if (!line.starts_with(prefix)) throw std::runtime_error("stand-in service did not start");
  base_url_ = line.substr(prefix.size());
  port_ = static_cast<std::uint16_t>(std::stoi(base_url_.substr(base_url_.rfind(':') + 1)));
}

StandIn::~StandIn() {
  // Waiting after SIGTERM reaps the child, so no zombie outlives the object.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::pair<int, nlohmann::json> StandIn::post(std::string_view path,
                                             const nlohmann::json& body) const {
  net::HttpRequest request;
  request.method = "POST";
  request.url = base_url_ + std::string(path);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body.dump();
  request.limits.overall = std::chrono::seconds(30);
  const auto response = net::http_fetch(request);
  // Status 0 means no response arrived at all.
  if (!response) return {0, nullptr};
  return {response->head.status, nlohmann::json::parse(response->body, nullptr, false)};
}

nlohmann::json StandIn::get(std::string_view target) const {
  net::HttpRequest request;
  request.url = base_url_ + std::string(target);
  // Two minutes leaves room for wait's long poll, whose own timeout the service is given (20
  // seconds by default).
  request.limits.overall = std::chrono::minutes(2);
  const auto response = net::http_fetch(request);
  if (!response || response->head.status != 200) return nullptr;
  return nlohmann::json::parse(response->body, nullptr, false);
}

std::string StandIn::issue_token(const std::optional<std::string>& wanted) const {
  nlohmann::json body = nlohmann::json::object();
  if (wanted) body["token"] = *wanted;
  // at() throws when the answer carries no token.
  return post("/__runner/token", body).second.at("token").get<std::string>();
}

nlohmann::json StandIn::wait(std::string_view kind, std::uint64_t since,
                             std::optional<std::uint64_t> connection,
                             std::chrono::milliseconds limit) const {
  // E.g. kind "open", since 5 and the default limit give
  // "/__runner/wait?kind=open&since=5&timeout_ms=20000".
  std::string target = "/__runner/wait?kind=" + std::string(kind) +
                       "&since=" + std::to_string(since) +
                       "&timeout_ms=" + std::to_string(limit.count());
  if (connection) target += "&connection=" + std::to_string(*connection);
  nlohmann::json found = get(target);
  if (found.is_null()) {
    // What did come, so a failure says more than "nothing".
    std::fprintf(stderr, "stand-in: no %.*s event after %llu; events since: %s\n",
                 static_cast<int>(kind.size()), kind.data(),
                 static_cast<unsigned long long>(since), events(since).dump().c_str());
  }
  return found;
}

nlohmann::json StandIn::events(std::uint64_t since) const {
  return get("/__runner/events?since=" + std::to_string(since));
}

std::uint64_t StandIn::last_seq() const {
  return get("/__runner/state").at("last_seq").get<std::uint64_t>();
}

bool StandIn::send(const std::string& text) const {
  return post("/__runner/send", {{"text", text}}).first == 200;
}

LiveRunner::LiveRunner(const StandIn& service, LiveRunnerOptions options)
    : api_base_(service.api_base()) {
  RunnerFacilities f;
  f.app_data_dir = [this] { return std::optional<std::filesystem::path>(app_.path()); };
  f.api_base = [this] {
    // Read under the mutex because set_api_base may change it from the test thread while the
    // runner thread reads it.
    std::lock_guard lock(mutex_);
    return api_base_;
  };
  f.channel_url = [](std::string_view base, std::string_view token) {
    return origin::runner_channel_url(base, token);
  };
  f.set_tooltip = [this](std::string_view text) {
    {
      std::lock_guard lock(mutex_);
      tooltips_.emplace_back(text);
    }
    // Notifies after the lock is released, so woken waiters can take it at once.
    changed_.notify_all();
  };
  if (options.operations) {
    f.operations = std::move(*options.operations);
  } else {
    f.operations.start_engine = [this](EngineStartJob job) {
      {
        std::lock_guard lock(mutex_);
        // Queued for next_outbox, first in first out.
        outboxes_.push_back(job.outbox);
      }
      changed_.notify_all();
    };
  }
  // The runner's time and waits come from the test's stepped clock and gated sleeper.
  if (!options.real_time) {
    f.clock = &clock;
    f.sleep = [this](std::chrono::milliseconds d) { sleeper.sleep(d); };
  }
  auto picked = std::make_shared<PickedFolders>(std::filesystem::path());
  for (const auto& folder : options.picked_folders) picked->remember(folder);
  f.picked_folders = std::move(picked);
  f.connect = std::move(options.connect);
  f.log = [this](std::string_view text) { journal.add("log:" + std::string(text)); };
  // Each runner thread is a jthread held until the LiveRunner is destroyed.
  f.start_runner_thread = [this](std::function<void(std::stop_token)> body) {
    threads_.emplace_back(std::move(body));
  };
  link_ = std::make_unique<RunnerLink>(std::move(f));
}

LiveRunner::~LiveRunner() {
  // Opening the sleeper first wakes a runner thread blocked in a sleep; otherwise the join below
  // could wait on it.
  sleeper.open();
  threads_.clear();  // requests stop and joins
}

void LiveRunner::set_api_base(std::string base) {
  std::lock_guard lock(mutex_);
  api_base_ = std::move(base);
}

std::optional<Outbox> LiveRunner::next_outbox(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, limit, [&] { return !outboxes_.empty(); })) return std::nullopt;
  Outbox outbox = outboxes_.front();
  outboxes_.erase(outboxes_.begin());
  return outbox;
}

std::vector<std::string> LiveRunner::tooltips() const {
  std::lock_guard lock(mutex_);
  return tooltips_;
}

bool LiveRunner::wait_tooltips(std::size_t seen, std::size_t count,
                               std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // E.g. seen 3 and count 2 wait until at least five tooltips exist.
  return changed_.wait_for(lock, limit, [&] { return tooltips_.size() >= seen + count; });
}

// /proc/self/task holds one entry per thread of this process.
std::size_t thread_count() { return entries_of("/proc/self/task"); }

std::size_t open_descriptor_count() {
  // The directory stream itself holds one descriptor while it is read.
  return entries_of("/proc/self/fd") - 1;
}

}  // namespace tovisk::runner::testing
