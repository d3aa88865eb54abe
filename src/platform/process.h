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
  // When given, the child and everything it starts may change files only beneath these folders
  // (and these files), whatever its command line says: the kernel's Landlock sandbox, with no
  // way to gain privileges (set-user-id programs such as sudo lose their power). Reading and
  // running programs stay open. Paths that do not exist are passed over. On a kernel without
  // Landlock the child runs unconfined, and that is logged once.
  std::optional<std::vector<std::filesystem::path>> writable{};
};

// Whether this kernel confines spawned children as `writable` asks.
bool can_confine_writes();

// The places a command run for a project may change: the project folder, `more` (an engine's
// own home, say), the temporary folders, the package managers' download caches, and the device
// files every program writes to (/dev/null, terminals, shared memory).
std::vector<std::filesystem::path> project_write_places(
    const std::filesystem::path& project, const std::vector<std::filesystem::path>& more = {});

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

// SIGKILL to every process in the group led by `pid`; best effort, an ended group is no error.
void kill_group(pid_t pid);
// SIGKILL to the process alone; best effort.
void kill_process(pid_t pid);
// Reaps the child on a detached thread once it ends, so it never lingers as a zombie.
void reap_in_background(pid_t pid);

// Reads to the end of the descriptor, retrying interrupted reads. False on a read error.
bool read_to_end(int fd, std::string& into);
// Writes all bytes, retrying interrupted and partial writes. False on any failure (a closed
// reader included: SIGPIPE is ignored process-wide by the first spawn).
bool write_all(int fd, std::string_view bytes);

}  // namespace tovisk::platform
