/*
 * Maps a request path onto files under a root folder and serves each file's bytes with a type
 * chosen by its extension. Paths that look like client-side routes fall back to index.html. serve
 * first limits the methods, then percent-decodes the path and splits it into segments, refusing
 * "..", a backslash or a NUL, and only then joins the segments onto the root. Because decoding
 * comes before splitting, an escape such as %2e%2e is checked as the ".." it decodes to.
 */
#include "webapp_files.h"

#include <array>
#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

namespace tovisk::devservice {
namespace {

// Returns -1 for any non-hex character, which percent_decode treats as a malformed escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Response text_response(int status, std::string body) {
  Response response;
  response.status = status;
  response.content_type = "text/plain; charset=utf-8";
  response.body = std::move(body);
  return response;
}

bool read_file(const std::filesystem::path& file, std::string& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  // Only bad() counts as a read failure, so an empty file yields an empty body.
  if (in.bad()) return false;
  out = std::move(buffer).str();
  return true;
}

// The error-code overload turns a missing or unreadable path into "not a file" instead of
// throwing; directories are not files here.
bool names_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

// Splits a decoded absolute path into its segments; refuses ".." and anything that could step
// outside the root or confuse the file system.
bool safe_segments(std::string_view path, std::vector<std::string>& segments) {
  // The loop runs up to pos == size so the last segment is taken. Empty and "." segments are
  // dropped: "/a//./b/" gives a and b, and "/" gives none.
  if (path.empty() || path.front() != '/') return false;
  std::size_t pos = 1;
  while (pos <= path.size()) {
    const auto next = path.find('/', pos);
    const auto end = next == std::string_view::npos ? path.size() : next;
    std::string_view segment = path.substr(pos, end - pos);
    if (segment == "..") return false;
    if (!segment.empty() && segment != ".") {
      for (const char c : segment) {
        if (c == '\0' || c == '\\') return false;
      }
      segments.emplace_back(segment);
    }
    pos = end + 1;
  }
  return true;
}

}  // namespace

bool percent_decode(std::string_view in, std::string& out, bool plus_is_space) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%') {
      // An escape needs two characters after '%'. For "%4" (size 2), i+2 is 2, which is not below
      // the size, so decoding fails.
      if (i + 2 >= in.size()) return false;
      const int hi = hex_value(in[i + 1]);
      const int lo = hex_value(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // The high digit comes first: "%2F" gives 2*16+15 = 47, which is '/'.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

std::string_view content_type_for(std::string_view file_name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
  }};
  // Only the text after the last dot counts, lowercased, so "logo.PNG" is image/png and "a.tar.gz"
  // falls through to octet-stream.
  const auto dot = file_name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext;
    for (const char c : file_name.substr(dot)) {
      ext.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    for (const auto& [suffix, type] : kTypes) {
      if (ext == suffix) return type;
    }
  }
  return "application/octet-stream";
}

WebAppFiles::WebAppFiles(std::filesystem::path root) : root_(std::move(root)) {}

Response WebAppFiles::serve(std::string_view method, std::string_view path) const {
  if (method != "GET" && method != "HEAD") {
    Response response = text_response(405, "method not allowed\n");
    response.headers.emplace_back("Allow", "GET, HEAD");
    return response;
  }

  std::string decoded;
  std::vector<std::string> segments;
  // plus_is_space is false because '+' is literal in a URL path.
  if (!percent_decode(path, decoded, false) || !safe_segments(decoded, segments)) {
    return text_response(400, "bad path\n");
  }

  std::filesystem::path file = root_;
  for (const auto& segment : segments) file /= segment;

  std::string body;
  // An empty segment list means the root itself, which is never served as a file and falls through
  // to index.html below.
  if (!segments.empty() && names_file(file)) {
    if (!read_file(file, body)) return text_response(500, "read failed\n");
    Response response;
    response.content_type = std::string(content_type_for(segments.back()));
    response.body = std::move(body);
    return response;
  }

  // Client-side routes: no "." in the last segment and no such file.
  const bool route_like = segments.empty() || segments.back().find('.') == std::string::npos;
  if (!route_like) return text_response(404, "not found\n");

  if (!read_file(root_ / "index.html", body)) {
    return text_response(500, "index.html is missing from the web app folder\n");
  }
  Response response;
  response.content_type = "text/html; charset=utf-8";
  response.body = std::move(body);
  return response;
}

}  // namespace tovisk::devservice
