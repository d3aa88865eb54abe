// libFuzzer target for the origin server's reading of untrusted bytes: the request head, the
// static path rules and the content types. Beyond "no crash", it checks the promises the server
// relies on: a refused head says why, a parsed head stays inside the bytes, and a file the server
// would open can never leave the UI folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "origin/request_head.h"
#include "origin/static_files.h"
#include "util/text.h"

namespace {

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A path the server would join to the UI folder: relative, without ".." and without a drive.
void check_stays_inside(std::string_view file) {
  check(!file.empty());
  check(file.front() != '/' && file.front() != '\\');
  check(!(file.size() >= 2 && is_ascii_letter(file[0]) && file[1] == ':'));
  check(file.find('\0') == std::string_view::npos);
  std::size_t start = 0;
  while (start <= file.size()) {
    std::size_t end = file.find_first_of("/\\", start);
    if (end == std::string_view::npos) {
      end = file.size();
    }
    check(file.substr(start, end - start) != "..");
    start = end + 1;
  }
}

void check_static(std::string_view target) {
  const auto decision = tovisk::origin::resolve_static_path(target);
  if (decision.outcome == tovisk::origin::StaticDecision::Outcome::Serve && decision.file) {
    check_stays_inside(*decision.file);
    check(!tovisk::origin::content_type_for(*decision.file).empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const auto result = tovisk::origin::parse_request_head(bytes);
  if (!result.head) {
    check(!result.error.empty());
  } else {
    const auto& head = *result.head;
    check(result.error.empty());
    check(head.body_offset >= 4 && head.body_offset <= bytes.size());
    check(bytes.substr(head.body_offset - 4, 4) == "\r\n\r\n");
    check(!head.method.empty() && !head.target.empty());
    const char* const head_begin = bytes.data();
    const char* const head_end = bytes.data() + head.body_offset - 4;
    for (const auto& [name, value] : head.headers) {
      check(name.empty() || (name.data() >= head_begin && name.data() + name.size() <= head_end));
      check(value.empty() ||
            (value.data() >= head_begin && value.data() + value.size() <= head_end));
    }
    if (!head.target.starts_with("/_api")) {
      check_static(head.target);
    }
  }

  // The path rules also see the raw bytes as a target, whatever a head would allow.
  check_static(bytes);
  check(!tovisk::origin::content_type_for(bytes).empty());
  // The head's own error text and the shared validity check agree on what UTF-8 is.
  check(tovisk::origin::utf8_error(bytes).empty() == tovisk::text::is_valid_utf8(bytes));
  return 0;
}
