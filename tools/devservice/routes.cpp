/*
 * Routes each request by its path, checking in a fixed order: upload paths, the sign-in redirect,
 * engine routes, downloads, then all other non-test paths, which go to the API or the web app
 * files. Paths in the test namespace are never recorded. They read or clear the store's records
 * and reports, block until a matching record or report appears, drive the runner control routes,
 * or set the status the API answers with. Router::handle wraps dispatch so that any exception
 * becomes a JSON 500 instead of escaping to the transport. may_block is static and looks only at
 * the path, so the transport can choose a thread before dispatching.
 */
#include "routes.h"

#include "api.h"
#include "engine_routes.h"
#include "upload_routes.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tovisk::devservice {
namespace {

// The wait used by /__wait and the report waiter when timeout_ms is absent.
constexpr std::chrono::milliseconds kDefaultWait{10'000};
// Longer requested waits are clamped to this ten-minute limit rather than refused.
constexpr std::chrono::milliseconds kLongestWait{600'000};

// Returns the first pair whose decoded name matches exactly, and later duplicates are ignored. A
// name given without '=' yields an empty string, because parse_query stores an empty value for it.
std::optional<std::string> param(const Query& query, std::string_view name) {
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// Reads an unsigned decimal parameter. Absent: `fallback`. Present but not a number: nullopt.
std::optional<std::uint64_t> number_param(const Query& query, std::string_view name,
                                          std::uint64_t fallback) {
  const auto text = param(query, name);
  if (!text) return fallback;
  std::uint64_t value = 0;
  const char* first = text->data();
  const char* last = first + text->size();
  const auto [end, ec] = std::from_chars(first, last, value);
  // A present but empty value ("since=") gives nullopt, not the fallback. from_chars rejects signs
  // and spaces, so "-1" fails. The end check rejects trailing text such as "12x". Values beyond
  // the uint64 range fail with result_out_of_range.
  if (ec != std::errc{} || end != last || text->empty()) return std::nullopt;
  return value;
}

// Every error body is a JSON object with a single "error" member.
Response error(int status, std::string_view message) {
  return json_response(status, to_json_text({{"error", message}}));
}

// `allow` is copied as given into the Allow header, so callers pass the comma-separated methods
// that path accepts.
Response method_not_allowed(std::string allow) {
  Response response = error(405, "method not allowed");
  response.headers.emplace_back("Allow", std::move(allow));
  return response;
}

bool is_report_path(std::string_view path) { return path == "/__report" || path == "/_api/__report"; }

// Endpoints for tests: never recorded as requests.
// The report waiter is also reachable under /_api/, so a page served elsewhere (by the shell's own
// origin, which forwards /_api/ here) can follow the actions tests post.
bool is_report_waiter(std::string_view path) {
  return path == "/__wait_report" || path == "/_api/__wait_report";
}

// Any path starting with "/__" already matches, so the other two checks only add their /_api/
// forms.
bool is_test_endpoint(std::string_view path) {
  return path.starts_with("/__") || is_report_path(path) || is_report_waiter(path);
}

// The separate prefix check keeps paths like "/_apix" out of the API.
bool is_api(std::string_view path) { return path == "/_api" || path.starts_with("/_api/"); }

// Absent gives 10000 ms. "timeout_ms=900000" becomes 600000. "timeout_ms=abc" gives nullopt, which
// callers turn into a 400. The clamp keeps the value small enough for the signed cast.
std::optional<std::chrono::milliseconds> wait_timeout(const Query& query) {
  const auto longest = static_cast<std::uint64_t>(kLongestWait.count());
  const auto ms = number_param(query, "timeout_ms", static_cast<std::uint64_t>(kDefaultWait.count()));
  if (!ms) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*ms, longest)));
}

// Found answers 200 with the entry and TimedOut answers 408. ShuttingDown, or any value not
// listed, leaves the switch and gets a 503 that also closes the connection.
Response wait_answer(const WaitResult& result) {
  switch (result.outcome) {
    case WaitOutcome::Found:
      return json_response(200, to_json_text(result.entry));
    case WaitOutcome::TimedOut:
      return error(408, "timed out");
    case WaitOutcome::ShuttingDown:
      break;
  }
  Response response = error(503, "shutting down");
  response.close = true;
  return response;
}

// A query value as it goes into an address: everything but the unreserved characters escaped.
std::string query_encode(std::string_view value) {
  // Each escaped byte becomes '%' plus two uppercase hex digits: a space (0x20) gives "%20" and
  // '/' gives "%2F". The unsigned cast keeps bytes of 0x80 and above valid for isalnum and the
  // shifts.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kDigits[byte >> 4]);
      out.push_back(kDigits[byte & 0xf]);
    }
  }
  return out;
}

}  // namespace

// Only the text after the first '?' and before any '#' is read. It is split on '&', and empty
// pairs are skipped. A pair whose name or value fails percent_decode is dropped whole. Example:
// "/x?a=1&&b" gives [("a","1"), ("b","")].
Query parse_query(const std::string& target) {
  Query query;
  const auto mark = target.find('?');
  if (mark == std::string::npos) return query;
  std::string_view rest(target);
  rest.remove_prefix(mark + 1);
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    std::string name;
    std::string value;
    if (!percent_decode(pair.substr(0, eq), name, true)) continue;
    if (eq != std::string_view::npos && !percent_decode(pair.substr(eq + 1), value, true)) continue;
    query.emplace_back(std::move(name), std::move(value));
  }
  return query;
}

Response json_response(int status, std::string body) {
  Response response;
  response.status = status;
  response.content_type = "application/json";
  response.body = std::move(body);
  return response;
}

Router::Router(Store& store, WebAppFiles files, RunnerHub& runner_hub)
    : store_(store), files_(std::move(files)), runner_hub_(runner_hub) {}

bool Router::may_block(const Request& request) {
  // Checks only the path, so query parameters can never make a request count as blocking.
  const std::string path = path_of(request.target);
  return path == "/__wait" || is_report_waiter(path) || runner_control_may_block(path) ||
         engine_route_may_block(path);
}

// Both catch clauses turn failures inside dispatch, such as a throwing store or handler, into a
// 500 response, which keeps the promise in the header that handle never throws.
Response Router::handle(const Request& request) {
  try {
    return dispatch(request);
  } catch (const std::exception& e) {
    return error(500, std::string("internal error: ") + e.what());
  } catch (...) {
    return error(500, "internal error");
  }
}

Response Router::dispatch(const Request& request) {
  const std::string path = path_of(request.target);
  const std::string& method = request.method;

  // Uploads are checked first, so no branch below records or answers them.
  if (is_upload_path(path)) return handle_upload(request, path);

  // The service's sign-in pages: sign the browser in at once and send it back to the shell's
  // loopback callback, whose port the web app took from the shell's user agent. The `state` the
  // shell put in the address goes back in the callback's, as OAuth services echo it.
  if (path == "/auth/desktop-google" || path == "/auth/desktop-oauth") {
    // Recorded before the port check, so refused sign-ins also appear in the records.
    store_.add_record(request);
    const Query query = parse_query(request.target);
    const auto port = param(query, "port");
    // Only one to five ASCII digits are accepted, so nothing but a number can reach the host:port
    // part of the Location address.
    if (!port || port->empty() || port->find_first_not_of("0123456789") != std::string::npos ||
        port->size() > 5) {
      return error(400, "port is required");
    }
    Response response;
    response.status = 302;
    response.content_type = "text/plain";
    response.body = "Signed in; returning to Tovisk.";
    std::string location = "http://127.0.0.1:" + *port + "/ok?token=" + issue_claim_token();
    if (const auto state = param(query, "state")) location += "&state=" + query_encode(*state);
    response.headers.emplace_back("Location", std::move(location));
    return response;
  }

  // Engine routes take precedence over downloads and over the test-endpoint split below.
  if (auto engine = handle_engine_route(request, path, store_)) return std::move(*engine);

  // A file the page can download: an attachment named by the rest of the path (letters, digits,
  // dots, dashes and underscores), with a line of text in it.
  if (path.starts_with("/download/")) {
    store_.add_record(request);
    const std::string name = path.substr(std::string_view("/download/").size());
    // The allowed characters let the name go inside the quoted filename without escaping.
    // "/download/" alone, or a name such as "a b", gets a 404.
    if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                               "0123456789._-") != std::string::npos) {
      return error(404, "not found");
    }
    Response response;
    response.status = 200;
    response.content_type = "text/plain";
    response.body = "the contents of " + name + "\n";
    response.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + name + "\"");
    return response;
  }

  // Every path outside the test namespace is recorded before it is answered, including those that
  // end in a file-not-found.
  if (!is_test_endpoint(path)) {
    store_.add_record(request);
    if (is_api(path)) return handle_api(request, store_);
    return files_.serve(method, path);
  }

  // Parsed once, here, for all the test endpoints below.
  const Query query = parse_query(request.target);

  if (is_runner_control_path(path)) return handle_runner_control(request, path, query, runner_hub_);

  if (is_report_path(path)) {
    if (method != "POST") return method_not_allowed("POST");
    // Parsing with exceptions off yields a discarded value instead of throwing, so bad JSON
    // becomes a 400 rather than a 500.
    auto report = nlohmann::json::parse(request.body, nullptr, false);
    if (report.is_discarded()) return error(400, "body is not JSON");
    // Either path form is passed through with the receive time. The returned sequence number lets
    // a test wait for later reports with since=seq.
    const auto seq = store_.add_report(std::move(report), path, request.received_ms);
    return json_response(200, to_json_text({{"ok", true}, {"seq", seq}}));
  }

  if (path == "/__records" || path == "/__reports") {
    const bool records = path == "/__records";
    if (method == "GET" || method == "HEAD") {
      // since defaults to 0, which returns everything the store still holds that is newer than 0.
      const auto since = number_param(query, "since", 0);
      if (!since) return error(400, "since must be a number");
      return json_response(200, to_json_text(records ? store_.records_since(*since)
                                                     : store_.reports_since(*since)));
    }
    if (method == "DELETE") {
      if (records) {
        store_.clear_records();
      } else {
        store_.clear_reports();
      }
      return json_response(200, R"({"ok":true})");
    }
    return method_not_allowed("GET, HEAD, DELETE");
  }

  if (path == "/__wait") {
    if (method != "GET") return method_not_allowed("GET");
    RecordFilter filter;
    const auto wanted = param(query, "path");
    if (!wanted || wanted->empty()) return error(400, "path is required");
    filter.path = *wanted;
    filter.method = param(query, "method");
    // Both values are parsed before either is checked, so when both are bad the since error is the
    // one reported.
    const auto since = number_param(query, "since", 0);
    const auto timeout = wait_timeout(query);
    if (!since) return error(400, "since must be a number");
    if (!timeout) return error(400, "timeout_ms must be a number");
    filter.since = *since;
    // The handler thread blocks in wait_record. may_block lists this path so the transport keeps
    // it off its I/O threads.
    return wait_answer(store_.wait_record(filter, *timeout));
  }

  if (is_report_waiter(path)) {
    if (method != "GET") return method_not_allowed("GET");
    const auto key = param(query, "key");
    // A missing or empty key is refused before the store is asked to wait.
    if (!key || key->empty()) return error(400, "key is required");
    const auto since = number_param(query, "since", 0);
    const auto timeout = wait_timeout(query);
    if (!since) return error(400, "since must be a number");
    if (!timeout) return error(400, "timeout_ms must be a number");
    return wait_answer(store_.wait_report(*key, *since, *timeout));
  }

  if (path == "/__control/status") {
    if (method == "GET" || method == "HEAD") {
      return json_response(200, to_json_text({{"code", store_.api_status()}}));
    }
    if (method != "POST") return method_not_allowed("GET, HEAD, POST");
    // The same no-throw parse as for reports. The checks below also demand an object with an
    // integer "code".
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("code") ||
        !body["code"].is_number_integer()) {
      return error(400, R"(body must be {"code": <status>})");
    }
    // Read as 64-bit and range-checked before narrowing, so a huge value cannot wrap into an
    // accepted int. 0 and 200-599 pass; 100 or 600 get a 400.
    const auto code = body["code"].get<std::int64_t>();
    if (code != 0 && (code < 200 || code > 599)) return error(400, "code must be 0 or 200-599");
    store_.set_api_status(static_cast<int>(code));
    return json_response(200, to_json_text({{"ok", true}, {"code", code}}));
  }

  // Unmatched test-namespace paths get a 404 and, like all test endpoints, are not recorded.
  return error(404, "not found");
}

}  // namespace tovisk::devservice
