#include "origin/static_files.h"

#include <array>
#include <utility>

#include "util/text.h"

namespace tovisk::origin {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Appends the character whose code is the byte `b` (U+0000 to U+00FF) as UTF-8.
void append_byte_as_character(std::string& out, unsigned char b) {
  if (b < 0x80) {
    out.push_back(static_cast<char>(b));
  } else {
    out.push_back(static_cast<char>(0xC0 | (b >> 6)));
    out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
  }
}

// Percent-decodes byte by byte. Sequences are not reassembled: "%C3%A9" is the two characters
// U+00C3 U+00A9, and a raw UTF-8 byte of the target is likewise one character of its own.
std::string percent_decode(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 8);
  for (std::size_t i = 0; i < path.size(); ++i) {
    auto b = static_cast<unsigned char>(path[i]);
    if (b == '%' && i + 2 < path.size()) {
      const int high = hex_value(path[i + 1]);
      const int low = hex_value(path[i + 2]);
      if (high >= 0 && low >= 0) {
        b = static_cast<unsigned char>(high * 16 + low);
        i += 2;
      }
    }
    append_byte_as_character(out, b);
  }
  return out;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// True when the relative path would not stay inside the UI folder: a ".." segment, a rooted or
// network-share path, or a drive prefix. Both separators count, whatever the platform, so the
// same request is refused everywhere.
bool escapes_folder(std::string_view path) {
  if (!path.empty() && path.front() == '\\') {
    return true;
  }
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') {
    return true;
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    if (path.substr(start, end - start) == "..") {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// The last "/"-separated segment of the path as the client wrote it, trailing "/" ignored.
std::string_view last_segment(std::string_view raw_path) {
  raw_path = text::trim_trailing_slashes(raw_path);
  const std::size_t slash = raw_path.rfind('/');
  return slash == std::string_view::npos ? raw_path : raw_path.substr(slash + 1);
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kContentTypes{{
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain; charset=utf-8"},
}};

}  // namespace

StaticDecision resolve_static_path(std::string_view target) {
  const std::string_view raw_path = target.substr(0, target.find('?'));
  std::string decoded = percent_decode(raw_path);
  const std::size_t first_kept = decoded.find_first_not_of('/');
  decoded.erase(0, first_kept == std::string::npos ? decoded.size() : first_kept);
  if (decoded.empty()) {
    decoded = "index.html";
  }

  StaticDecision decision;
  if (escapes_folder(decoded)) {
    decision.outcome = StaticDecision::Outcome::BadRequest;
    return decision;
  }
  decision.outcome = StaticDecision::Outcome::Serve;
  // A NUL cannot be part of a file name; such a path names no file.
  if (decoded.find('\0') == std::string::npos) {
    decision.file = std::move(decoded);
  }
  decision.if_missing = last_segment(raw_path).find('.') == std::string_view::npos
                            ? StaticDecision::IfMissing::Index
                            : StaticDecision::IfMissing::NotFound;
  return decision;
}

std::string_view content_type_for(std::string_view file_name) {
  constexpr std::string_view kDefault = "application/octet-stream";
  const std::size_t slash = file_name.rfind('/');
  if (slash != std::string_view::npos) {
    file_name.remove_prefix(slash + 1);
  }
  // A leading dot starts a hidden name, not an extension (".woff" has none).
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) {
    return kDefault;
  }
  const std::string_view extension = file_name.substr(dot + 1);
  for (const auto& [known, type] : kContentTypes) {
    if (text::iequals_ascii(extension, known)) {
      return type;
    }
  }
  return kDefault;
}

}  // namespace tovisk::origin
