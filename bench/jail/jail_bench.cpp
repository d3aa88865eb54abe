// jail_bench: the start-up cost of a jailed command.
//
//   jail_bench [--rounds N] [--out FILE]
//
// Each round starts `/bin/sh -c true` the way the build command runner does (an emptied
// environment, output piped, a group of its own) and waits for it to end: once bare, once in the
// jail of a local build (a project folder of its own). The figure is the time from before the
// start to the end of the wait, on the monotonic clock; the medians and 90th percentiles go into
// a table row of `make bench`.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/process.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace platform = tovisk::platform;

double start_and_wait(const std::filesystem::path& project, bool jailed) {
  platform::SpawnSpec spec{.program = "/bin/sh",
                           .args = {"-c", "true"},
                           .cwd = project,
                           .environment = platform::EnvironmentList{{"PATH", "/usr/bin:/bin"}},
                           .out = platform::Stdio::Pipe,
                           .err = platform::Stdio::Pipe};
  if (jailed) spec.jail = platform::ProjectJail{.project = project};
  const auto started = Clock::now();
  auto child = platform::spawn(spec);
  if (!child) {
    std::fprintf(stderr, "jail_bench: cannot start a command (errno %d)\n", child.error());
    std::exit(1);
  }
  std::string out;
  (void)platform::read_to_end(child->out.get(), out);
  (void)platform::wait_for_exit(child->pid);
  return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

double percentile(std::vector<double> values, double p) {
  std::ranges::sort(values);
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[at];
}

double rounded(double ms) { return static_cast<double>(static_cast<long>(ms * 100 + 0.5)) / 100; }

}  // namespace

int main(int argc, char** argv) {
  int rounds = 200;
  std::string out_file;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (name == "--out") out_file = argv[i + 1];
  }
  char pattern[] = "/tmp/jail-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path project(pattern);

  const char* kinds[] = {"namespaces", "write sandbox only", "none"};
  const auto kind = platform::jail_kind();
  std::printf("jail: %s\n", kinds[static_cast<int>(kind)]);
  // The first jailed start decides what this computer offers; it is not a round.
  (void)start_and_wait(project, true);
  std::vector<double> bare;
  std::vector<double> jailed;
  for (int i = 0; i < rounds; ++i) {
    bare.push_back(start_and_wait(project, false));
    jailed.push_back(start_and_wait(project, true));
  }
  std::filesystem::remove_all(project);

  const double bare_p50 = percentile(bare, 0.5);
  const double jailed_p50 = percentile(jailed, 0.5);
  std::printf("%-28s %10s %10s\n", "start and end of `sh -c true`", "p50 ms", "p90 ms");
  std::printf("%-28s %10.2f %10.2f\n", "bare", bare_p50, percentile(bare, 0.9));
  std::printf("%-28s %10.2f %10.2f\n", "jailed", jailed_p50, percentile(jailed, 0.9));
  if (!out_file.empty()) {
    using nlohmann::json;
    const json doc = {
        {"bench", "jail"},
        {"rounds", rounds},
        {"rows",
         json::array({json{{"figure", "jailed command, start to end, p50"},
                           {"unit", "ms"},
                           {"ours", rounded(jailed_p50)},
                           {"peer", "same command bare"},
                           {"peer_value", rounded(bare_p50)},
                           {"ratio", rounded(jailed_p50 / bare_p50)}},
                      json{{"figure", "jailed command, start to end, p90"},
                           {"unit", "ms"},
                           {"ours", rounded(percentile(jailed, 0.9))},
                           {"peer", "same command bare"},
                           {"peer_value", rounded(percentile(bare, 0.9))}}})}};
    std::ofstream(out_file) << doc.dump(2) << "\n";
  }
  return 0;
}
