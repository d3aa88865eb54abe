/*
 * Serves the engine manifest, the desktop update manifest and test-hosted archives, plus the
 * control endpoints tests use to configure them. All settings live in one process-wide EngineState
 * behind a single mutex. Control calls write it, and handle_engine_route reads it for each request
 * and logs manifest and archive requests into it. Hosted archives are immutable shared records, so
 * a request keeps serving the record it found even if a test replaces or resets the path
 * meanwhile. Held paths block their request on a condition variable until release names the path,
 * which is why engine_route_may_block exists.
 */
#include "engine_routes.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "routes.h"

namespace tovisk::devservice {
namespace {

constexpr std::string_view kManifestPath = "/_api/runner/engine";
constexpr std::string_view kUpdateManifestPath = "/desktop/latest.json";
// Payload bytes per chunk under "chunked" framing; the last chunk may be shorter.
constexpr std::size_t kChunkSize = 64 * 1024;

struct Hosted {
  int status = 200;
  // One of "length", "plus", "chunked" or "close"; host rejects anything else.
  std::string framing = "length";
  std::shared_ptr<const std::string> content;  // the body as it goes out (chunk-encoded if asked)
  std::size_t content_length = 0;               // the payload's own length, before chunking
  // When set, at most this many bytes of content are sent. For chunked framing that count includes
  // the chunk size lines.
  std::optional<std::size_t> drop_after;
  HeaderList headers;
  bool hold = false;  // answered only once /__engine/release names the path
};

// Every field is read and written under mutex, and released_changed waits on that same mutex.
struct EngineState {
  std::mutex mutex;
  // These defaults are repeated in the /__engine/reset branch of control and must stay equal to
  // them.
  int manifest_status = 404;
  std::string manifest_body = R"({"error":"no manifest"})";
  // The desktop update manifest: "no update" until a test sets one.
  int update_status = 204;
  std::string update_body;
  std::map<std::string, std::shared_ptr<const Hosted>> hosted;
  // Manifest and archive requests in arrival order, returned as-is by /__engine/requests.
  nlohmann::json requests = nlohmann::json::array();
  std::condition_variable released_changed;
  // Paths whose held requests may proceed. host erases a path's entry, so a re-hosted held path
  // waits again.
  std::set<std::string> released;
};

// A function-local static: built on first use and shared by every thread.
EngineState& state() {
  static EngineState instance;
  return instance;
}

Response error(int status, std::string_view message) {
  return json_response(status, to_json_text({{"error", message}}));
}

std::string first_param(const std::string& target, std::string_view name) {
  for (const auto& [key, value] : parse_query(target)) {
    if (key == name) return value;
  }
  return {};
}

std::string user_agent(const Request& request) {
  for (const auto& [name, value] : request.headers) {
    // ASCII case-insensitive match against "user-agent". The size check must come first, because
    // std::equal with three iterators reads as many characters of the literal as the name has.
    if (name.size() == 10 && std::equal(name.begin(), name.end(), "user-agent", [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
        })) {
      return value;
    }
  }
  return {};
}

// Locks the mutex itself, so callers must not already hold it; std::mutex is not recursive.
void note_request(const Request& request, const std::string& path) {
  EngineState& s = state();
  std::lock_guard lock(s.mutex);
  s.requests.push_back({{"method", request.method},
                        {"path", path},
                        {"target", request.target},
                        {"token", first_param(request.target, "token")},
                        {"user_agent", user_agent(request)}});
}

// Statuses not listed get the generic "Status" phrase, which still gives a well-formed status
// line.
std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

std::string chunk_encode(std::string_view payload) {
  std::string out;
  // Reserves the payload plus about 12 bytes per chunk for size lines and CRLFs. A 153600-byte
  // payload becomes chunks of 65536, 65536 and 22528 bytes, with size lines "10000", "10000" and
  // "5800".
  out.reserve(payload.size() + payload.size() / kChunkSize * 12 + 16);
  char size_line[32];
  while (!payload.empty()) {
    const std::size_t n = std::min(payload.size(), kChunkSize);
    const int written = std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
    out.append(size_line, static_cast<std::size_t>(written));
    out.append(payload.substr(0, n));
    out.append("\r\n");
    payload.remove_prefix(n);
  }
  // A zero-size chunk followed by an empty trailer ends the body.
  out.append("0\r\n\r\n");
  return out;
}

Response serve_hosted(const Hosted& hosted) {
  // The whole head is built here, so an odd header such as the "plus" Content-Length goes out
  // exactly as written.
  std::string head = "HTTP/1.1 " + std::to_string(hosted.status) + " " + reason(hosted.status) +
                     "\r\nServer: tovisk-devservice\r\nContent-Type: application/zip\r\n"
                     "Connection: close\r\n";
  if (hosted.framing == "length") {
    head += "Content-Length: " + std::to_string(hosted.content_length) + "\r\n";
  } else if (hosted.framing == "plus") {
    head += "Content-Length: +" + std::to_string(hosted.content_length) + "\r\n";
  } else if (hosted.framing == "chunked") {
    head += "Transfer-Encoding: chunked\r\n";
  }
  // Test-supplied headers follow the built-in ones and can repeat their names.
  for (const auto& [name, value] : hosted.headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  Response response;
  response.raw = RawAnswer{
      .head = std::move(head),
      .body = hosted.content,
      .length = std::min(hosted.content->size(), hosted.drop_after.value_or(hosted.content->size())),
  };
  return response;
}

std::optional<std::string> read_local_file(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // Reads the file whole in binary mode. bad() catches a read error after a successful open.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// Gives the fallback when "status" is absent, and nullopt when it is present but not an integer in
// 100-599, as with "200" or 700.
std::optional<int> status_of(const nlohmann::json& body, int fallback) {
  const auto it = body.find("status");
  if (it == body.end()) return fallback;
  if (!it->is_number_integer()) return std::nullopt;
  const int status = it->get<int>();
  if (status < 100 || status > 599) return std::nullopt;
  return status;
}

enum class ManifestSlot { Engineer, Update };

Response set_manifest(const nlohmann::json& body, ManifestSlot slot) {
  const auto status = status_of(body, 200);
  if (!status) return error(400, "status must be 100-599");
  std::string text;
  // "body" wins over "file", and "file" over "json". If none of them is usable, the body becomes
  // empty. A non-string "body" falls through to the next choice.
  if (const auto it = body.find("body"); it != body.end() && it->is_string()) {
    text = it->get<std::string>();
  } else if (const auto file = body.find("file"); file != body.end() && file->is_string()) {
    auto bytes = read_local_file(file->get<std::string>());
    if (!bytes) return error(400, "cannot read file");
    text = std::move(*bytes);
  } else if (const auto json = body.find("json"); json != body.end()) {
    text = to_json_text(*json);
  }
  EngineState& s = state();
  std::lock_guard lock(s.mutex);
  (slot == ManifestSlot::Engineer ? s.manifest_status : s.update_status) = *status;
  (slot == ManifestSlot::Engineer ? s.manifest_body : s.update_body) = std::move(text);
  return json_response(200, R"({"ok":true})");
}

// Every field is validated before state is touched, so a rejected call leaves any earlier hosting
// of the path in place. With neither "file" nor "text", an empty body is served.
Response host(const nlohmann::json& body) {
  const auto path = body.find("path");
  if (path == body.end() || !path->is_string() || !path->get<std::string>().starts_with("/")) {
    return error(400, "path must start with /");
  }
  auto hosted = std::make_shared<Hosted>();
  const auto status = status_of(body, 200);
  if (!status) return error(400, "status must be 100-599");
  hosted->status = *status;

  std::string payload;
  if (const auto file = body.find("file"); file != body.end() && file->is_string()) {
    auto bytes = read_local_file(file->get<std::string>());
    if (!bytes) return error(400, "cannot read file");
    payload = std::move(*bytes);
  } else if (const auto text = body.find("text"); text != body.end() && text->is_string()) {
    payload = text->get<std::string>();
  }

  if (const auto framing = body.find("framing"); framing != body.end()) {
    if (!framing->is_string()) return error(400, "framing must be a string");
    hosted->framing = framing->get<std::string>();
    if (hosted->framing != "length" && hosted->framing != "plus" && hosted->framing != "chunked" &&
        hosted->framing != "close") {
      return error(400, "framing must be length, plus, chunked or close");
    }
  }
  if (const auto drop = body.find("drop_after"); drop != body.end()) {
    // is_number_unsigned rejects negative and fractional values as well as non-numbers.
    if (!drop->is_number_unsigned()) return error(400, "drop_after must be a number");
    hosted->drop_after = drop->get<std::size_t>();
  }
  if (const auto headers = body.find("headers"); headers != body.end()) {
    if (!headers->is_object()) return error(400, "headers must be an object");
    for (const auto& [name, value] : headers->items()) {
      if (!value.is_string()) return error(400, "header values must be strings");
      hosted->headers.emplace_back(name, value.get<std::string>());
    }
  }
  if (const auto hold = body.find("hold"); hold != body.end()) {
    if (!hold->is_boolean()) return error(400, "hold must be a boolean");
    hosted->hold = hold->get<bool>();
  }
  // Taken before chunk encoding, so Content-Length counts payload bytes only.
  hosted->content_length = payload.size();
  hosted->content = std::make_shared<const std::string>(
      hosted->framing == "chunked" ? chunk_encode(payload) : std::move(payload));

  EngineState& s = state();
  std::lock_guard lock(s.mutex);
  // Requests already holding the old record keep it alive through their shared_ptr until they
  // finish.
  s.released.erase(path->get<std::string>());
  s.hosted[path->get<std::string>()] = std::move(hosted);
  return json_response(200, R"({"ok":true})");
}

Response release(const nlohmann::json& body) {
  const auto path = body.find("path");
  if (path == body.end() || !path->is_string()) return error(400, "path must be a string");
  EngineState& s = state();
  {
    std::lock_guard lock(s.mutex);
    s.released.insert(path->get<std::string>());
  }
  // Notified after the lock is dropped; waiters re-check the set under the mutex.
  s.released_changed.notify_all();
  return json_response(200, R"({"ok":true})");
}

Response control(const Request& request, const std::string& path) {
  EngineState& s = state();
  if (path == "/__engine/requests") {
    if (request.method != "GET") return error(405, "method not allowed");
    std::lock_guard lock(s.mutex);
    return json_response(200, to_json_text(s.requests));
  }
  if (request.method != "POST") return error(405, "method not allowed");
  nlohmann::json body = nlohmann::json::object();
  // Parsing with exceptions off yields a discarded value on bad JSON. An empty body counts as {}.
  if (!request.body.empty()) body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return error(400, "body must be a JSON object");

  if (path == "/__engine/manifest") return set_manifest(body, ManifestSlot::Engineer);
  if (path == "/__update/manifest") return set_manifest(body, ManifestSlot::Update);
  if (path == "/__engine/host") return host(body);
  if (path == "/__engine/release") return release(body);
  if (path == "/__engine/reset") {
    std::lock_guard lock(s.mutex);
    s.manifest_status = 404;
    s.manifest_body = R"({"error":"no manifest"})";
    s.update_status = 204;
    s.update_body.clear();
    s.hosted.clear();
    s.released.clear();
    s.requests = nlohmann::json::array();
    return json_response(200, R"({"ok":true})");
  }
  return error(404, "not found");
}

}  // namespace

std::optional<Response> handle_engine_route(const Request& request, const std::string& path,
                                            Store& store) {
  // The update-manifest control path lies outside /__engine/, so it is matched by name.
  if (path.starts_with("/__engine/") || path == "/__update/manifest") return control(request, path);

  EngineState& s = state();
  if (path == kManifestPath) {
    // A status every API request answers with (set through /__control/status) wins, as it
    // does for every other route under /_api/.
    if (store.api_status() != 0) return std::nullopt;
    // The engine manifest is recorded both in the store and in the engine log. The update manifest
    // below goes only into the engine log.
    store.add_record(request);
    note_request(request, path);
    std::lock_guard lock(s.mutex);
    return json_response(s.manifest_status, s.manifest_body);
  }
  if (path == kUpdateManifestPath) {
    note_request(request, path);
    std::lock_guard lock(s.mutex);
    return json_response(s.update_status, s.update_body);
  }

  std::shared_ptr<const Hosted> hosted;
  {
    std::lock_guard lock(s.mutex);
    if (const auto it = s.hosted.find(path); it != s.hosted.end()) hosted = it->second;
  }
  if (!hosted) return std::nullopt;
  store.add_record(request);
  if (hosted->hold) {
    // A held answer waits (on a thread of its own, see engine_route_may_block) for the release.
    std::unique_lock lock(s.mutex);
    // Waits at most 60 seconds, and afterwards answers whether released or not. The predicate also
    // covers a release that came before the wait began, and spurious wakeups.
    s.released_changed.wait_for(lock, std::chrono::seconds(60),
                                [&] { return s.released.contains(path); });
  }
  // Logged after any hold, so /__engine/requests lists a held request only once it is answered.
  note_request(request, path);
  return serve_hosted(*hosted);
}

}  // namespace tovisk::devservice

namespace tovisk::devservice {

// Reads the hosting as it is now; a path re-hosted before the request is handled may answer
// differently.
bool engine_route_may_block(const std::string& path) {
  EngineState& s = state();
  std::lock_guard lock(s.mutex);
  const auto it = s.hosted.find(path);
  return it != s.hosted.end() && it->second->hold;
}

}  // namespace tovisk::devservice
