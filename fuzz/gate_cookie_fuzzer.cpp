// libFuzzer target for the gateway's parsers: the gate check of "/_api" targets and the reading
// of set-cookie values and cookie files.
//
// Sources: fuzz/gate_cookie_fuzzer.cpp src/origin/gate.cpp src/origin/cookie_jar.cpp
//          src/util/text.cpp
// Include directory: src (nlohmann/json comes from the system).
// Build: clang++ -std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -Isrc <sources>
//
// The first input byte picks what is exercised; the rest is the input. Every branch checks the
// properties the gateway relies on and aborts when one does not hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "origin/cookie_jar.h"
#include "origin/gate.h"

namespace {

using tovisk::net::Headers;
namespace origin = tovisk::origin;

void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

const std::string kSecret = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Does the query of a forwarded target still hold a gate piece?
bool has_gate_piece(std::string_view target) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) {
    return false;
  }
  std::string_view query = target.substr(question + 1);
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (piece.substr(0, piece.find('=')) == origin::kGateQueryKey) {
      return true;
    }
    if (amp == std::string_view::npos) {
      return false;
    }
    query.remove_prefix(amp + 1);
  }
}

// Input: the target, then one "name:value" header per line.
void fuzz_gate(std::string_view input) {
  const std::size_t newline = input.find('\n');
  const std::string_view target = input.substr(0, newline);
  Headers headers;
  if (newline != std::string_view::npos) {
    std::string_view rest = input.substr(newline + 1);
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      const std::size_t colon = line.find(':');
      headers.emplace_back(
          std::string(line.substr(0, colon)),
          colon == std::string_view::npos ? std::string() : std::string(line.substr(colon + 1)));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }

  const origin::GateSplit split = origin::split_query_gate(target);
  require(!has_gate_piece(split.target));
  require(std::string_view(split.target).substr(0, target.find('?')) ==
          target.substr(0, target.find('?')));
  require(split.target.size() <= target.size());
  // Taking the gate out twice changes nothing more.
  const origin::GateSplit again = origin::split_query_gate(split.target);
  require(again.target == split.target);
  require(!again.query_gate);

  const auto passed = origin::check_gate(target, headers, kSecret);
  if (passed) {
    require(*passed == split.target);
  }
  // An empty secret never lets anything through.
  require(!origin::check_gate(target, headers, ""));
  // The secret itself in the header always passes.
  Headers gated = headers;
  gated.insert(gated.begin(), {"X-Tovisk-Origin", kSecret});
  require(origin::check_gate(target, gated, kSecret) == split.target);

  require(origin::constant_time_equals(target, input) == (target == input));
  require(origin::constant_time_equals(target, target));
}

// Input: one set-cookie header value.
void fuzz_set_cookie(std::string_view input) {
  const auto cookie = origin::parse_set_cookie(input);
  if (!cookie) {
    return;
  }
  require(!cookie->name.empty());
  require(cookie->name.find('=') == std::string::npos);
  require(cookie->name.find(';') == std::string::npos);
  require(cookie->value.find(';') == std::string::npos);
  require(!cookie->value.empty() || cookie->deletion);
  // What the jar stores survives the trip through the cookie file.
  const std::vector<origin::CookieEntry> entries = {{cookie->name, cookie->value}};
  const auto reread = origin::parse_cookie_file(origin::serialize_cookie_file(entries));
  require(reread && *reread == entries);
}

// Input: a cookie file.
void fuzz_cookie_file(std::string_view input) {
  const auto entries = origin::parse_cookie_file(input);
  if (!entries) {
    return;
  }
  for (std::size_t i = 0; i < entries->size(); ++i) {
    for (std::size_t j = i + 1; j < entries->size(); ++j) {
      require((*entries)[i].first != (*entries)[j].first);
    }
  }
  const std::string text = origin::serialize_cookie_file(*entries);
  const auto reread = origin::parse_cookie_file(text);
  require(reread && *reread == *entries);
  require(origin::serialize_cookie_file(*reread) == text);
}

// Input: a secret and an origin of any bytes; the script must still come out whole.
void fuzz_script(std::string_view input) {
  const std::string script = origin::gate_script(input, input);
  require(script.starts_with("(function(){"));
  require(script.ends_with("})();"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      fuzz_gate(input);
      break;
    case 1:
      fuzz_set_cookie(input);
      break;
    case 2:
      fuzz_cookie_file(input);
      break;
    default:
      fuzz_script(input);
      break;
  }
  return 0;
}
