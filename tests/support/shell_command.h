// A shell command line run for a test's own set-up (git repositories, files), not for what is
// under test.
#pragma once

#include <cstdio>
#include <string>

namespace tovisk::testing {

// Its standard output, trimmed of the final line breaks; empty when it could not be started.
inline std::string sh(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "re");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace tovisk::testing
