// Child processes: started with an explicit program, arguments, working folder and environment,
// with each standard stream piped or connected to nothing, in a process group of their own so the
// whole tree can be killed at once.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovisk::platform {

// An owned file descriptor, closed when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset(std::exchange(other.fd_, -1));
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

enum class Stdio { Null, Pipe };

using EnvironmentList = std::vector<std::pair<std::string, std::string>>;

// Where a command run for a project may reach. The command and everything it starts see the
// system read-only, a home folder of their own that holds only the project and the package
// managers' download caches, a private /tmp and no session bus, display or runtime folder; they
// run in a process namespace of their own (so ending the command ends every process it started,
// and no signal of theirs reaches the shell) and in a session of their own. The network stays:
// previews are reached on loopback and installs download.
struct ProjectJail {
  // The project folder: writable, and the working folder. It is opened once, through no link at
  // all, and that open folder is what the command gets, so a link swapped in afterwards changes
  // nothing.
  std::filesystem::path project{};
  // Where in the project the command starts (the project itself when empty); a link on the way
  // is refused like one to the project.
  std::filesystem::path working_folder{};
  // More folders the command may change (an engine's own home, a folder the shell reads back).
  std::vector<std::filesystem::path> writable{};
  // Folders the command must see that the jail would hide (an engine's programs), read-only.
  std::vector<std::filesystem::path> readable{};
};

// (The explicit {} initializers let callers use designated initializers without warnings.)
struct SpawnSpec {
  // An absolute path, or a bare name looked up in this process's PATH.
  std::filesystem::path program{};
  std::vector<std::string> args{};  // after the program name
  // The working folder; this process's own when empty.
  std::filesystem::path cwd{};
  // Exactly these variables, in this order; this process's own environment when empty.
  std::optional<EnvironmentList> environment{};
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Null;
  Stdio err = Stdio::Null;
  // Leader of a new process group (its id is the child's pid), so kill_group reaches every
  // descendant that stays in it.
  bool own_group = true;
  // When given, the child runs in the jail of a local build (see ProjectJail) in the project
  // folder; `cwd` is then not used.
  std::optional<ProjectJail> jail{};
};

// How a jailed child is held on this computer: in namespaces of its own (the full jail), by the
// write sandbox alone (the kernel offers no unprivileged namespaces or the jail program is
// missing: the child may change only the project, the temporary folders and the caches), or not
// at all (neither is available). Decided once, at the first call.
enum class JailKind { Namespaces, WritesOnly, None };
JailKind jail_kind();

// The package managers' download caches a command may keep using across runs: those beneath the
// home folder that exist, plus $XDG_CACHE_HOME. A folder on the PATH, or one that holds a folder
// on the PATH, is never among them, or a build could plant a program the user runs later.
std::vector<std::filesystem::path> download_caches();

// A started child. The pipe ends are this process's: write to `in`, read from `out` and `err`.
struct ChildProcess {
  pid_t pid = -1;
  UniqueFd in;
  UniqueFd out;
  UniqueFd err;
};

// Starts the child. Fails (with errno) when the program cannot be executed, the working folder
// cannot be entered, or pipes cannot be made; no process is left behind then. No descriptor of
// this process other than the three streams reaches the child.
std::expected<ChildProcess, int> spawn(const SpawnSpec& spec);

// Waits for the child to end and reaps it. Its exit code, or 128 + the signal number when a
// signal ended it (as a POSIX shell reports it); errno on failure.
std::expected<int, int> wait_for_exit(pid_t pid);

// SIGKILL to every process in the group led by `pid` (for a jailed child: every process it
// started); best effort, an ended group is no error.
void kill_group(pid_t pid);
// SIGKILL to the process alone; best effort.
void kill_process(pid_t pid);
// SIGKILL to every child started by spawn that has not been reaped yet, with everything each of
// them started; for the end of the program.
void end_every_child();
// Reaps the child on a detached thread once it ends, so it never lingers as a zombie.
void reap_in_background(pid_t pid);

// Reads to the end of the descriptor, retrying interrupted reads. False on a read error.
bool read_to_end(int fd, std::string& into);
// Writes all bytes, retrying interrupted and partial writes. False on any failure (a closed
// reader included: SIGPIPE is ignored process-wide by the first spawn).
bool write_all(int fd, std::string_view bytes);

}  // namespace tovisk::platform
