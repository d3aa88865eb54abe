// The client of the gateway benchmark: plain blocking sockets on 127.0.0.1, one request per
// connection ("Connection: close"), every answer read to the end of the connection and checked
// (status 200 and, when asked, the body size). It measures either the latency of many small
// requests in a row or the throughput of one large answer.
//
//   gateway_bench_client latency COUNT WARMUP PORT/TARGET... [options]
//     Sends WARMUP uncounted and then COUNT measured requests to each endpoint, one request at a
//     time, taking the endpoints in turn (A B A B ...) so that they all see the same conditions on
//     a busy machine. Prints one line per endpoint, in the order given:
//     "endpoint=I n=.. min_us=.. p50_us=.. p90_us=.. p99_us=.. max_us=.. mean_us=..". A request's
//     latency runs from creating its socket to the end of the answer (the server closing the
//     connection).
//
//   gateway_bench_client stream PORT/TARGET [options]
//     One request; the body is counted and thrown away as it arrives. Prints "bytes=..
//     seconds=.. mib_s=.." and, with --rss-pid, the resident memory of that process: before the
//     request, the highest and lowest of the samples taken during the transfer, after it, and the
//     kernel's own peak (VmHWM, reset just before the request when the kernel allows it).
//
// PORT/TARGET is e.g. "8080/_api/me". Options: --header 'Name: value' (repeatable, sent to every
// endpoint), --expect-bytes N (body size every answer must have), --rss-pid PID, --rss-every-ms N
// (sampling period, default 5), --cpu-pid PID (adds "cpu_ms=..": the processor time that process
// used during the measured requests; repeatable, the Nth --cpu-pid goes with the Nth endpoint, and
// a single one goes with every endpoint), --timeout-s N (socket time limit, default 30).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Endpoint {
  std::uint16_t port = 0;
  std::string request;  // the whole request text
};

struct Options {
  std::string mode;
  long count = 0;
  long warmup = 0;
  std::vector<std::string> addresses;  // PORT/TARGET
  std::vector<std::string> headers;
  std::optional<std::uint64_t> expect_bytes;
  long rss_pid = 0;
  long rss_every_ms = 5;
  std::vector<long> cpu_pids;
  long timeout_s = 30;
};

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "gateway bench client: %s\n", text.c_str());
  std::exit(1);
}

long to_number(const std::string& text, const char* what) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || value < 0) {
    fail(std::string("bad ") + what + ": " + text);
  }
  return value;
}

Options parse_options(int argc, char** argv) {
  Options options;
  int i = 1;
  auto next = [&](const char* what) -> std::string {
    if (i >= argc) fail(std::string("missing ") + what);
    return argv[i++];
  };
  options.mode = next("mode");
  if (options.mode == "latency") {
    options.count = to_number(next("count"), "count");
    options.warmup = to_number(next("warmup"), "warmup");
    if (options.count == 0) fail("count must be positive");
  } else if (options.mode != "stream") {
    fail("mode is latency or stream");
  }
  while (i < argc) {
    const std::string word = argv[i++];
    if (word == "--header") {
      options.headers.push_back(next("header"));
    } else if (word == "--expect-bytes") {
      options.expect_bytes = static_cast<std::uint64_t>(to_number(next("size"), "size"));
    } else if (word == "--rss-pid") {
      options.rss_pid = to_number(next("pid"), "pid");
    } else if (word == "--rss-every-ms") {
      options.rss_every_ms = std::max(1L, to_number(next("period"), "period"));
    } else if (word == "--cpu-pid") {
      options.cpu_pids.push_back(to_number(next("pid"), "pid"));
    } else if (word == "--timeout-s") {
      options.timeout_s = std::max(1L, to_number(next("seconds"), "seconds"));
    } else if (word.starts_with("--")) {
      fail("unknown option " + word);
    } else {
      options.addresses.push_back(word);
    }
  }
  if (options.addresses.empty()) fail("no endpoint");
  if (options.mode == "stream" && options.addresses.size() != 1) fail("stream takes one endpoint");
  return options;
}

Endpoint make_endpoint(const std::string& address, const Options& options) {
  const std::size_t slash = address.find('/');
  if (slash == std::string::npos || slash == 0) fail("endpoint is PORT/TARGET: " + address);
  Endpoint endpoint;
  endpoint.port = static_cast<std::uint16_t>(to_number(address.substr(0, slash), "port"));
  endpoint.request = "GET " + address.substr(slash) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                     std::to_string(endpoint.port) + "\r\nConnection: close\r\n";
  for (const std::string& header : options.headers) {
    endpoint.request += header;
    endpoint.request += "\r\n";
  }
  endpoint.request += "\r\n";
  return endpoint;
}

// One exchange on a fresh connection; returns the body size. Only the answer head is kept.
std::uint64_t exchange(const Endpoint& endpoint, const Options& options,
                       std::vector<char>& buffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail(std::string("socket: ") + std::strerror(errno));
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  timeval limit{};
  limit.tv_sec = options.timeout_s;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(endpoint.port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    fail(std::string("connect: ") + std::strerror(errno));
  }
  const std::string& request = endpoint.request;
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(std::string("send: ") + std::strerror(errno));
    }
    sent += static_cast<std::size_t>(n);
  }

  std::string head;  // the bytes up to the blank line after the head
  bool in_head = true;
  std::uint64_t body_bytes = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(std::string("recv: ") + std::strerror(errno));
    }
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    if (!in_head) {
      body_bytes += got;
      continue;
    }
    head.append(buffer.data(), got);
    const std::size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (head.size() > 65536) fail("answer head too long");
      continue;
    }
    in_head = false;
    body_bytes = head.size() - (end + 4);
    head.resize(end);
  }
  ::close(fd);

  if (in_head) fail("connection closed before the end of the answer head");
  // "HTTP/1.1 200 OK"
  int status = 0;
  const std::size_t space = head.find(' ');
  if (space != std::string::npos && head.size() >= space + 4) {
    status = std::atoi(head.substr(space + 1, 3).c_str());
  }
  if (status != 200) {
    fail("answer status " + std::to_string(status) + ": " + head.substr(0, head.find('\r')));
  }
  if (options.expect_bytes && body_bytes != *options.expect_bytes) {
    fail("answer body of " + std::to_string(body_bytes) + " bytes, expected " +
         std::to_string(*options.expect_bytes));
  }
  return body_bytes;
}

// User and system time of a process so far, all its threads included, in milliseconds (the
// kernel counts in clock ticks); -1 when it cannot be read.
double cpu_ms(long pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(file, text);
  // The command name in parentheses may hold spaces; the fields after it are plain numbers.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int index = 3; fields >> field; ++index) {  // field 3 is the state
    if (index == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (index == 15) {
      stime = std::strtoull(field.c_str(), nullptr, 10);
      return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
  }
  return -1;
}

double percentile(const std::vector<double>& sorted, double q) {
  // Nearest rank: the smallest sample with at least q of all samples at or below it.
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

int run_latency(const Options& options) {
  std::vector<Endpoint> endpoints;
  for (const std::string& address : options.addresses) {
    endpoints.push_back(make_endpoint(address, options));
  }
  std::vector<char> buffer(65536);
  for (long i = 0; i < options.warmup; ++i) {
    for (const Endpoint& endpoint : endpoints) exchange(endpoint, options, buffer);
  }
  std::vector<std::vector<double>> micros(endpoints.size());
  for (auto& samples : micros) samples.reserve(static_cast<std::size_t>(options.count));
  // The processor time of the process that serves each endpoint (0: none named).
  std::vector<long> cpu_pid(endpoints.size(), 0);
  for (std::size_t e = 0; e < endpoints.size(); ++e) {
    if (options.cpu_pids.size() == 1) {
      cpu_pid[e] = options.cpu_pids.front();
    } else if (e < options.cpu_pids.size()) {
      cpu_pid[e] = options.cpu_pids[e];
    }
  }
  std::vector<double> cpu_before(endpoints.size(), -1);
  for (std::size_t e = 0; e < endpoints.size(); ++e) {
    if (cpu_pid[e] > 0) cpu_before[e] = cpu_ms(cpu_pid[e]);
  }
  for (long i = 0; i < options.count; ++i) {
    for (std::size_t e = 0; e < endpoints.size(); ++e) {
      const Clock::time_point start = Clock::now();
      exchange(endpoints[e], options, buffer);
      const Clock::time_point end = Clock::now();
      micros[e].push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
  }
  std::vector<double> cpu_after(endpoints.size(), -1);
  for (std::size_t e = 0; e < endpoints.size(); ++e) {
    if (cpu_pid[e] > 0) cpu_after[e] = cpu_ms(cpu_pid[e]);
  }
  for (std::size_t e = 0; e < endpoints.size(); ++e) {
    std::vector<double>& samples = micros[e];
    double sum = 0;
    for (const double m : samples) sum += m;
    std::ranges::sort(samples);
    std::printf(
        "endpoint=%zu n=%zu min_us=%.1f p50_us=%.1f p90_us=%.1f p99_us=%.1f max_us=%.1f "
        "mean_us=%.1f",
        e + 1, samples.size(), samples.front(), percentile(samples, 0.50),
        percentile(samples, 0.90), percentile(samples, 0.99), samples.back(),
        sum / static_cast<double>(samples.size()));
    if (cpu_pid[e] > 0) std::printf(" cpu_ms=%.0f", cpu_after[e] - cpu_before[e]);
    std::printf("\n");
  }
  return 0;
}

// A "VmRSS:" or "VmHWM:" figure of /proc/<pid>/status, in KiB; -1 when it cannot be read.
long status_kib(long pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) {
      return std::strtol(line.c_str() + key.size(), nullptr, 10);
    }
  }
  return -1;
}

// Resets the kernel's peak resident size of the process to its current size ("5" in clear_refs).
bool reset_peak(long pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

int run_stream(const Options& options) {
  const Endpoint endpoint = make_endpoint(options.addresses.front(), options);
  std::vector<char> buffer(256 * 1024);
  const long pid = options.rss_pid;

  long rss_before = -1;
  bool peak_reset = false;
  std::atomic<bool> done{false};
  long rss_high = -1;
  long rss_low = -1;
  long samples = 0;
  std::thread sampler;
  if (pid > 0) {
    rss_before = status_kib(pid, "VmRSS:");
    if (rss_before < 0) fail("cannot read the memory of process " + std::to_string(pid));
    peak_reset = reset_peak(pid);
    sampler = std::thread([&] {
      const auto period = std::chrono::milliseconds(options.rss_every_ms);
      while (!done.load(std::memory_order_relaxed)) {
        const long rss = status_kib(pid, "VmRSS:");
        if (rss >= 0) {
          rss_high = std::max(rss_high, rss);
          rss_low = rss_low < 0 ? rss : std::min(rss_low, rss);
          ++samples;
        }
        std::this_thread::sleep_for(period);
      }
    });
  }

  const long cpu_pid = options.cpu_pids.empty() ? 0 : options.cpu_pids.front();
  const double cpu_before = cpu_pid > 0 ? cpu_ms(cpu_pid) : -1;
  const Clock::time_point start = Clock::now();
  const std::uint64_t bytes = exchange(endpoint, options, buffer);
  const Clock::time_point end = Clock::now();
  const double cpu_after = cpu_pid > 0 ? cpu_ms(cpu_pid) : -1;

  const double seconds = std::chrono::duration<double>(end - start).count();
  std::printf("bytes=%llu seconds=%.3f mib_s=%.1f", static_cast<unsigned long long>(bytes),
              seconds, static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds);
  if (cpu_pid > 0) std::printf(" cpu_ms=%.0f", cpu_after - cpu_before);
  if (pid > 0) {
    done = true;
    sampler.join();
    const long rss_after = status_kib(pid, "VmRSS:");
    if (samples == 0) rss_high = rss_low = rss_after;  // over before the first sample
    const long hwm = peak_reset ? status_kib(pid, "VmHWM:") : -1;
    std::printf(
        " rss_before_kib=%ld rss_high_kib=%ld rss_low_kib=%ld rss_after_kib=%ld rss_samples=%ld "
        "hwm_kib=%ld",
        rss_before, rss_high, rss_low, rss_after, samples, hwm);
  }
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  return options.mode == "latency" ? run_latency(options) : run_stream(options);
}
