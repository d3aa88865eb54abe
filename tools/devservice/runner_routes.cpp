/*
 * Turns the HTTP control requests under /__runner/ into calls on a RunnerHub and into JSON
 * answers. handle_runner_control first serves the three reading paths (events, wait, state) for
 * GET or HEAD, parsing the query's since, timeout_ms and connection. Every other path needs POST
 * with a body that is a JSON object. The lever paths (send, ping, pong, close, drop) share one
 * helper that finds the named or newest live connection and answers 409 when there is none. Of
 * these paths only /__runner/wait is reported as one that may block.
 */
#include "runner_routes.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "store.h"

namespace tovisk::devservice {
namespace {

// Used when the wait request gives no timeout_ms.
constexpr std::chrono::milliseconds kDefaultWait{10'000};
// Any larger timeout_ms is cut down to this, ten minutes.
constexpr std::chrono::milliseconds kLongestWait{600'000};

Response error(int status, std::string_view message) {
  return json_response(status, to_json_text({{"error", message}}));
}

// The first value given for the name wins; a repeated parameter after it is ignored.
std::optional<std::string> param(const Query& query, std::string_view name) {
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// Accepts only a whole string of decimal digits that fits in 64 bits: "12" gives 12, while "",
// "12x", "+1", "-1" and anything above 2^64-1 give nullopt.
std::optional<std::uint64_t> number(const std::string& text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The request body as a JSON object; an empty body counts as {}.
std::optional<nlohmann::json> body_object(const Request& request) {
  if (request.body.empty()) return nlohmann::json::object();
  // Parsing without exceptions: malformed JSON comes back as a discarded value rather than
  // throwing.
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  return body;
}

std::optional<std::string> string_field(const nlohmann::json& body, const char* name) {
  const auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint64_t> connection_field(const nlohmann::json& body) {
  const auto it = body.find("connection");
  // A negative, fractional or string "connection" counts as absent, so the lever falls back to the
  // newest connection instead of failing.
  if (it == body.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// The answer carries the id the hub actually resolved, so a caller that named no connection learns
// which one was driven.
Response lever(RunnerHub& hub, const nlohmann::json& body,
               const std::function<void(RunnerConnection&)>& pull) {
  auto [id, live] = hub.connection(connection_field(body));
  if (!live) return error(409, "no runner connected");
  pull(*live);
  return json_response(200, to_json_text({{"ok", true}, {"connection", id}}));
}

}  // namespace

bool is_runner_control_path(const std::string& path) { return path.starts_with("/__runner/"); }

bool runner_control_may_block(const std::string& path) { return path == "/__runner/wait"; }

Response handle_runner_control(const Request& request, const std::string& path, const Query& query,
                               RunnerHub& hub) {
  const std::string& method = request.method;
  // HEAD is served like GET here.
  const bool get = method == "GET" || method == "HEAD";

  if (path == "/__runner/events" || path == "/__runner/wait" || path == "/__runner/state") {
    if (!get) return error(405, "method not allowed");
    std::uint64_t since = 0;
    // since is checked on all three paths, so a bad since fails even /__runner/state, which does
    // not use it.
    if (const auto text = param(query, "since")) {
      const auto value = number(*text);
      if (!value) return error(400, "since must be a number");
      since = *value;
    }
    if (path == "/__runner/state") return json_response(200, to_json_text(hub.state()));
    if (path == "/__runner/events")
      return json_response(200, to_json_text(hub.events_since(since)));

    auto timeout = kDefaultWait;
    if (const auto text = param(query, "timeout_ms")) {
      const auto value = number(*text);
      if (!value) return error(400, "timeout_ms must be a number");
      // Example: timeout_ms=900000 waits at most 600000 ms.
      timeout =
          std::min(std::chrono::milliseconds(static_cast<std::int64_t>(*value)), kLongestWait);
    }
    std::optional<std::uint64_t> connection;
    if (const auto text = param(query, "connection")) {
      connection = number(*text);
      if (!connection) return error(400, "connection must be a number");
    }
    const auto [outcome, event] =
        hub.wait_event(param(query, "kind").value_or(""), connection, since, timeout);
    switch (outcome) {
      case RunnerWaitOutcome::Found:
        return json_response(200, to_json_text(event));
      case RunnerWaitOutcome::TimedOut:
        return error(408, "timed out");
      case RunnerWaitOutcome::ShuttingDown:
        break;
    }
    // Reached only when the hub is shutting down; the connection is closed after this answer
    // rather than kept for another request.
    Response response = error(503, "shutting down");
    response.close = true;
    return response;
  }

  // Any other path, known or not, must be a POST, so an unknown path read with GET answers 405,
  // not 404.
  if (method != "POST") return error(405, "method not allowed");
  const auto body = body_object(request);
  if (!body) return error(400, "body must be a JSON object");

  if (path == "/__runner/token") {
    return json_response(200,
                         to_json_text({{"token", hub.issue_token(string_field(*body, "token"))}}));
  }
  if (path == "/__runner/revoke") {
    // A missing or non-string "token" revokes every token.
    hub.revoke_tokens(string_field(*body, "token"));
    return json_response(200, R"({"ok":true})");
  }
  if (path == "/__runner/upgrade") {
    const auto status = body->find("status");
    int code = 0;
    if (status != body->end()) {
      // Only JSON integers pass: 401 is taken, while 401.5 and "401" are rejected. 101 fails the
      // range check below.
      if (!status->is_number_integer()) return error(400, "status must be a number");
      code = status->get<int>();
      if (code != 0 && (code < 200 || code > 599)) return error(400, "status must be 0 or 200-599");
    }
    const auto hang = body->find("hang");
    // hang holds only when it is the boolean true; any other value leaves it off.
    hub.set_upgrade_mode(code, hang != body->end() && hang->is_boolean() && hang->get<bool>());
    return json_response(200, R"({"ok":true})");
  }
  if (path == "/__runner/count") {
    const auto on = body->find("on");
    if (on == body->end() || !on->is_boolean()) return error(400, "on must be a boolean");
    hub.set_counting(on->get<bool>());
    return json_response(200, R"({"ok":true})");
  }
  if (path == "/__runner/send") {
    std::string text;
    // "text" wins when both are given; otherwise "message" of any JSON type is sent as its
    // serialized text, so {"a":1} goes out as the string {"a":1}.
    if (const auto given = string_field(*body, "text")) {
      text = *given;
    } else if (const auto message = body->find("message"); message != body->end()) {
      text = to_json_text(*message);
    } else {
      return error(400, R"(body needs "text" or "message")");
    }
    const auto binary = body->find("binary");
    const bool as_binary = binary != body->end() && binary->is_boolean() && binary->get<bool>();
    // The lambda captures by reference; lever calls it before returning, so text is still alive
    // when moved.
    return lever(hub, *body, [&](RunnerConnection& live) {
      if (as_binary) {
        live.send_binary(std::move(text));
      } else {
        live.send_text(std::move(text));
      }
    });
  }
  if (path == "/__runner/ping" || path == "/__runner/pong") {
    std::string payload = string_field(*body, "payload").value_or("");
    // A WebSocket control frame's payload is at most 125 bytes; the size is counted in bytes of
    // the string, not in characters.
    if (payload.size() > 125) return error(400, "payload is longer than 125 bytes");
    const bool ping = path == "/__runner/ping";
    return lever(hub, *body, [&](RunnerConnection& live) {
      if (ping) {
        live.ping(std::move(payload));
      } else {
        live.pong(std::move(payload));
      }
    });
  }
  if (path == "/__runner/close") {
    const auto code = body->find("code");
    std::uint16_t close_code = 1000;
    if (code != body->end()) {
      // The 4999 bound keeps the 16-bit cast from wrapping: 65536 would otherwise become 0.
      if (!code->is_number_unsigned() || code->get<std::uint64_t>() > 4999) {
        return error(400, "code must be a close code");
      }
      close_code = static_cast<std::uint16_t>(code->get<std::uint64_t>());
    }
    std::string reason = string_field(*body, "reason").value_or("");
    return lever(hub, *body,
                 [&](RunnerConnection& live) { live.close(close_code, std::move(reason)); });
  }
  if (path == "/__runner/drop") {
    return lever(hub, *body, [](RunnerConnection& live) { live.drop(); });
  }
  // Reached only by a POST with an object body on an unknown path.
  return error(404, "not found");
}

}  // namespace tovisk::devservice
