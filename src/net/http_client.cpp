#include "net/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

namespace tovisk::net {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Why an exchange was stopped from our side. curl only reports that a callback refused to go on;
// this says whose decision it was, so the error can tell a time limit from a handler's wish.
enum class Stop { None, Handler, ReaderOverrun, ReadLimit, WriteLimit };

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// curl_global_init must run once before any handle exists and must not race with itself.
bool global_init() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

// libcurl opens its sockets without close-on-exec; a socket open while the web engine starts a
// helper process would be inherited by it. Every socket of an exchange is opened here instead.
curl_socket_t open_socket_cloexec(void* /*data*/, curlsocktype purpose, curl_sockaddr* address) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// The descriptors of this process that an exec would pass on.
std::vector<int> inheritable_sockets() {
  std::vector<int> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    const std::string name = entry.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    struct stat info {};
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0 && ::fstat(fd, &info) == 0 &&
        S_ISSOCK(info.st_mode)) {
      found.push_back(fd);
    }
  }
  return found;
}

// The sockets and the timer a multi handle asks its owner to watch (CURLMOPT_SOCKETFUNCTION and
// CURLMOPT_TIMERFUNCTION). Waiting on these ourselves and telling curl which socket is ready lets
// curl go straight to reading or writing, where curl_multi_perform would first ask poll again.
struct Watch {
  struct Socket {
    curl_socket_t fd;
    short events;  // POLLIN and/or POLLOUT
  };
  // One connection, two while attempts race, and the resolver's own socket: a few at most. A
  // fixed table keeps allocations (and their failures) out of curl's callbacks.
  static constexpr std::size_t kMostSockets = 8;
  std::array<Socket, kMostSockets> sockets{};
  std::size_t socket_count = 0;
  std::optional<Clock::time_point> timer;  // when curl wants to run its timers; none: no timer

  [[nodiscard]] bool watches(curl_socket_t fd) const {
    const auto end = sockets.begin() + static_cast<std::ptrdiff_t>(socket_count);
    return std::any_of(sockets.begin(), end, [fd](const Socket& socket) { return socket.fd == fd; });
  }

  static int on_socket(CURL* /*easy*/, curl_socket_t fd, int what, void* self, void* /*socketp*/) {
    auto& watch = *static_cast<Watch*>(self);
    const auto begin = watch.sockets.begin();
    const auto end = std::remove_if(begin, begin + static_cast<std::ptrdiff_t>(watch.socket_count),
                                    [fd](const Socket& socket) { return socket.fd == fd; });
    watch.socket_count = static_cast<std::size_t>(end - begin);
    if (what == CURL_POLL_REMOVE) return 0;
    if (watch.socket_count == kMostSockets) return -1;
    short events = 0;
    if (what & CURL_POLL_IN) events |= POLLIN;
    if (what & CURL_POLL_OUT) events |= POLLOUT;
    watch.sockets[watch.socket_count++] = Socket{fd, events};
    return 0;
  }

  static int on_timer(CURLM* /*multi*/, long timeout_ms, void* self) {
    auto& timer = static_cast<Watch*>(self)->timer;
    if (timeout_ms < 0) {
      timer.reset();
    } else {
      timer = Clock::now() + milliseconds(timeout_ms);
    }
    return 0;
  }
};

// A multi handle whose own descriptors are close-on-exec, reporting to `watch`. libcurl (7.88
// here) opens a socket pair in every multi handle, for curl_multi_wakeup, without close-on-exec
// and with no way to ask otherwise; the sockets that appeared while the handle was made get the
// flag at once.
CURLM* new_multi_handle(Watch& watch) {
  const std::vector<int> before = inheritable_sockets();
  CURLM* multi = curl_multi_init();
  for (const int fd : inheritable_sockets()) {
    if (std::find(before.begin(), before.end(), fd) == before.end()) {
      ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
  }
  if (multi) {
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Watch::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, &watch);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Watch::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, &watch);
  }
  return multi;
}

// Each thread keeps one multi handle and one easy handle for its exchanges, made the first time
// the thread needs them and cleaned up when the thread ends: making a multi handle for every
// exchange costs a socket pair and two scans of the descriptor table, and a fresh easy handle its
// allocations, which a small request through the gateway feels. After an exchange that went
// well the easy handle goes back to curl's defaults, so nothing set for one exchange reaches the
// next; after any failure it is cleaned up and the next exchange gets a new one, since libcurl
// does not always come back from a failed transfer to a handle that takes every option again. An
// exchange started from inside another one's handler on the same thread gets handles of its own,
// as every exchange used to.
struct ThreadHandles {
  Watch watch;  // before the multi handle, which refers to it until it is cleaned up
  MultiHandle multi;
  EasyHandle easy;
  bool in_use = false;
};
thread_local ThreadHandles thread_handles;

class HandleLease {
 public:
  HandleLease() {
    ThreadHandles& kept = thread_handles;
    if (!kept.in_use) {
      if (!kept.multi) kept.multi.reset(new_multi_handle(kept.watch));
      if (!kept.easy) kept.easy.reset(curl_easy_init());
      if (kept.multi && kept.easy) {
        kept.in_use = true;
        kept_ = true;
        multi_ = kept.multi.get();
        easy_ = kept.easy.get();
        watch_ = &kept.watch;
        return;
      }
    }
    own_multi_.reset(new_multi_handle(own_watch_));
    own_easy_.reset(curl_easy_init());
    multi_ = own_multi_.get();
    easy_ = own_easy_.get();
    watch_ = &own_watch_;
  }
  ~HandleLease() {
    if (kept_) {
      if (succeeded_) {
        curl_easy_reset(easy_);
      } else {
        thread_handles.easy.reset();
      }
      thread_handles.in_use = false;
    }
  }
  HandleLease(const HandleLease&) = delete;
  HandleLease& operator=(const HandleLease&) = delete;

  [[nodiscard]] CURLM* multi() const { return multi_; }
  [[nodiscard]] CURL* easy() const { return easy_; }
  [[nodiscard]] Watch& watch() const { return *watch_; }
  void succeeded() { succeeded_ = true; }

 private:
  Watch own_watch_;
  MultiHandle own_multi_;
  EasyHandle own_easy_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  Watch* watch_ = nullptr;
  bool kept_ = false;
  bool succeeded_ = false;
};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() &&
         (is_space(text.front()) || text.front() == '\r' || text.front() == '\n')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (is_space(text.back()) || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// RFC 9110 token characters; anything else in a method or header name could smuggle extra lines
// or words into the request.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    if (c >= '0' && c <= '9') return true;
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool is_safe_value(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return &value;
  }
  return nullptr;
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
  text = trim(text);
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// What the exchange knew when it ended, for telling apart failures that share a curl code.
struct Outcome {
  Stop stop = Stop::None;
  bool connected = false;  // a request went out on a connection
  bool got_head = false;   // a complete answer head arrived
  long os_errno = 0;
};

// The single place where curl's result codes become the client's error kinds. Codes that mean
// "a callback refused to continue" are resolved through the stop reason, because that callback
// may have been ours enforcing a time limit rather than the caller's handler.
HttpError classify(CURLcode code, const Outcome& outcome) {
  using K = HttpErrorKind;
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      // curl also reports an answer without a status line (HTTP/0.9, which it refuses) this way.
      if (outcome.connected && !outcome.got_head) return {K::Receive, "malformed answer"};
      return {K::InvalidUrl, "unsupported url scheme"};
    case CURLE_URL_MALFORMAT:
      return {K::InvalidUrl, "malformed url"};

    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return {K::Resolve, "could not resolve host"};

    case CURLE_COULDNT_CONNECT:
      switch (outcome.os_errno) {
        case ECONNREFUSED:
          return {K::Connect, "connection refused"};
        case ENETUNREACH:
          return {K::Connect, "network unreachable"};
        case EHOSTUNREACH:
          return {K::Connect, "host unreachable"};
        default:
          return {K::Connect, "could not connect"};
      }

    case CURLE_OPERATION_TIMEDOUT:
      return {K::Timeout,
              outcome.connected ? "overall limit reached" : "timed out while connecting"};

    case CURLE_SSL_CONNECT_ERROR:
      return {K::Tls, "tls handshake failed"};
    case CURLE_PEER_FAILED_VERIFICATION:
      return {K::Tls, "server certificate not trusted"};
    case CURLE_SSL_CACERT_BADFILE:
      return {K::Tls, "cannot read trusted certificates"};
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return {K::Tls, "tls failure"};

    case CURLE_SEND_ERROR:
      return {K::Send, "send failed"};
    case CURLE_SEND_FAIL_REWIND:
      return {K::Send, "could not send the body again"};

    case CURLE_RECV_ERROR:
      return {K::Receive, "receive failed"};
    case CURLE_PARTIAL_FILE:
      return {K::Receive, "answer ended early"};
    case CURLE_GOT_NOTHING:
      return {K::Receive, "empty answer"};
    case CURLE_WEIRD_SERVER_REPLY:
      return {K::Receive, "malformed answer"};
    case CURLE_BAD_CONTENT_ENCODING:
      return {K::Receive, "cannot decode the answer body"};
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_QUIC_CONNECT_ERROR:
      return {K::Receive, "protocol stream failed"};

    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_WRITE_ERROR:
    case CURLE_READ_ERROR:
      switch (outcome.stop) {
        case Stop::ReadLimit:
          return {K::Timeout, "read limit reached"};
        case Stop::WriteLimit:
          return {K::Timeout, "write limit reached"};
        case Stop::ReaderOverrun:
          return {K::Other, "body reader overran its buffer"};
        case Stop::Handler:
          return {K::Aborted, "stopped by handler"};
        case Stop::None:
          break;
      }
      return {K::Aborted, "stopped"};

    case CURLE_TOO_MANY_REDIRECTS:
      return {K::Other, "too many redirects"};
    case CURLE_OUT_OF_MEMORY:
      return {K::Other, "out of memory"};
    default:
      return {K::Other, "transfer failed"};
  }
}

// Whether curl sends the request body again after following a redirect with this status. It
// mirrors curl's own rule: 303 always turns into a body-less GET, 301 and 302 do so for POST-style
// requests (PUT keeps its body), and every other redirect repeats the request as it was.
bool body_survives_redirect(int status, bool sent_as_put) {
  if (status == 303) return false;
  if (status == 301 || status == 302) return sent_as_put;
  return true;
}

class Exchange {
 public:
  Exchange(const HttpRequest& request, const HttpHandlers& handlers)
      : request_(request), handlers_(handlers) {}

  std::expected<HttpResponseHead, HttpError> run() {
    if (auto invalid = validate()) return std::unexpected(*invalid);
    if (!global_init()) return std::unexpected(HttpError{HttpErrorKind::Other, "curl unavailable"});

    // The header list outlives the lease: the easy handle points at it until it is reset.
    HeaderList header_list;
    HandleLease lease;
    CURL* const easy = lease.easy();
    if (!easy || !lease.multi()) {
      return std::unexpected(HttpError{HttpErrorKind::Other, "out of memory"});
    }
    if (!configure(easy, header_list)) {
      return std::unexpected(HttpError{HttpErrorKind::Other, "cannot configure the transfer"});
    }

    const CURLcode result = perform(lease.multi(), easy, lease.watch());
    if (exception_) std::rethrow_exception(exception_);

    if (result != CURLE_OK) {
      Outcome outcome = outcome_so_far();
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &outcome.os_errno);
      return std::unexpected(classify(result, outcome));
    }
    lease.succeeded();
    if (head_.status == 0 || !head_complete_) {
      return std::unexpected(HttpError{HttpErrorKind::Receive, "answer without a head"});
    }
    // Body-less answers (HEAD, 204, 304, empty bodies) reach this point without any body
    // callback; their head still has to be announced exactly once.
    if (!head_delivered_ && !deliver_head()) {
      if (exception_) std::rethrow_exception(exception_);
      return std::unexpected(classify(CURLE_ABORTED_BY_CALLBACK, outcome_so_far()));
    }
    return head_;
  }

 private:
  Outcome outcome_so_far() const {
    return Outcome{.stop = stop_, .connected = connected_, .got_head = head_complete_};
  }

  std::optional<HttpError> validate() const {
    if (!is_token(request_.method)) return HttpError{HttpErrorKind::Other, "invalid method"};
    for (const auto& [name, value] : request_.headers) {
      if (!is_token(name) || !is_safe_value(value)) {
        return HttpError{HttpErrorKind::Other, "invalid request header"};
      }
    }
    if (!is_safe_value(request_.url)) return HttpError{HttpErrorKind::InvalidUrl, "malformed url"};
    return std::nullopt;
  }

  bool has_body() const {
    if (request_.body || request_.body_reader) return true;
    // Browsers send these methods with an empty body rather than none, so servers that insist
    // on a Content-Length for them are satisfied.
    return request_.method == "POST" || request_.method == "PUT" || request_.method == "PATCH";
  }

  // The declared body size, or nothing when the body is sent in chunks.
  std::optional<std::uint64_t> body_size() const {
    if (request_.body) return request_.body->size();
    if (request_.body_reader) {
      if (request_.body_length) return request_.body_length;
      // A caller that states the length in its own header gets exactly that framing instead of
      // chunks, which some servers do not accept.
      if (const std::string* given = find_header(request_.headers, "Content-Length")) {
        return parse_length(*given);
      }
      return std::nullopt;
    }
    return 0;
  }

  bool configure(CURL* easy, HeaderList& header_list) {
    bool ok = true;
    auto set = [&](CURLoption option, auto value) {
      ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
    };

    set(CURLOPT_URL, request_.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_OPENSOCKETFUNCTION, &open_socket_cloexec);
    // The multi handle outlives the exchange; its connections must not. Every exchange opens
    // its own connection and closes it when done, so nothing of one exchange is left open (or
    // reused) for the next.
    set(CURLOPT_FORBID_REUSE, 1L);
    // Large answers (streams through the gateway, downloads) arrive in fewer, larger reads; the
    // default 16 KiB costs a receive and a poll per 16 KiB.
    set(CURLOPT_BUFFERSIZE, 256L * 1024L);
    // An empty proxy disables the proxy variables of the environment; the shell only ever
    // talks to its service directly.
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");

    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // OpenSSL-based programs honour these variables but curl ignores them, and they are how a
    // test (or an administrator) points the shell at another set of trusted roots.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) set(CURLOPT_CAINFO, file);
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) set(CURLOPT_CAPATH, dir);

    if (request_.redirects == Redirects::Follow) {
      set(CURLOPT_FOLLOWLOCATION, 1L);
      set(CURLOPT_MAXREDIRS, 20L);
    } else {
      set(CURLOPT_FOLLOWLOCATION, 0L);
    }

    if (request_.compression == Compression::Gzip) {
      set(CURLOPT_ACCEPT_ENCODING, "gzip");
    } else {
      set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    }

    const HttpLimits& limits = request_.limits;
    if (limits.connect) set(CURLOPT_CONNECTTIMEOUT_MS, to_curl_ms(*limits.connect));
    if (limits.overall) set(CURLOPT_TIMEOUT_MS, to_curl_ms(*limits.overall));

    configure_method(set);

    set(CURLOPT_HEADERFUNCTION, &Exchange::header_callback);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &Exchange::write_callback);
    set(CURLOPT_WRITEDATA, this);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &Exchange::progress_callback);
    set(CURLOPT_XFERINFODATA, this);
    set(CURLOPT_PREREQFUNCTION, &Exchange::prereq_callback);
    set(CURLOPT_PREREQDATA, this);

    if (!build_header_list(header_list)) return false;
    set(CURLOPT_HTTPHEADER, header_list.get());
    return ok;
  }

  static long to_curl_ms(milliseconds limit) {
    // curl reads 0 as "no limit", so the shortest limit it can express is one millisecond.
    return static_cast<long>(std::max<milliseconds::rep>(limit.count(), 1));
  }

  template <typename Set>
  void configure_method(Set& set) {
    const std::string& method = request_.method;
    if (iequals(method, "HEAD")) {
      // NOBODY tells curl not to expect a body after the head, whatever the framing headers say.
      set(CURLOPT_NOBODY, 1L);
      if (method != "HEAD") set(CURLOPT_CUSTOMREQUEST, method.c_str());
      return;
    }
    if (!has_body()) {
      set(CURLOPT_HTTPGET, 1L);
      if (method != "GET") set(CURLOPT_CUSTOMREQUEST, method.c_str());
      return;
    }

    set(CURLOPT_READFUNCTION, &Exchange::read_callback);
    set(CURLOPT_READDATA, this);
    set(CURLOPT_SEEKFUNCTION, &Exchange::seek_callback);
    set(CURLOPT_SEEKDATA, this);
    const std::optional<std::uint64_t> size = body_size();
    const curl_off_t curl_size = size ? static_cast<curl_off_t>(*size) : curl_off_t{-1};
    // PUT goes through curl's upload mode and everything else through its POST mode: those are
    // the two ways curl streams a body from a callback, and each keeps curl's redirect rules
    // right for the method. A size of -1 makes curl send the body in chunks.
    sent_as_put_ = method == "PUT";
    if (sent_as_put_) {
      set(CURLOPT_UPLOAD, 1L);
      set(CURLOPT_INFILESIZE_LARGE, curl_size);
    } else {
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDSIZE_LARGE, curl_size);
      if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
    }
  }

  // The caller's headers go out exactly as given. curl would add some of its own that the caller
  // did not ask for; an empty "Name:" entry removes each of those.
  bool build_header_list(HeaderList& list) {
    auto append = [&list](const std::string& line) {
      curl_slist* grown = curl_slist_append(list.get(), line.c_str());
      if (!grown) return false;
      (void)list.release();
      list.reset(grown);
      return true;
    };
    for (const auto& [name, value] : request_.headers) {
      // "Name;" is curl's spelling of a header with an empty value; "Name:" would delete it.
      if (!append(value.empty() ? name + ";" : name + ": " + value)) return false;
    }
    const bool body = has_body() && !iequals(request_.method, "HEAD");
    for (const char* name : {"Expect", "Accept", "Content-Type"}) {
      if (std::string_view(name) == "Content-Type" && !body) continue;
      if (!find_header(request_.headers, name) && !append(std::string(name) + ":")) return false;
    }
    return true;
  }

  // Drives the one easy handle through the thread's multi handle rather than
  // curl_easy_perform, whose internal wait wakes only about once a second. Waiting here lets the
  // read and write limits end the exchange within milliseconds of running out.
  //
  // This follows libcurl's multi-socket contract: the sockets are watched the way the socket
  // callback last asked; the timer is one-shot, so once it has run out it is forgotten before
  // curl is told, and only a new call of the timer callback arms it again (-1 disarms it). A run-
  // out timer kept as a deadline in the past would make every later wait return at once, with the
  // sockets never looked at: the exchange would stall and the thread spin.
  CURLcode perform(CURLM* multi, CURL* easy, Watch& watch) {
    watch.timer.reset();
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
    // Adding the handle arms curl's timer to run at once, which starts the exchange; should it
    // not, the first round runs it anyway.
    if (!watch.timer) watch.timer = Clock::now();

    const Clock::time_point start = Clock::now();
    last_received_ = start;
    last_sent_ = start;

    CURLcode result = CURLE_OK;
    int running = 1;
    std::array<pollfd, Watch::kMostSockets> waited{};
    while (running > 0) {
      // curl's timer first, when it has run out.
      if (watch.timer && Clock::now() >= *watch.timer) {
        watch.timer.reset();
        if (curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running) != CURLM_OK) {
          result = CURLE_FAILED_INIT;
          break;
        }
        continue;
      }

      const auto deadline = next_deadline();
      const Clock::time_point now = Clock::now();
      if (deadline && now >= deadline->first) {
        stop_ = deadline->second;
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      if (handlers_.on_wait && !call_handler([&] { return handlers_.on_wait(); })) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }

      // Until a socket is ready, curl's timer runs out or our own limit does; with neither a
      // timer nor a limit, as long as it takes (an answer may take an hour).
      std::optional<Clock::time_point> until = watch.timer;
      if (deadline) until = until ? std::min(*until, deadline->first) : deadline->first;
      int wait_ms = -1;
      if (until) {
        const auto left = std::chrono::ceil<milliseconds>(*until - now).count();
        wait_ms = static_cast<int>(std::clamp<milliseconds::rep>(left, 0, 24 * 3600 * 1000));
      }
      const std::size_t waited_count = watch.socket_count;
      for (std::size_t i = 0; i < waited_count; ++i) {
        const Watch::Socket& socket = watch.sockets[i];
        waited[i] = pollfd{.fd = socket.fd, .events = socket.events, .revents = 0};
      }
      const int ready = ::poll(waited.data(), waited_count, wait_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        result = CURLE_FAILED_INIT;
        break;
      }

      // Told which way each socket is ready, curl reads or writes without asking poll again.
      // A socket that failed or hung up is handed on as ready the way it was watched, so that
      // curl meets the error on its next read or write. A socket curl stopped watching during
      // an earlier action of this round is not handed on.
      CURLMcode code = CURLM_OK;
      for (std::size_t i = 0; ready > 0 && i < waited_count && code == CURLM_OK; ++i) {
        const pollfd& polled = waited[i];
        if (polled.revents == 0 || !watch.watches(polled.fd)) continue;
        const bool broken = (polled.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        int mask = 0;
        if ((polled.events & POLLIN) && (broken || (polled.revents & POLLIN))) {
          mask |= CURL_CSELECT_IN;
        }
        if ((polled.events & POLLOUT) && (broken || (polled.revents & POLLOUT))) {
          mask |= CURL_CSELECT_OUT;
        }
        code = curl_multi_socket_action(multi, polled.fd, mask, &running);
      }
      if (code != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
    }

    // The results of this exchange are read in any case, so none is left for the next exchange
    // on this thread's multi handle.
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy &&
          stop_ != Stop::ReadLimit && stop_ != Stop::WriteLimit) {
        result = message->data.result;
      }
    }
    curl_multi_remove_handle(multi, easy);
    return result;
  }

  // The next moment our own limits end the exchange. Before the connection stands only curl's
  // connect and overall limits apply. While the body is going out the write limit measures the
  // stall; afterwards the read limit measures the wait for the answer, starting when the last
  // byte of the request left.
  std::optional<std::pair<Clock::time_point, Stop>> next_deadline() const {
    if (!connected_) return std::nullopt;
    const Clock::time_point last = std::max(last_received_, last_sent_);
    if (sending_) {
      if (request_.limits.write) return std::pair{last + *request_.limits.write, Stop::WriteLimit};
      return std::nullopt;
    }
    if (request_.limits.read) return std::pair{last + *request_.limits.read, Stop::ReadLimit};
    return std::nullopt;
  }

  void note_received() { last_received_ = Clock::now(); }
  void note_sent() { last_sent_ = Clock::now(); }

  // Runs a caller's handler; an exception must not unwind through curl's C frames, so it is kept
  // and rethrown once the transfer has been torn down.
  template <typename F>
  bool call_handler(F&& handler) {
    try {
      if (handler()) return true;
    } catch (...) {
      exception_ = std::current_exception();
    }
    stop_ = Stop::Handler;
    return false;
  }

  bool deliver_head() {
    head_delivered_ = true;
    if (!handlers_.on_head) return true;
    return call_handler([&] { return handlers_.on_head(head_); });
  }

  // A finished head is the final one unless curl is about to follow it: curl follows every 3xx
  // answer that carries a non-empty Location when redirects are enabled.
  bool head_is_final() const {
    if (head_.status < 200) return false;
    if (request_.redirects == Redirects::Follow && head_.status >= 300 && head_.status < 400) {
      const std::string* location = find_header(head_.headers, "Location");
      if (location && !trim(*location).empty()) return false;
    }
    return true;
  }

  void start_head(std::string_view line) {
    head_ = HttpResponseHead{};
    head_complete_ = false;
    in_head_ = true;
    // "HTTP/1.1 404 Not Here": the version, the three-digit status, then the reason phrase
    // verbatim. HTTP/2 has no reason phrase, and curl writes its status line without one.
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return;
    std::string_view rest = line.substr(space + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.size() < 3 ||
        !std::all_of(rest.begin(), rest.begin() + 3, [](char c) { return c >= '0' && c <= '9'; })) {
      return;
    }
    head_.status = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
    rest.remove_prefix(3);
    if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    head_.reason = std::string(trim(rest));
  }

  bool on_header_line(std::string_view line) {
    note_received();
    if (head_delivered_) return true;  // trailers after the body; the head is settled
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    if (line.starts_with("HTTP/")) {
      // Each status line opens a new head: an interim 1xx answer or, with redirects followed,
      // the next answer in the chain. Only the last one counts.
      start_head(line);
      return true;
    }
    if (!in_head_) return true;

    if (line.empty()) {
      in_head_ = false;
      if (head_.status >= 100 && head_.status < 200) return true;  // interim answer, wait on
      head_complete_ = true;
      if (head_is_final()) return deliver_head();
      return true;
    }
    if (is_space(line.front())) {
      // An obsolete folded continuation line belongs to the previous header's value.
      if (!head_.headers.empty()) {
        std::string& value = head_.headers.back().second;
        const std::string_view more = trim(line);
        if (!more.empty()) {
          if (!value.empty()) value += ' ';
          value += more;
        }
      }
      return true;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    head_.headers.emplace_back(std::string(line.substr(0, colon)),
                               std::string(trim(line.substr(colon + 1))));
    return true;
  }

  bool on_body_bytes(std::string_view chunk) {
    note_received();
    // curl skips the bodies of answers it follows, so the first body byte always belongs to the
    // final answer.
    if (!head_delivered_ && !deliver_head()) return false;
    if (!handlers_.on_body || chunk.empty()) return true;
    return call_handler([&] { return handlers_.on_body(chunk); });
  }

  std::size_t on_read(char* buffer, std::size_t capacity) {
    std::size_t count = 0;
    if (request_.body) {
      const std::string& body = *request_.body;
      count = std::min(capacity, body.size() - body_offset_);
      std::memcpy(buffer, body.data() + body_offset_, count);
    } else if (request_.body_reader) {
      try {
        count = request_.body_reader(buffer, capacity);
      } catch (...) {
        exception_ = std::current_exception();
        stop_ = Stop::Handler;
        return CURL_READFUNC_ABORT;
      }
      if (count > capacity) {
        stop_ = Stop::ReaderOverrun;
        return CURL_READFUNC_ABORT;
      }
    }
    body_offset_ += count;
    note_sent();
    const std::optional<std::uint64_t> size = body_size();
    if (count == 0 || (size && body_offset_ >= *size)) sending_ = false;
    return count;
  }

  bool on_seek(curl_off_t offset, int origin) {
    // Only a body held in memory can be sent again from the start, for a redirect or a retry
    // on a fresh connection.
    if (!request_.body || origin != SEEK_SET || offset < 0 ||
        static_cast<std::uint64_t>(offset) > request_.body->size()) {
      return false;
    }
    body_offset_ = static_cast<std::size_t>(offset);
    return true;
  }

  void on_progress(curl_off_t downloaded, curl_off_t uploaded) {
    if (downloaded != last_downloaded_) {
      last_downloaded_ = downloaded;
      note_received();
    }
    if (uploaded != last_uploaded_) {
      last_uploaded_ = uploaded;
      note_sent();
    }
  }

  void on_prereq() {
    // The connection stands and the request is about to go out. After a followed redirect the
    // head seen so far is the redirect's, and it decides whether the body goes out again; with
    // no head at all curl is retrying on a fresh connection and sends everything again.
    const bool follow = requests_started_ > 0 && head_complete_;
    const bool body = has_body() && !iequals(request_.method, "HEAD");
    sending_ = body && (!follow || body_survives_redirect(head_.status, sent_as_put_));
    if (sending_ && body_size() == std::uint64_t{0}) sending_ = false;
    ++requests_started_;
    connected_ = true;
    last_received_ = last_sent_ = Clock::now();
  }

  static std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* self) {
    auto* exchange = static_cast<Exchange*>(self);
    const std::size_t total = size * count;
    return exchange->on_header_line(std::string_view(data, total)) ? total : 0;
  }

  static std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* self) {
    auto* exchange = static_cast<Exchange*>(self);
    const std::size_t total = size * count;
    return exchange->on_body_bytes(std::string_view(data, total)) ? total : 0;
  }

  static std::size_t read_callback(char* buffer, std::size_t size, std::size_t count, void* self) {
    return static_cast<Exchange*>(self)->on_read(buffer, size * count);
  }

  static int seek_callback(void* self, curl_off_t offset, int origin) {
    return static_cast<Exchange*>(self)->on_seek(offset, origin) ? CURL_SEEKFUNC_OK
                                                                 : CURL_SEEKFUNC_CANTSEEK;
  }

  static int progress_callback(void* self, curl_off_t, curl_off_t downloaded, curl_off_t,
                               curl_off_t uploaded) {
    static_cast<Exchange*>(self)->on_progress(downloaded, uploaded);
    return 0;
  }

  static int prereq_callback(void* self, char*, char*, int, int) {
    static_cast<Exchange*>(self)->on_prereq();
    return CURL_PREREQFUNC_OK;
  }

  const HttpRequest& request_;
  const HttpHandlers& handlers_;

  HttpResponseHead head_;
  bool in_head_ = false;
  bool head_complete_ = false;
  bool head_delivered_ = false;

  bool sent_as_put_ = false;
  bool connected_ = false;
  bool sending_ = false;
  int requests_started_ = 0;
  std::uint64_t body_offset_ = 0;
  curl_off_t last_downloaded_ = 0;
  curl_off_t last_uploaded_ = 0;
  Clock::time_point last_received_{};
  Clock::time_point last_sent_{};

  Stop stop_ = Stop::None;
  std::exception_ptr exception_;
};

}  // namespace

std::expected<HttpResponseHead, HttpError> http_stream(const HttpRequest& request,
                                                       const HttpHandlers& handlers) {
  return Exchange(request, handlers).run();
}

std::expected<HttpResponse, HttpError> http_fetch(const HttpRequest& request) {
  HttpResponse response;
  HttpHandlers handlers;
  handlers.on_body = [&response](std::string_view chunk) {
    response.body.append(chunk);
    return true;
  };
  auto head = http_stream(request, handlers);
  if (!head) return std::unexpected(std::move(head.error()));
  response.head = std::move(*head);
  return response;
}

std::string_view describe(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::InvalidUrl:
      return "invalid url";
    case HttpErrorKind::Resolve:
      return "host not found";
    case HttpErrorKind::Connect:
      return "connection failed";
    case HttpErrorKind::Tls:
      return "secure connection failed";
    case HttpErrorKind::Timeout:
      return "timed out";
    case HttpErrorKind::Send:
      return "sending the request failed";
    case HttpErrorKind::Receive:
      return "receiving the answer failed";
    case HttpErrorKind::Aborted:
      return "aborted";
    case HttpErrorKind::Other:
      break;
  }
  return "request failed";
}

}  // namespace tovisk::net
