// A stand-in for the engineer's agent adapter in tests and benchmarks. It reads one command per
// line from standard input and answers on standard output (or error):
//
//   (empty line)   prints "empty"
//   echo TEXT      prints TEXT
//   out HEX        writes the bytes HEX spells to standard output, as they are
//   err HEX        the same on standard error
//   env            prints "env:NAME=VALUE" for each variable, in order, then "env-end"
//   pwd            prints the working folder
//   write PATH     creates PATH (or empties it); prints "wrote PATH" or "refused PATH"
//   pid            prints "pid N"
//   sleeper        starts a child that sleeps in the same process group; prints "sleeper N"
//   holder         starts a child in a session of its own that keeps the output open after the
//                  agent's group is killed; prints "holder N"
//   flood N        prints N lines of 80 bytes each
//   stall          prints "stalled" and never reads its input again (it stays alive)
//   exit N         ends with exit code N
//
// At start it writes its process id to "$CODEX_HOME/pid", so a test can find a process whose
// start it never saw answered. It ends at the end of its input.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

extern char** environ;

namespace {

void write_bytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) std::exit(3);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void say(std::string_view text) { write_bytes(STDOUT_FILENO, std::string(text) + "\n"); }

std::string from_hex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

void record_pid() {
  const char* home = std::getenv("CODEX_HOME");
  if (home == nullptr) return;
  const std::string path = std::string(home) + "/pid";
  const std::string partial = path + ".part";
  if (FILE* f = std::fopen(partial.c_str(), "w")) {
    std::fprintf(f, "%d", static_cast<int>(::getpid()));
    std::fclose(f);
    std::rename(partial.c_str(), path.c_str());
  }
}

// Lines of 80 bytes before their line feed, written in large blocks.
void flood(long count) {
  constexpr long kPerBlock = 800;
  const std::string line = std::string(80, 'x') + "\n";
  std::string block;
  for (long i = 0; i < kPerBlock; ++i) block += line;
  for (; count >= kPerBlock; count -= kPerBlock) write_bytes(STDOUT_FILENO, block);
  write_bytes(STDOUT_FILENO, std::string_view(block).substr(0, static_cast<std::size_t>(count) * line.size()));
}

}  // namespace

int main() {
  record_pid();
  std::string line;
  while (std::getline(std::cin, line)) {
    const std::string_view command(line);
    const auto space = command.find(' ');
    const std::string_view verb = command.substr(0, space);
    const std::string_view rest =
        space == std::string_view::npos ? std::string_view() : command.substr(space + 1);
    if (command.empty()) {
      say("empty");
    } else if (verb == "echo") {
      say(rest);
    } else if (verb == "out") {
      write_bytes(STDOUT_FILENO, from_hex(rest));
    } else if (verb == "err") {
      write_bytes(STDERR_FILENO, from_hex(rest));
    } else if (verb == "env") {
      for (char** entry = environ; *entry != nullptr; ++entry) say(std::string("env:") + *entry);
      say("env-end");
    } else if (verb == "write") {
      const std::string path(rest);
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      say((fd >= 0 ? "wrote " : "refused ") + path);
      if (fd >= 0) ::close(fd);
    } else if (verb == "pwd") {
      char buffer[4096];
      say(::getcwd(buffer, sizeof buffer) != nullptr ? buffer : "?");
    } else if (verb == "pid") {
      say("pid " + std::to_string(::getpid()));
    } else if (verb == "sleeper") {
      const pid_t child = ::fork();
      if (child == 0) {
        for (;;) ::pause();
      }
      say("sleeper " + std::to_string(child));
    } else if (verb == "holder") {
      const pid_t child = ::fork();
      if (child == 0) {
        ::setsid();
        for (;;) ::pause();
      }
      say("holder " + std::to_string(child));
    } else if (verb == "flood") {
      flood(std::stol(std::string(rest)));
    } else if (verb == "stall") {
      say("stalled");
      for (;;) ::pause();
    } else if (verb == "exit") {
      std::exit(std::atoi(std::string(rest).c_str()));
    } else {
      say("unknown " + std::string(verb));
    }
  }
  return 0;
}
