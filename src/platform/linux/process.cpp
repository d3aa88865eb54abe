#include "platform/process.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/linux/jail.h"
#include "util/log.h"

extern char** environ;

namespace tovisk::platform {
namespace {

// Writing to a pipe whose reader has gone must fail, not end the shell.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// The owned pieces of a posix_spawn call, released however the call ends.
struct SpawnParts {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  bool actions_ready = false;
  bool attributes_ready = false;
  ~SpawnParts() {
    if (actions_ready) {
      posix_spawn_file_actions_destroy(&actions);
    }
    if (attributes_ready) {
      posix_spawnattr_destroy(&attributes);
    }
  }
};

// One standard stream of the child: the child's end is dup'ed onto `target` in the child, the
// parent keeps the other end of a pipe.
struct StreamEnds {
  UniqueFd child;
  UniqueFd parent;
};

std::expected<StreamEnds, int> make_stream(Stdio mode, bool child_reads) {
  StreamEnds ends;
  if (mode == Stdio::Null) {
    const int fd = ::open("/dev/null", (child_reads ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    if (fd < 0) {
      return std::unexpected(errno);
    }
    ends.child.reset(fd);
    return ends;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return std::unexpected(errno);
  }
  // fds[0] reads, fds[1] writes.
  ends.child.reset(child_reads ? fds[0] : fds[1]);
  ends.parent.reset(child_reads ? fds[1] : fds[0]);
  return ends;
}

// Landlock. Headers older than the kernel lack the later rights; their bits are fixed by the
// kernel's ABI.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif

int landlock_abi() {
  static const int abi = [] {
    const long version =
        ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return version < 0 ? 0 : static_cast<int>(version);
  }();
  return abi;
}

// Every right that changes the file system, as far as this kernel's Landlock knows them. Reading,
// listing and running are not handled, so they stay allowed everywhere.
std::uint64_t write_rights(int abi) {
  std::uint64_t rights = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                         LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                         LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                         LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                         LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
  return rights;
}

// Adds a rule that lets the ruleset's `handled` rights apply beneath the open file or folder.
std::expected<void, int> allow_beneath(int ruleset, int fd, std::uint64_t handled) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(errno);
  // A file takes only the rights that apply to files.
  const std::uint64_t file_rights =
      handled & (LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_TRUNCATE);
  landlock_path_beneath_attr rule{};
  rule.allowed_access = S_ISDIR(info.st_mode) ? handled : file_rights;
  rule.parent_fd = fd;
  if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0U) != 0) {
    return std::unexpected(errno);
  }
  return {};
}

// Confines the calling thread, and every process it starts from now on, to changing files beneath
// the open project folder and `writable`. Landlock is a property of a thread's credentials and is
// inherited by the children it spawns, so a thread of its own does this for one spawn and then
// ends; the rest of the shell is never confined. errno on failure.
std::expected<void, int> confine_this_thread(int project_fd,
                                             const std::vector<std::filesystem::path>& writable) {
  const int abi = landlock_abi();
  const std::uint64_t handled = write_rights(abi);
  landlock_ruleset_attr attributes{};
  attributes.handled_access_fs = handled;
  const int ruleset = static_cast<int>(
      ::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0U));
  if (ruleset < 0) return std::unexpected(errno);
  UniqueFd owned(ruleset);
  if (auto added = allow_beneath(ruleset, project_fd, handled); !added) return added;
  for (const auto& path : writable) {
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) continue;  // a cache folder that does not exist yet, say
    UniqueFd beneath(fd);
    if (auto added = allow_beneath(ruleset, fd, handled); !added) return added;
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return std::unexpected(errno);
  if (::syscall(SYS_landlock_restrict_self, ruleset, 0U) != 0) return std::unexpected(errno);
  return {};
}

// Landlock's scopes (kernel ABI 6): a process of the domain may neither signal a process outside
// it nor connect to an abstract socket made outside it (a session bus or display listening on
// one, say). The headers this builds against may predate them; the values are the kernel's ABI.
constexpr int kScopesAbi = 6;
constexpr std::uint64_t kScopeAbstractUnixSocket = 1ULL << 0;
constexpr std::uint64_t kScopeSignal = 1ULL << 1;
struct ScopedRulesetAttributes {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};

// Scopes the calling thread as above; nothing is done on a kernel without scopes.
void scope_this_thread() {
  if (landlock_abi() < kScopesAbi) {
    log_line("sandbox", "this kernel has no Landlock scopes: abstract sockets stay reachable from jailed commands");
    return;
  }
  ScopedRulesetAttributes attributes{0, 0, kScopeAbstractUnixSocket | kScopeSignal};
  const int ruleset = static_cast<int>(
      ::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0U));
  if (ruleset < 0) {
    log_line("sandbox", "scopes refused: errno " + std::to_string(errno));
    return;
  }
  UniqueFd owned(ruleset);
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::syscall(SYS_landlock_restrict_self, ruleset, 0U) != 0) {
    log_line("sandbox", "scopes refused: errno " + std::to_string(errno));
  }
}

// What a spawn needs beyond its spec: a working folder given as an open folder, and one more
// descriptor handed to the child as descriptor 3.
struct SpawnExtras {
  int cwd_fd = -1;
  int pass_as_3 = -1;
};

std::expected<ChildProcess, int> spawn_here(const SpawnSpec& spec, SpawnExtras extras = {});

// The children started and not yet reaped, by pid, with whether each leads a group of its own.
// The program's end kills them all.
struct LiveChildren {
  std::mutex mutex;
  std::unordered_map<pid_t, bool> leaders;
  bool ending = false;
};

LiveChildren& live_children() {
  static LiveChildren* const children = new LiveChildren;  // used until the very end
  return *children;
}

// Jailed children are started from one thread that lives as long as the program: the jail dies
// with the thread that started it (the kernel's parent-death signal follows the starting thread,
// not the process), and this thread carries the Landlock scopes every jailed child inherits.
class Launcher {
 public:
  static Launcher& instance() {
    static Launcher* const launcher = new Launcher;  // its thread runs until the program ends
    return *launcher;
  }

  std::expected<ChildProcess, int> run(std::function<std::expected<ChildProcess, int>()> job) {
    std::packaged_task<std::expected<ChildProcess, int>()> task(std::move(job));
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      if (!running_) return std::unexpected(EAGAIN);
      jobs_.push_back(std::move(task));
    }
    wake_.notify_one();
    return result.get();
  }

 private:
  Launcher() {
    try {
      std::thread([this] { loop(); }).detach();
      running_ = true;
    } catch (const std::system_error&) {
      running_ = false;
    }
  }

  void loop() {
    scope_this_thread();
    for (;;) {
      std::packaged_task<std::expected<ChildProcess, int>()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<std::expected<ChildProcess, int>()>> jobs_;
  bool running_ = false;
};

// Whether the jail program can make its namespaces here: run once, with a trivial command.
bool namespaces_work(const std::filesystem::path& program) {
  SpawnSpec probe{.program = program,
                  .args = {"--die-with-parent", "--unshare-pid", "--cap-drop", "ALL", "--ro-bind",
                           "/", "/", "--dev", "/dev", "--proc", "/proc", "--", "/bin/true"},
                  .environment = EnvironmentList{}};
  auto child = spawn_here(probe);
  if (!child) return false;
  const auto code = wait_for_exit(child->pid);
  return code && *code == 0;
}

EnvironmentList own_environment() {
  EnvironmentList environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    environment.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return environment;
}

// Whether the program could be started: inside the jail a failed start is only the jail
// program's exit status, so it is checked here, on the same files the jail shows.
int startable(const std::filesystem::path& program, const EnvironmentList& environment) {
  const auto executable = [](const std::filesystem::path& file) {
    std::error_code ec;
    return std::filesystem::is_regular_file(file, ec) && ::access(file.c_str(), X_OK) == 0;
  };
  if (program.native().find('/') != std::string::npos) return executable(program) ? 0 : ENOENT;
  for (const auto& [name, value] : environment) {
    if (name != "PATH") continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const std::string_view folder = rest.substr(0, colon);
      if (!folder.empty() && executable(std::filesystem::path(folder) / program)) return 0;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return ENOENT;
}

std::expected<ChildProcess, int> spawn_in_namespaces(const SpawnSpec& spec, const UniqueFd& project) {
  const auto program = jail::program();
  if (!program) return std::unexpected(ENOENT);
  constexpr int kProjectFd = 3;
  const EnvironmentList environment = spec.environment ? *spec.environment : own_environment();
  if (const int error = startable(spec.program, environment); error != 0) {
    return std::unexpected(error);
  }
  SpawnSpec jailed = spec;
  jailed.program = *program;
  jailed.args = jail::arguments(*spec.jail, environment, kProjectFd);
  jailed.args.push_back(spec.program.string());
  jailed.args.insert(jailed.args.end(), spec.args.begin(), spec.args.end());
  jailed.cwd.clear();
  jailed.jail.reset();
  const int project_fd = project.get();
  return Launcher::instance().run(
      [jailed = std::move(jailed), project_fd] { return spawn_here(jailed, {.pass_as_3 = project_fd}); });
}

std::expected<ChildProcess, int> spawn_writes_only(const SpawnSpec& spec, const UniqueFd& project,
                                                   const UniqueFd& working) {
  std::expected<ChildProcess, int> result = std::unexpected(0);
  try {
    std::thread confined([&] {
      if (auto confined_ok = confine_this_thread(project.get(), jail::write_places(*spec.jail));
          !confined_ok) {
        result = std::unexpected(confined_ok.error());
        return;
      }
      result = spawn_here(spec, {.cwd_fd = working.get()});
    });
    confined.join();
  } catch (const std::system_error&) {
    return std::unexpected(EAGAIN);
  }
  return result;
}

}  // namespace

JailKind jail_kind() {
  static const JailKind kind = [] {
    if (const auto program = jail::program(); program && namespaces_work(*program)) {
      return JailKind::Namespaces;
    }
    if (landlock_abi() > 0) {
      log_line("sandbox", "no namespaces for a jail (unprivileged namespaces are off, or bubblewrap "
                          "is missing): commands run with the write sandbox only");
      return JailKind::WritesOnly;
    }
    log_line("sandbox", "no namespaces for a jail and no Landlock: commands run unconfined");
    return JailKind::None;
  }();
  return kind;
}

std::expected<ChildProcess, int> spawn(const SpawnSpec& spec) {
  if (!spec.jail) return spawn_here(spec);
  // The project folder is resolved once, here, and the open folder is what the child gets.
  auto project = jail::open_folder(spec.jail->project);
  if (!project) return std::unexpected(project.error());
  auto working = spec.jail->working_folder.empty()
                     ? jail::open_within(*project, spec.jail->project, spec.jail->project)
                     : jail::open_within(*project, spec.jail->project, spec.jail->working_folder);
  if (!working) return std::unexpected(working.error());
  switch (jail_kind()) {
    case JailKind::Namespaces:
      return spawn_in_namespaces(spec, *project);
    case JailKind::WritesOnly:
      return spawn_writes_only(spec, *project, *working);
    case JailKind::None:
      break;
  }
  return spawn_here(spec, {.cwd_fd = working->get()});
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = fd;
}

namespace {

std::expected<ChildProcess, int> spawn_here(const SpawnSpec& spec, SpawnExtras extras) {
  ignore_sigpipe_once();

  auto in = make_stream(spec.in, true);
  if (!in) return std::unexpected(in.error());
  auto out = make_stream(spec.out, false);
  if (!out) return std::unexpected(out.error());
  auto err = make_stream(spec.err, false);
  if (!err) return std::unexpected(err.error());

  SpawnParts parts;
  if (int rc = posix_spawn_file_actions_init(&parts.actions); rc != 0) return std::unexpected(rc);
  parts.actions_ready = true;
  if (int rc = posix_spawnattr_init(&parts.attributes); rc != 0) return std::unexpected(rc);
  parts.attributes_ready = true;

  // dup2 clears close-on-exec on the targets; every other descriptor is closed.
  int rc = posix_spawn_file_actions_adddup2(&parts.actions, in->child.get(), STDIN_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&parts.actions, out->child.get(), STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&parts.actions, err->child.get(), STDERR_FILENO);
  if (rc == 0 && extras.pass_as_3 >= 0) {
    rc = posix_spawn_file_actions_adddup2(&parts.actions, extras.pass_as_3, 3);
  }
  if (rc == 0) {
    rc = posix_spawn_file_actions_addclosefrom_np(&parts.actions, extras.pass_as_3 >= 0 ? 4 : 3);
  }
  if (rc == 0 && extras.cwd_fd >= 0) {
    rc = posix_spawn_file_actions_addfchdir_np(&parts.actions, extras.cwd_fd);
  } else if (rc == 0 && !spec.cwd.empty()) {
    rc = posix_spawn_file_actions_addchdir_np(&parts.actions, spec.cwd.c_str());
  }
  if (rc != 0) return std::unexpected(rc);

  // The child starts with default signal handling and nothing blocked, whatever the shell set up
  // for itself (ignored signals would otherwise survive the exec).
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (spec.own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&parts.attributes, 0);
  }
  posix_spawnattr_setsigdefault(&parts.attributes, &all);
  posix_spawnattr_setsigmask(&parts.attributes, &none);
  posix_spawnattr_setflags(&parts.attributes, flags);

  const std::string program = spec.program.string();
  std::vector<std::string> argv_text;
  argv_text.reserve(spec.args.size() + 1);
  argv_text.push_back(program);
  argv_text.insert(argv_text.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  std::vector<char*> envp;
  char** env = environ;
  if (spec.environment) {
    for (const auto& [name, value] : *spec.environment) env_text.push_back(name + "=" + value);
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  const bool search = program.find('/') == std::string::npos;
  {
    // Registered before anyone can wait for it, and never once the program is ending.
    LiveChildren& children = live_children();
    std::lock_guard lock(children.mutex);
    if (children.ending) return std::unexpected(ECANCELED);
    rc = search ? posix_spawnp(&pid, program.c_str(), &parts.actions, &parts.attributes, argv.data(), env)
                : posix_spawn(&pid, program.c_str(), &parts.actions, &parts.attributes, argv.data(), env);
    if (rc != 0) {
      return std::unexpected(rc);
    }
    children.leaders[pid] = spec.own_group;
  }
  ChildProcess child;
  child.pid = pid;
  child.in = std::move(in->parent);
  child.out = std::move(out->parent);
  child.err = std::move(err->parent);
  return child;
}

}  // namespace

std::expected<int, int> wait_for_exit(pid_t pid) {
  // The child leaves the list of live children after it has ended but before it is reaped, so
  // its pid cannot be reused by another process while the list still names it.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) {
      return std::unexpected(errno);
    }
  }
  {
    LiveChildren& children = live_children();
    std::lock_guard lock(children.mutex);
    children.leaders.erase(pid);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return std::unexpected(errno);
    }
  }
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    return 128 + WTERMSIG(status);
  }
  return status;
}

void kill_group(pid_t pid) {
  if (pid > 0) {
    ::kill(-pid, SIGKILL);
  }
}

void kill_process(pid_t pid) {
  if (pid > 0) {
    ::kill(pid, SIGKILL);
  }
}

void end_every_child() {
  LiveChildren& children = live_children();
  std::lock_guard lock(children.mutex);
  children.ending = true;
  for (const auto& [pid, leader] : children.leaders) {
    ::kill(leader ? -pid : pid, SIGKILL);
  }
}

void reap_in_background(pid_t pid) {
  try {
    std::thread([pid] { (void)wait_for_exit(pid); }).detach();
  } catch (const std::system_error&) {
    // Out of threads: the child stays a zombie until the shell ends.
  }
}

bool read_to_end(int fd, std::string& into) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return true;
    } else if (errno != EINTR) {
      return false;
    }
  }
}

bool write_all(int fd, std::string_view bytes) {
  ignore_sigpipe_once();
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

}  // namespace tovisk::platform
