// The runner channel's messages. Every message is one JSON object in one text frame; the ones the
// runner builds are compact, with their keys in ascending byte order at every level.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tovisk::runner {

// Compact JSON text with keys in ascending byte order (the default object type keeps them
// sorted). Text that is not UTF-8 is replaced rather than refused, so building never throws.
std::string compact_json(const nlohmann::json& value);

// {"type":"heartbeat"}
inline constexpr std::string_view kHeartbeatText = R"({"type":"heartbeat"})";

// The error of a request the runner did not act on.
inline constexpr std::string_view kRequestIgnored = "That request was ignored.";

// The reply to a text that is not JSON; the only result without a requestId.
inline constexpr std::string_view kIgnoredRequestText =
    R"({"error":"That request was ignored.","ok":false,"type":"result"})";

// A result with `ok` true and the payload.
std::string result_ok(std::string_view request_id, const nlohmann::json& payload);
// A result with `ok` false and a user-facing error text.
std::string result_error(std::string_view request_id, std::string_view error);

// Progress of an engineer install, 0 to 100 (values outside are clamped).
std::string engine_setup_message(std::string_view engine_id, int percent);
// One line of agent output, without its line ending.
std::string engine_out_message(std::string_view engine_id, std::string_view line);
// The agent ended.
std::string engine_exit_message(std::string_view engine_id);

// What an incoming message asks for. Fields that are absent or of another type read as empty
// strings, and `args` as null.
struct RequestEnvelope {
  std::string request_id;
  std::string op;
  std::string cwd;
  nlohmann::json args;

  // A string argument of `args`; empty when absent or not a string.
  std::string arg(std::string_view name) const;
};

RequestEnvelope read_envelope(const nlohmann::json& message);

}  // namespace tovisk::runner
