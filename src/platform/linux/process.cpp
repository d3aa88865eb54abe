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

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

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

// Confines the calling thread, and every process it starts from now on, to changing files beneath
// `writable`. Landlock is a property of a thread's credentials and is inherited by the children
// it spawns, so a thread of its own does this for one spawn and then ends; the rest of the shell
// is never confined. errno on failure.
std::expected<void, int> confine_this_thread(const std::vector<std::filesystem::path>& writable) {
  const int abi = landlock_abi();
  const std::uint64_t handled = write_rights(abi);
  landlock_ruleset_attr attributes{};
  attributes.handled_access_fs = handled;
  const int ruleset = static_cast<int>(
      ::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0U));
  if (ruleset < 0) return std::unexpected(errno);
  UniqueFd owned(ruleset);
  for (const auto& path : writable) {
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) continue;  // a cache folder that does not exist yet, say
    UniqueFd beneath(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) continue;
    // A file takes only the rights that apply to files.
    const std::uint64_t file_rights =
        handled & (LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_TRUNCATE);
    landlock_path_beneath_attr rule{};
    rule.allowed_access = S_ISDIR(info.st_mode) ? handled : file_rights;
    rule.parent_fd = fd;
    if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0U) != 0) {
      return std::unexpected(errno);
    }
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return std::unexpected(errno);
  if (::syscall(SYS_landlock_restrict_self, ruleset, 0U) != 0) return std::unexpected(errno);
  return {};
}

std::expected<ChildProcess, int> spawn_here(const SpawnSpec& spec);

}  // namespace

bool can_confine_writes() { return landlock_abi() > 0; }

std::expected<ChildProcess, int> spawn(const SpawnSpec& spec) {
  if (!spec.writable) return spawn_here(spec);
  if (!can_confine_writes()) {
    static std::once_flag once;
    std::call_once(once, [] {
      log_line("sandbox", "this kernel has no Landlock: commands run without a write sandbox");
    });
    return spawn_here(spec);
  }
  std::expected<ChildProcess, int> result = std::unexpected(0);
  std::thread confined([&] {
    if (auto confined_ok = confine_this_thread(*spec.writable); !confined_ok) {
      result = std::unexpected(confined_ok.error());
      return;
    }
    result = spawn_here(spec);
  });
  confined.join();
  return result;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = fd;
}

namespace {

std::expected<ChildProcess, int> spawn_here(const SpawnSpec& spec) {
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
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&parts.actions, 3);
  if (rc == 0 && !spec.cwd.empty()) {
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
  rc = search ? posix_spawnp(&pid, program.c_str(), &parts.actions, &parts.attributes, argv.data(), env)
              : posix_spawn(&pid, program.c_str(), &parts.actions, &parts.attributes, argv.data(), env);
  if (rc != 0) {
    return std::unexpected(rc);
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
