// Whether a process still runs, for tests that check a tree was killed. A killed child whose parent
// has gone may linger as a zombie until the system reaps it; a zombie no longer runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tovisk::testing {

inline bool process_runs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' &&
         text[close + 2] != 'X';
}

// Waits up to `limit` for the process to stop running; true when it did.
inline bool wait_process_gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (process_runs(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The whole of a /proc file, NUL bytes and all; empty when it cannot be read.
inline std::string proc_file(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<pid_t> all_pids() {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
      pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return pids;
}

// Running processes whose command line (arguments joined by spaces) holds `needle`. Jailed
// commands run in a process namespace of their own, so the pids they print are not this
// process's: a test finds them by what they run instead.
inline std::vector<pid_t> pids_running(std::string_view needle) {
  std::vector<pid_t> found;
  for (const pid_t pid : all_pids()) {
    std::string line = proc_file(pid, "cmdline");
    for (char& c : line) {
      if (c == '\0') c = ' ';
    }
    if (line.find(needle) != std::string::npos && process_runs(pid)) found.push_back(pid);
  }
  return found;
}

// The pid, as this process sees it, of the process that is `inner` in its own innermost process
// namespace and whose environment holds `needle` ("NAME=value"); -1 when there is none.
inline pid_t host_pid(pid_t inner, std::string_view needle) {
  for (const pid_t pid : all_pids()) {
    const std::string environment = proc_file(pid, "environ");
    if (environment.find(needle) == std::string::npos) continue;
    std::istringstream status(proc_file(pid, "status"));
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("NSpid:")) continue;
      const auto last = line.find_last_of(" \t");
      if (last != std::string::npos && std::stol(line.substr(last + 1)) == inner) return pid;
    }
  }
  return -1;
}

// Waits up to `limit` until no running process's command line holds `needle`; true when none does.
inline bool wait_none_running(std::string_view needle,
                              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pids_running(needle).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tovisk::testing
