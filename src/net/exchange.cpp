#include "net/exchange.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "net/http_text.h"
#include "util/text.h"

namespace tovisk::net {

using std::chrono::milliseconds;

std::expected<HttpResponseHead, HttpError> Exchange::run() {
  if (auto invalid = validate()) return std::unexpected(*invalid);
  if (!global_init()) return std::unexpected(HttpError{HttpErrorKind::Other, "curl unavailable"});

  // The header list outlives the lease: the easy handle points at it until it is reset.
  HeaderList header_list;
  HandleLease lease(request_.connections == Connections::Kept);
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

Outcome Exchange::outcome_so_far() const {
  return Outcome{.stop = stop_, .connected = connected_, .got_head = head_complete_};
}

std::optional<HttpError> Exchange::validate() const {
  if (!is_token(request_.method)) return HttpError{HttpErrorKind::Other, "invalid method"};
  for (const auto& [name, value] : request_.headers) {
    if (!is_token(name) || !is_safe_value(value)) {
      return HttpError{HttpErrorKind::Other, "invalid request header"};
    }
  }
  if (!is_safe_value(request_.url)) return HttpError{HttpErrorKind::InvalidUrl, "malformed url"};
  return std::nullopt;
}

bool Exchange::has_body() const {
  if (request_.body || request_.body_reader) return true;
  // Browsers send these methods with an empty body rather than none, so servers that insist
  // on a Content-Length for them are satisfied.
  return request_.method == "POST" || request_.method == "PUT" || request_.method == "PATCH";
}

// The declared body size, or nothing when the body is sent in chunks.
std::optional<std::uint64_t> Exchange::body_size() const {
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

bool Exchange::configure(CURL* easy, HeaderList& header_list) {
  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
  };

  set(CURLOPT_URL, request_.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_OPENSOCKETFUNCTION, &open_socket_cloexec);
  // Names and TLS sessions are the process's, so a new connection resumes the TLS session an
  // earlier one, on any thread, made with the same server.
  if (CURLSH* share = shared_data()) set(CURLOPT_SHARE, share);
  if (request_.connections == Connections::Kept) {
    // The connection stays open in the leased multi handle for the next kept exchange. HTTP/2
    // where the server offers it (curl's default for https, stated here since the kept
    // connection relies on it): fewer bytes per request and no head-of-line wait for the
    // answer's framing. The keep-alive probes keep an idle connection known to routers.
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, 30L);
    set(CURLOPT_TCP_KEEPINTVL, 15L);
  } else {
    // The multi handle outlives the exchange; its connections must not. The exchange opens its
    // own connection and closes it when done, so nothing of it is left open (or reused) for the
    // next.
    set(CURLOPT_FORBID_REUSE, 1L);
  }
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

long Exchange::to_curl_ms(milliseconds limit) {
  // curl reads 0 as "no limit", so the shortest limit it can express is one millisecond.
  return static_cast<long>(std::max<milliseconds::rep>(limit.count(), 1));
}

template <typename Set>
void Exchange::configure_method(Set& set) {
  const std::string& method = request_.method;
  if (text::iequals_ascii(method, "HEAD")) {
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
bool Exchange::build_header_list(HeaderList& list) {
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
  const bool body = has_body() && !text::iequals_ascii(request_.method, "HEAD");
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
CURLcode Exchange::perform(CURLM* multi, CURL* easy, Watch& watch) {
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
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy && stop_ != Stop::ReadLimit &&
        stop_ != Stop::WriteLimit) {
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
std::optional<std::pair<Clock::time_point, Stop>> Exchange::next_deadline() const {
  if (!connected_) return std::nullopt;
  const Clock::time_point last = std::max(last_received_, last_sent_);
  if (sending_) {
    if (request_.limits.write) return std::pair{last + *request_.limits.write, Stop::WriteLimit};
    return std::nullopt;
  }
  if (request_.limits.read) return std::pair{last + *request_.limits.read, Stop::ReadLimit};
  return std::nullopt;
}

}  // namespace tovisk::net
