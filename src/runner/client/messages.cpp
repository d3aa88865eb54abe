/*
 * Builds the runner channel's outgoing JSON texts and reads incoming request envelopes. Every
 * builder except the engine output line goes through compact_json. read_envelope takes its fields
 * through string_field, so a missing field, a field of another type, or a message that is not an
 * object reads as empty instead of throwing.
 */
#include "runner/client/messages.h"

#include <algorithm>

namespace tovisk::runner {
namespace {

// Gives an empty string, never an exception, when `object` is not an object or `name` is absent or
// not a string; a number 5 under that name reads as "".
std::string string_field(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) {
    return {};
  }
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) {
    return {};
  }
  return it->get<std::string>();
}

}  // namespace

std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string result_ok(std::string_view request_id, const nlohmann::json& payload) {
  return compact_json(
      {{"type", "result"}, {"requestId", request_id}, {"ok", true}, {"payload", payload}});
}

std::string result_error(std::string_view request_id, std::string_view error) {
  return compact_json(
      {{"type", "result"}, {"requestId", request_id}, {"ok", false}, {"error", error}});
}

std::string engine_setup_message(std::string_view engine_id, int percent) {
  // std::clamp sends a percent of 150 as 100 and -5 as 0.
  return compact_json({{"type", "engine_setup"},
                       {"engineId", engine_id},
                       {"percent", std::clamp(percent, 0, 100)}});
}

std::string engine_out_message(std::string_view engine_id, std::string_view line) {
  // The busiest message: composed directly, in key order, instead of through an object.
  const auto quoted = [](std::string_view value) { return compact_json(std::string(value)); };
  // The keys engineId, line and type are already in ascending byte order, so this text matches
  // what compact_json would give for the same object. compact_json also quotes and escapes each
  // value as a JSON string.
  return R"({"engineId":)" + quoted(engine_id) + R"(,"line":)" + quoted(line) +
         R"(,"type":"engine_out"})";
}

std::string engine_exit_message(std::string_view engine_id) {
  return compact_json({{"type", "engine_exit"}, {"engineId", engine_id}, {"code", 0}});
}

std::string RequestEnvelope::arg(std::string_view name) const { return string_field(args, name); }

RequestEnvelope read_envelope(const nlohmann::json& message) {
  RequestEnvelope envelope;
  envelope.request_id = string_field(message, "requestId");
  envelope.op = string_field(message, "op");
  envelope.cwd = string_field(message, "cwd");
  if (message.is_object()) {
    const auto it = message.find("args");
    if (it != message.end() && it->is_object()) {
      envelope.args = *it;
    }
  }
  return envelope;
}

}  // namespace tovisk::runner
