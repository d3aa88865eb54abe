// The service's session cookies, kept by the shell rather than by the webview. The jar is filled
// from every "set-cookie" of the service's answers (gateway and sign-in claim), sent with every
// forwarded request, and kept on disk in the cookie file between runs.
//
// Only names and values are kept: attributes (Path, Domain, Expires, Secure, HttpOnly, SameSite)
// are dropped and every entry goes with every request. Nothing expires an entry except a deletion
// from the service.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The HTTP client's header list (net/http_client.h), spelled out here so that this header needs
// nothing else of the client: the fuzz targets are built with a clang that cannot compile the
// client's std::expected. Both declarations name the same type.
namespace tovisk::net {
using Headers = std::vector<std::pair<std::string, std::string>>;
}  // namespace tovisk::net

namespace tovisk::origin {

// The cookie file's name inside the application data directory.
inline constexpr std::string_view kCookieFileName = "session-cookies.json";

using CookieEntry = std::pair<std::string, std::string>;  // name, value

// One "set-cookie" value as the jar reads it.
struct SetCookie {
  std::string name;
  std::string value;
  bool deletion = false;  // "max-age=0" anywhere in the header value (any case), or empty value
};

// The name and value before the first ";", split at the first "=" and trimmed. Nothing for a
// value without "=", with an empty name, or that is not UTF-8 (the cookie file holds UTF-8 text).
std::optional<SetCookie> parse_set_cookie(std::string_view header_value);

// The cookie file's text: a JSON array of [name, value] string pairs in jar order, without white
// space, e.g. [["a","1"],["b","2"]].
std::string serialize_cookie_file(const std::vector<CookieEntry>& entries);

// Reads that text back; nothing when it is not exactly that shape. A name that appears twice
// keeps its last value, at the later position, as if the entries had been stored one by one.
std::optional<std::vector<CookieEntry>> parse_cookie_file(std::string_view text);

class CookieJar {
 public:
  // An empty jar saved to `file`.
  explicit CookieJar(std::filesystem::path file);
  CookieJar(std::filesystem::path file, std::vector<CookieEntry> entries);

  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;

  // Reads the cookie file into a new jar that saves back to it. A missing, unreadable or
  // malformed file gives an empty jar, silently. The jar is never reloaded afterwards.
  static std::shared_ptr<CookieJar> load(std::filesystem::path file);

  // The entries with a non-empty value as "name=value" joined with "; ", in jar order; empty
  // when there is none.
  [[nodiscard]] std::string cookie_header() const;

  // Applies every "set-cookie" of an answer's headers (name compared without case), in order:
  // the entry of that name is removed and, unless the cookie is a deletion, appended anew at the
  // end. After each accepted value the whole jar is saved. A failed save is ignored; the jar in
  // memory keeps the change.
  void store_set_cookies(const net::Headers& answer_headers);

  [[nodiscard]] std::vector<CookieEntry> entries() const;
  [[nodiscard]] const std::filesystem::path& file() const { return file_; }

 private:
  void apply_locked(const SetCookie& cookie);
  void save_locked() const;

  const std::filesystem::path file_;
  mutable std::mutex
      mutex_;  // held while the header is built, an entry changes, the file is written
  std::vector<CookieEntry> entries_;
};

// Writes the cookie file's text: created owner-only (0600) as a temporary file in the same
// folder, then renamed over the file so a reader never sees half a jar. The folder is created
// when missing. False on any failure; the old file then stays as it was.
bool write_cookie_file(const std::filesystem::path& file, std::string_view text);

}  // namespace tovisk::origin
