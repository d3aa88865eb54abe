// engine_bench: how many engine_out lines per second travel from an agent's output to the
// stand-in service over the real runner channel.
//
//   engine_bench [--lines N] [--rounds R] [--out FILE]
//
// One engine (tovisk-fake-agent standing in for the adapter) is started over the channel. Each
// round the service asks it, through engine_in, to print N lines of 80 bytes as fast as it can;
// the shell relays each line (8 KiB reads, line split, UTF-8 check, one JSON text per line, the
// outgoing queue, one WebSocket text frame per message). The rate is taken on the stand-in's side
// from the receipt time of the first line to that of the last, both on the monotonic clock, so the
// time the command takes to reach the agent is left out.
//
// Two ways of receiving are run: "count" (the stand-in only counts frames) and "record" (the
// stand-in records every frame as an event, as the tests use it); "count" isolates the shell's
// side. A third way, "relay", leaves the channel out: the engine's messages go to an in-process
// queue that a consumer thread drains, which gives the relay's own capacity (reading, splitting,
// checking, building the JSON texts, queueing). The shell's CPU time per line (getrusage of this process: the relay thread and the runner
// thread) is reported beside each rate.
#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runner/engine/engine_sessions.h"
#include "runner_stand_in.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using namespace tovisk::runner;
using namespace tovisk::runner::testing;

struct Options {
  long lines = 200'000;
  int rounds = 5;
  std::string out;
};

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Round {
  double lines_per_second = 0;
  double shell_cpu_us_per_line = 0;
};

class Bench {
 public:
  Bench() : runner_(service_, {.real_time = true, .connect = {}, .operations = operations()}) {
    sessions_ = std::make_unique<engine::EngineSessions>(
        runner_.state(), [this](const EngineStartJob&) -> std::expected<fs::path, std::string> {
          return version_dir_;
        });
    version_dir_ = runner_.app_dir() / "engine" / "bench";
    fs::create_directories(version_dir_);
    fs::copy_file(fs::path(TOVISK_BUILD_DIR) / "tovisk-fake-agent", version_dir_ / "codex-acp");
    fs::create_directories(runner_.app_dir() / "project");
  }

  bool connect() {
    const auto since = service_.last_seq();
    if (!runner_enroll(runner_.link(), service_.issue_token()).has_value()) return false;
    if (service_.wait("open", since).is_null()) return false;
    const auto started_since = service_.last_seq();
    service_.send(json{{"op", "engine_start"},
                       {"requestId", "start"},
                       {"args", {{"engineId", "bench"}, {"cwd", (runner_.app_dir() / "project").string()}}}}
                      .dump());
    const json reply = service_.wait("message", started_since);
    return !reply.is_null() && reply["text"].get<std::string>().find("\"started\":true") != std::string::npos;
  }

  // One flood of `lines` lines; the stand-in counts (or records) them.
  Round run(long lines, bool counting) {
    service_.post("/__runner/count", {{"on", counting}});
    const auto since = service_.last_seq();
    const double cpu_before = cpu_seconds();
    service_.send(R"({"op":"engine_in","args":{"engineId":"bench","line":"flood )" +
                  std::to_string(lines) + R"("}})");
    std::int64_t first_ns = 0;
    std::int64_t last_ns = 0;
    if (counting) {
      for (;;) {
        const json counted = service_.get("/__runner/state").at("counting");
        if (counted.at("counted").get<long>() >= lines) {
          first_ns = counted.at("first_ns").get<std::int64_t>();
          last_ns = counted.at("last_ns").get<std::int64_t>();
          break;
        }
        std::this_thread::sleep_for(5ms);
      }
    } else {
      first_ns = service_.wait("message", since).at("steady_ns").get<std::int64_t>();
      const auto target = since + static_cast<std::uint64_t>(lines);
      while (service_.last_seq() < target) std::this_thread::sleep_for(5ms);
      const json last = service_.events(target - 1);
      last_ns = last.at(0).at("steady_ns").get<std::int64_t>();
    }
    const double cpu = cpu_seconds() - cpu_before;
    const double seconds = static_cast<double>(last_ns - first_ns) / 1e9;
    return {.lines_per_second = static_cast<double>(lines - 1) / seconds,
            .shell_cpu_us_per_line = cpu * 1e6 / static_cast<double>(lines)};
  }

  // One flood into an in-process queue: the relay without the channel.
  Round run_relay_only(long lines) {
    std::mutex mutex;
    std::condition_variable posted;
    auto queue = std::make_shared<OutgoingQueue>([&posted] { posted.notify_one(); });
    RunnerState state;
    engine::EngineSessions local(state, [this](const EngineStartJob&) -> std::expected<fs::path, std::string> {
      return version_dir_;
    });
    const fs::path folder = runner_.app_dir() / "relay-project";
    fs::create_directories(folder);
    local.start_engine({.outbox = Outbox(queue), .app_dir = runner_.app_dir(), .token = {},
                        .engine_id = "relay", .cwd = folder.string(), .mode = "agent",
                        .model = {}, .request_id = "r"});
    (void)queue->take_all();
    const double cpu_before = cpu_seconds();
    local.write_engine_line("relay", "flood " + std::to_string(lines));
    long seen = 0;
    std::chrono::steady_clock::time_point first;
    std::unique_lock lock(mutex);
    while (seen < lines) {
      auto texts = queue->take_all();
      if (texts.empty()) {
        posted.wait_for(lock, 1ms);
        continue;
      }
      if (seen == 0) first = std::chrono::steady_clock::now();
      seen += static_cast<long>(texts.size());
    }
    const auto last = std::chrono::steady_clock::now();
    const double cpu = cpu_seconds() - cpu_before;
    const double seconds = std::chrono::duration<double>(last - first).count();
    return {.lines_per_second = static_cast<double>(lines - 1) / seconds,
            .shell_cpu_us_per_line = cpu * 1e6 / static_cast<double>(lines)};
  }

 private:
  RunnerOperations operations() {
    RunnerOperations ops;
    ops.start_engine = [this](EngineStartJob job) { sessions_->start_engine(std::move(job)); };
    ops.write_engine_line = [this](std::string_view id, std::string_view line) {
      return sessions_->write_engine_line(id, line);
    };
    ops.stop_engines = [this](std::string_view id) { sessions_->stop_engines(id); };
    return ops;
  }

  StandIn service_;
  std::unique_ptr<engine::EngineSessions> sessions_;
  fs::path version_dir_;
  LiveRunner runner_;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--lines") options.lines = std::stol(argv[i + 1]);
    else if (name == "--rounds") options.rounds = std::stoi(argv[i + 1]);
    else if (name == "--out") options.out = argv[i + 1];
  }
  Bench bench;
  if (!bench.connect()) {
    std::cerr << "engine_bench: the engine did not start over the channel\n";
    return 1;
  }
  bench.run(10'000, true);  // warm-up
  json results = {{"lines", options.lines}, {"rounds", options.rounds}, {"line_bytes", 80}};
  for (const std::string mode : {"count", "record", "relay"}) {
    std::vector<double> rates;
    std::vector<double> cpu;
    for (int round = 0; round < options.rounds; ++round) {
      const Round r = mode == "relay" ? bench.run_relay_only(options.lines)
                                      : bench.run(options.lines, mode == "count");
      rates.push_back(r.lines_per_second);
      cpu.push_back(r.shell_cpu_us_per_line);
    }
    results[mode] = {{"lines_per_second", rates},
                     {"median_lines_per_second", median(rates)},
                     {"shell_cpu_us_per_line", cpu},
                     {"median_shell_cpu_us_per_line", median(cpu)}};
    std::printf("%-6s median %9.0f lines/s (rounds:", mode.c_str(), median(rates));
    for (double rate : rates) std::printf(" %.0f", rate);
    std::printf("); shell CPU %.2f us/line\n", median(cpu));
  }
  std::printf("target 200000 lines/s: %s\n",
              results["count"]["median_lines_per_second"].get<double>() >= 200'000 ? "met" : "missed");
  if (!options.out.empty()) std::ofstream(options.out) << results.dump(2) << "\n";
  return 0;
}
