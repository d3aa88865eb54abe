// The page's pattern of API calls, as a browser would make them: a burst of parallel small
// calls, then one large download, then a few calls one after another. It keeps its connections
// between calls and patterns, as a page does, and speaks HTTP/2 where the server offers it
// (several calls share one connection then); over HTTP/1.1 each call in flight has a connection
// of its own, with no limit per host.
//
//   pattern_client BASE_URL [options]
//     --patterns N      patterns in a row, on the same connections (default 10)
//     --parallel N      calls in the burst (default 20)
//     --sequential N    calls after the download (default 5)
//     --small PATH      the API call (default /me); --large PATH the download (default /large)
//     --small-bytes N / --large-bytes N   body size each answer must have
//     --header 'Name: value'   sent with every call (repeatable)
//     --cainfo FILE     trusted authority for https
//
// Prints one line per pattern: "pattern=I burst_ms=.. download_ms=.. sequential_ms=..
// total_ms=.. connects=.. http2=0|1", where connects counts the connections the pattern opened.
// Exits 1 when any call fails or answers other than 200 with the expected size.
#include <curl/curl.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string base;
  int patterns = 10;
  int parallel = 20;
  int sequential = 5;
  std::string small = "/me";
  std::string large = "/large";
  long long small_bytes = -1;
  long long large_bytes = -1;
  std::vector<std::string> headers;
  std::string cainfo;
};

struct Call {
  CURL* easy = nullptr;
  long long bytes = 0;
  long long expected = -1;
};

std::size_t count_body(char*, std::size_t size, std::size_t count, void* data) {
  static_cast<Call*>(data)->bytes += static_cast<long long>(size * count);
  return size * count;
}

struct Totals {
  long connects = 0;
  bool http2 = false;
  bool failed = false;
};

Call* add_call(CURLM* multi, const Options& options, curl_slist* headers, const std::string& path,
            long long expected) {
  auto* call = new Call;
  call->expected = expected;
  call->easy = curl_easy_init();
  const std::string url = options.base + path;
  curl_easy_setopt(call->easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(call->easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(call->easy, CURLOPT_WRITEFUNCTION, &count_body);
  curl_easy_setopt(call->easy, CURLOPT_WRITEDATA, call);
  curl_easy_setopt(call->easy, CURLOPT_PRIVATE, call);
  curl_easy_setopt(call->easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  // Over https the calls of a burst wait for the first connection to learn whether it carries
  // HTTP/2, as a browser does; plain http has no such question (curl would wait in vain for an
  // HTTP/1.1 connection that closes after each answer and run the calls one after another).
  if (url.starts_with("https:")) curl_easy_setopt(call->easy, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(call->easy, CURLOPT_PROXY, "");
  curl_easy_setopt(call->easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(call->easy, CURLOPT_TIMEOUT, 60L);
  if (!options.cainfo.empty()) curl_easy_setopt(call->easy, CURLOPT_CAINFO, options.cainfo.c_str());
  curl_multi_add_handle(multi, call->easy);
  return call;
}

// Runs the multi handle until every call added to it is done.
void finish(CURLM* multi, Totals& totals) {
  int running = 1;
  while (running > 0) {
    curl_multi_perform(multi, &running);
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      Call* call = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &call);
      long status = 0;
      long connects = 0;
      long version = 0;
      curl_easy_getinfo(call->easy, CURLINFO_RESPONSE_CODE, &status);
      curl_easy_getinfo(call->easy, CURLINFO_NUM_CONNECTS, &connects);
      curl_easy_getinfo(call->easy, CURLINFO_HTTP_VERSION, &version);
      totals.connects += connects;
      if (version == CURL_HTTP_VERSION_2_0) totals.http2 = true;
      if (message->data.result != CURLE_OK || status != 200 ||
          (call->expected >= 0 && call->bytes != call->expected)) {
        std::fprintf(stderr, "pattern_client: call failed: %s, status %ld, %lld bytes\n",
                     curl_easy_strerror(message->data.result), status, call->bytes);
        totals.failed = true;
      }
      curl_multi_remove_handle(multi, call->easy);
      curl_easy_cleanup(call->easy);
      delete call;
    }
  }
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s BASE_URL [options]\n", argv[0]);
    return 2;
  }
  Options options;
  options.base = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--patterns") options.patterns = std::atoi(value);
    else if (name == "--parallel") options.parallel = std::atoi(value);
    else if (name == "--sequential") options.sequential = std::atoi(value);
    else if (name == "--small") options.small = value;
    else if (name == "--large") options.large = value;
    else if (name == "--small-bytes") options.small_bytes = std::atoll(value);
    else if (name == "--large-bytes") options.large_bytes = std::atoll(value);
    else if (name == "--header") options.headers.emplace_back(value);
    else if (name == "--cainfo") options.cainfo = value;
    else {
      std::fprintf(stderr, "pattern_client: unknown option %s\n", name.c_str());
      return 2;
    }
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  curl_slist* headers = nullptr;
  for (const std::string& header : options.headers) headers = curl_slist_append(headers, header.c_str());
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  // Every connection of a burst stays open for the next one, as a browser keeps its connections
  // (curl would otherwise keep only four per call in flight and close the rest).
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 64L);

  bool failed = false;
  for (int pattern = 1; pattern <= options.patterns; ++pattern) {
    Totals totals;
    const Clock::time_point began = Clock::now();
    for (int i = 0; i < options.parallel; ++i) {
      add_call(multi, options, headers, options.small, options.small_bytes);
    }
    finish(multi, totals);
    const double burst = ms_since(began);
    const Clock::time_point download_start = Clock::now();
    add_call(multi, options, headers, options.large, options.large_bytes);
    finish(multi, totals);
    const double download = ms_since(download_start);
    const Clock::time_point sequential_start = Clock::now();
    for (int i = 0; i < options.sequential; ++i) {
      add_call(multi, options, headers, options.small, options.small_bytes);
      finish(multi, totals);
    }
    const double sequential = ms_since(sequential_start);
    std::printf("pattern=%d burst_ms=%.2f download_ms=%.2f sequential_ms=%.2f total_ms=%.2f "
                "connects=%ld http2=%d\n",
                pattern, burst, download, sequential, ms_since(began), totals.connects,
                totals.http2 ? 1 : 0);
    std::fflush(stdout);
    failed = failed || totals.failed;
  }
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  return failed ? 1 : 0;
}
