// Many slow readers of one large file at once, and what they cost the server in resident memory.
//
//   origin_slow_readers PORT TARGET [options]
//
// Opens COUNT connections to 127.0.0.1:PORT, each with a small receive buffer, and sends one
// "GET TARGET" with "Connection: close" on each. Then, for SECONDS, every EVERY_MS milliseconds it
// reads at most READ_BYTES from each connection; every third reader takes nothing at all during
// the first half of the time, as a stalled page would. Meanwhile the resident memory (VmRSS) of
// the processes named with --pid is sampled every 10 ms and summed. When the time is up every
// connection is closed.
//
// Prints one line: "readers=.. answered=.. bytes=.. rss_before_kib=.. rss_peak_kib=..
// rss_growth_kib=.. samples=..", where answered counts the connections whose answer began with
// "HTTP/1.1 200" and the growth is the highest sample minus the sum before the first connection.
//
// Options: --count N (default 300), --seconds N (default 4), --every-ms N (default 100),
// --read-bytes N (default 4096), --pid PID (repeatable), --rcvbuf N (receive buffer asked for
// each connection, default 16384).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "origin slow readers: %s\n", text.c_str());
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

long rss_kib(long pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) {
      return std::strtol(line.c_str() + 6, nullptr, 10);
    }
  }
  return -1;
}

long rss_sum_kib(const std::vector<long>& pids) {
  long sum = 0;
  for (const long pid : pids) {
    const long rss = rss_kib(pid);
    if (rss < 0) return -1;
    sum += rss;
  }
  return sum;
}

struct Reader {
  int fd = -1;
  std::string head;  // the first bytes of the answer, enough to see the status line
  std::uint64_t bytes = 0;
  bool ended = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fail(
        "usage: origin_slow_readers PORT TARGET [--count N] [--seconds N] [--every-ms N] "
        "[--read-bytes N] [--pid PID]... [--rcvbuf N]");
  }
  const auto port = static_cast<std::uint16_t>(to_number(argv[1], "port"));
  const std::string target = argv[2];
  long count = 300;
  long seconds = 4;
  long every_ms = 100;
  long read_bytes = 4096;
  long rcvbuf = 16384;
  std::vector<long> pids;
  for (int i = 3; i < argc; ++i) {
    const std::string word = argv[i];
    if (i + 1 >= argc) fail("missing value after " + word);
    const long value = to_number(argv[++i], word.c_str());
    if (word == "--count")
      count = std::max(1L, value);
    else if (word == "--seconds")
      seconds = value;
    else if (word == "--every-ms")
      every_ms = std::max(1L, value);
    else if (word == "--read-bytes")
      read_bytes = std::max(1L, value);
    else if (word == "--pid")
      pids.push_back(value);
    else if (word == "--rcvbuf")
      rcvbuf = value;
    else
      fail("unknown option " + word);
  }

  const long rss_before = pids.empty() ? -1 : rss_sum_kib(pids);
  if (!pids.empty() && rss_before < 0) fail("cannot read the memory of the processes named");
  std::atomic<bool> done{false};
  std::atomic<long> rss_peak{rss_before};
  std::atomic<long> samples{0};
  std::thread sampler([&] {
    while (!done.load(std::memory_order_relaxed)) {
      const long rss = pids.empty() ? -1 : rss_sum_kib(pids);
      if (rss >= 0) {
        rss_peak.store(std::max(rss_peak.load(), rss));
        samples.fetch_add(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });

  const std::string request = "GET " + target +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  std::vector<Reader> readers(static_cast<std::size_t>(count));
  for (Reader& reader : readers) {
    reader.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (reader.fd < 0) fail(std::string("socket: ") + std::strerror(errno));
    // A small receive buffer keeps the kernel from taking much of the answer off the server.
    if (rcvbuf > 0) {
      const int size = static_cast<int>(rcvbuf);
      ::setsockopt(reader.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(reader.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      fail(std::string("connect: ") + std::strerror(errno));
    }
    if (::send(reader.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      fail(std::string("send: ") + std::strerror(errno));
    }
    ::fcntl(reader.fd, F_SETFL, ::fcntl(reader.fd, F_GETFL) | O_NONBLOCK);
  }

  std::vector<char> buffer(static_cast<std::size_t>(read_bytes));
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::seconds(seconds);
  const Clock::time_point half = start + std::chrono::seconds(seconds) / 2;
  for (Clock::time_point tick = start; tick < end; tick += std::chrono::milliseconds(every_ms)) {
    std::this_thread::sleep_until(tick);
    const bool first_half = Clock::now() < half;
    for (std::size_t i = 0; i < readers.size(); ++i) {
      Reader& reader = readers[i];
      if (reader.ended || (first_half && i % 3 == 0)) continue;
      const ssize_t n = ::recv(reader.fd, buffer.data(), buffer.size(), 0);
      if (n > 0) {
        if (reader.head.size() < 16) {
          reader.head.append(buffer.data(), std::min<std::size_t>(static_cast<std::size_t>(n), 16));
        }
        reader.bytes += static_cast<std::uint64_t>(n);
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        reader.ended = true;
      }
    }
  }
  done = true;
  sampler.join();

  long answered = 0;
  std::uint64_t bytes = 0;
  for (Reader& reader : readers) {
    if (reader.head.starts_with("HTTP/1.1 200")) ++answered;
    bytes += reader.bytes;
    ::close(reader.fd);
  }
  std::printf(
      "readers=%zu answered=%ld bytes=%llu rss_before_kib=%ld rss_peak_kib=%ld "
      "rss_growth_kib=%ld samples=%ld\n",
      readers.size(), answered, static_cast<unsigned long long>(bytes), rss_before, rss_peak.load(),
      rss_peak.load() - rss_before, samples.load());
  return 0;
}
