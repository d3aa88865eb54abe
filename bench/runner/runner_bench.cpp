// runner_bench: the runner's reaction to a worker's post and its idle cost, against the local
// stand-in service over loopback.
//
//   runner_bench [--samples N] [--idle-seconds S] [--out FILE]
//
// Latency: a worker posts an engine_out message at a random moment while the connection idles;
// the time from just before the post to the stand-in's receipt is measured on the monotonic clock,
// which both processes share. The peer is the same runner whose connection ignores wake-ups, so a
// post waits for the next 100 ms receive tick, as a runner that only drains its queue between
// reads does.
//
// Idle cost: the process's CPU time while a connected runner idles (ticks every 100 ms, tooltip
// on each tick, a heartbeat every 15 s), as a percentage of one core.
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runner/client/messages.h"
#include "runner_stand_in.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using namespace tovisk::runner;
using namespace tovisk::runner::testing;

// Command-line settings. samples is the post count for the first latency run, idle_seconds of 0
// skips the idle measurement, and an empty out writes no report file.
struct Options {
  int samples = 1000;
  int idle_seconds = 60;
  std::string out;
};

// Steady-clock time since that clock's epoch, in nanoseconds. latency subtracts these stamps from
// the steady_ns values the service reports for each receipt.
std::int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// CPU time of the whole process, all its threads, from getrusage(RUSAGE_SELF): user plus system in
// seconds. For example, ru_utime {2, 500000} and ru_stime {0, 250000} give 2.75.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A connection that ignores wake-ups.
class TickOnly final : public tovisk::net::WebSocketConnection {
 public:
  // Takes ownership of the real connection; reads and sends go to it unchanged.
  explicit TickOnly(std::unique_ptr<tovisk::net::WebSocketConnection> inner)
      : inner_(std::move(inner)) {}
  tovisk::net::WsEvent read_until(Deadline deadline) override {
    return inner_->read_until(deadline);
  }
  bool send_text(std::string_view text) override { return inner_->send_text(text); }
  // Dropping the wake-up means a post is not noticed until the pending read_until returns at its
  // deadline.
  void wake() override {}

 private:
  std::unique_ptr<tovisk::net::WebSocketConnection> inner_;
};

// Opens an ordinary WebSocket connection and wraps it in TickOnly; a connect error is passed
// through as it is.
Connector tick_only_connector() {
  return [](const std::string& url, const tovisk::net::WsConnectOptions& options)
             -> std::expected<std::unique_ptr<tovisk::net::WebSocketConnection>,
                              tovisk::net::WsConnectError> {
    auto connection = tovisk::net::connect_websocket(url, options);
    if (!connection) return std::unexpected(connection.error());
    return std::make_unique<TickOnly>(std::move(*connection));
  };
}

// Sorts a copy and takes the value at rank p% of (n-1), rounded half up. For example, 200 values
// with p = 90 give 0.9*199+0.5 = 179.6, so index 179.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto rank =
      static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(rank, values.size() - 1)];
}

// A runner that is enrolled and connected with a worker running, the outbox that worker posts
// into, and the service's id for the connection.
struct Connected {
  std::unique_ptr<LiveRunner> runner;
  Outbox outbox;
  std::uint64_t connection = 0;
};

// since is read before enrolling, so wait("open", since) matches only this runner's open event.
// Each failed step throws runtime_error, which main catches.
Connected connect(const StandIn& service, LiveRunnerOptions options) {
  Connected c;
  c.runner = std::make_unique<LiveRunner>(service, std::move(options));
  auto since = service.last_seq();
  if (!runner_enroll(c.runner->link(), service.issue_token()))
    throw std::runtime_error("enroll failed");
  const json open = service.wait("open", since);
  if (open.is_null()) throw std::runtime_error("runner did not connect");
  c.connection = open.at("connection").get<std::uint64_t>();
  // A folder the runner may work in: engine_start refuses any other before a worker starts.
  const json start = {{"op", "engine_start"}, {"args", {{"cwd", c.runner->app_dir().string()}}}};
  // engine_start with the runner's own app_dir as cwd is what lets a worker start. next_outbox
  // then yields that worker's outbox, or nothing if none started.
  if (!service.send(start.dump()))
    throw std::runtime_error("cannot reach the runner");
  auto outbox = c.runner->next_outbox();
  if (!outbox) throw std::runtime_error("no worker started");
  c.outbox = *outbox;
  return c;
}

json latency(const StandIn& service, const std::string& name, LiveRunnerOptions options,
             int samples) {
  Connected c = connect(service, std::move(options));
  // A fixed seed, so every run uses the same sequence of gaps.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> gap_us(5'000, 25'000);  // idle between posts, off the tick
  // Read before the first post, so the receive loop below ignores messages from earlier runs.
  const auto since = service.last_seq();
  std::vector<std::int64_t> posted(static_cast<std::size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(gap_us(random)));
    // The stamp is taken just before post, so the measured time includes the posting itself.
    posted[static_cast<std::size_t>(i)] = monotonic_ns();
    c.outbox.post(engine_out_message("bench", std::to_string(i)));
  }
  // Everything arrives in order: wait for the last one, then read them all.
  std::map<int, std::int64_t> received;
  // Each wait resumes after the last seq seen, on this connection only, with up to 30 s per
  // message. Messages other than engine_out, such as heartbeats, are skipped. The line field
  // carries the index i that was posted and keys the receipt time.
  for (auto seq = since; static_cast<int>(received.size()) < samples;) {
    const json event = service.wait("message", seq, c.connection, 30s);
    if (event.is_null()) throw std::runtime_error("a posted message never arrived");
    seq = event.at("seq").get<std::uint64_t>();
    const auto text = json::parse(event.at("text").get<std::string>());
    if (text.value("type", "") != "engine_out") continue;
    received[std::stoi(text.at("line").get<std::string>())] =
        event.at("steady_ns").get<std::int64_t>();
  }
  std::vector<double> ms;
  for (int i = 0; i < samples; ++i) {
    // Nanoseconds divided by 1e6 give milliseconds. received.at throws if an index below samples
    // never arrived.
    ms.push_back(static_cast<double>(received.at(i) - posted[static_cast<std::size_t>(i)]) / 1e6);
  }
  const json result = {{"program", name},
                       {"samples", samples},
                       {"p50_ms", percentile(ms, 50)},
                       {"p90_ms", percentile(ms, 90)},
                       {"p99_ms", percentile(ms, 99)},
                       {"max_ms", *std::max_element(ms.begin(), ms.end())}};
  std::printf("%-26s p50 %8.3f ms   p90 %8.3f ms   p99 %8.3f ms   max %8.3f ms   (%d posts)\n",
              name.c_str(), result["p50_ms"].get<double>(), result["p90_ms"].get<double>(),
              result["p99_ms"].get<double>(), result["max_ms"].get<double>(), samples);
  std::fflush(stdout);
  return result;
}

json idle_cost(const StandIn& service, const std::string& name, LiveRunnerOptions options,
               int seconds) {
  Connected c = connect(service, std::move(options));
  std::this_thread::sleep_for(1s);  // let the connection settle
  // Taken after the settling pause, so only events inside the measured window are counted.
  const auto since = service.last_seq();
  // The tooltip list grows by one per tick, so the difference in its size counts the ticks in the
  // window.
  const auto ticks_before = c.runner->tooltips().size();
  const double cpu_before = cpu_seconds();
  const auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // getrusage covers the whole process, so every thread in it adds to this figure, not only the
  // runner's.
  const double cpu = cpu_seconds() - cpu_before;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  const auto ticks = c.runner->tooltips().size() - ticks_before;
  int heartbeats = 0;
  for (const auto& event : service.events(since)) {
    // Counts heartbeat messages on any connection in the window; only the text is compared.
    if (event.at("kind") == "message" && event.at("text") == std::string(kHeartbeatText))
      ++heartbeats;
  }
  // For example, 0.06 s of CPU over 60 s of wall time gives 0.1 % of a core.
  const double percent = cpu / wall * 100.0;
  std::printf("%-26s CPU %.3f s over %.1f s = %.3f %% of a core   (%zu ticks, %d heartbeats)\n",
              name.c_str(), cpu, wall, percent, ticks, heartbeats);
  std::fflush(stdout);
  return {{"program", name}, {"cpu_s", cpu},
          {"wall_s", wall},  {"percent_of_core", percent},
          {"ticks", ticks},  {"heartbeats", heartbeats}};
}

// Succeeds only when the whole text is a non-negative int: trailing characters, overflow or a
// minus sign fail.
bool parse_int(const char* text, int& out) {
  const std::string_view view(text);
  const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), out);
  return ec == std::errc{} && end == view.data() + view.size() && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    // --samples must be positive, while --idle-seconds may be 0. Any bad, valueless or unknown
    // argument prints the usage line and returns 2.
    if (arg == "--samples" && has_value && parse_int(argv[i + 1], options.samples) &&
        options.samples > 0) {
      ++i;
    } else if (arg == "--idle-seconds" && has_value &&
               parse_int(argv[i + 1], options.idle_seconds)) {
      ++i;
    } else if (arg == "--out" && has_value) {
      options.out = argv[++i];
    } else {
      std::cerr << "usage: runner_bench [--samples N] [--idle-seconds S] [--out FILE]\n";
      return 2;
    }
  }

  try {
    StandIn service;
    json report = {{"latency", json::array()}, {"idle", json::array()}};
    std::printf("post -> stand-in receipt while idle\n");
    // Two latency runs on one service: the normal runner first, then the tick-only peer with a
    // fifth of the samples and at least one, so 1000 gives 200.
    report["latency"].push_back(latency(service, "runner (wakes on post)",
                                        {.real_time = true, .connect = {}}, options.samples));
    report["latency"].push_back(latency(service, "peer: tick only",
                                        {.real_time = true, .connect = tick_only_connector()},
                                        std::max(1, options.samples / 5)));
    // Peer p50 over runner p50. For example, 50 ms against 0.5 ms prints 100.0.
    const double ratio =
        report["latency"][1]["p50_ms"].get<double>() / report["latency"][0]["p50_ms"].get<double>();
    std::printf("p50 ratio peer / runner: %.1f\n", ratio);
    report["latency_p50_ratio"] = ratio;
    if (options.idle_seconds > 0) {
      std::printf("\nconnected and idle for %d s\n", options.idle_seconds);
      report["idle"].push_back(idle_cost(service, "runner (wakes on post)",
                                         {.real_time = true, .connect = {}}, options.idle_seconds));
    }
    if (!options.out.empty()) {
      // The report is written, indented by 2, only when --out was given.
      std::ofstream(options.out) << report.dump(2) << "\n";
    }
  } catch (const std::exception& e) {
    // A failure anywhere in connect, latency or idle_cost ends the run here with status 1.
    std::cerr << "runner_bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
