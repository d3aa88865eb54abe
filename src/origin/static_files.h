// Which file of the UI folder answers a static request, and how it is typed. These are the pure
// rules; the origin server adds the checks that need the file system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovisk::origin {

struct StaticDecision {
  enum class Outcome {
    BadRequest,  // the path would leave the UI folder: 400
    Serve,       // try `file`, then `if_missing`
  };
  // What answers when `file` is not an existing regular file.
  enum class IfMissing {
    NotFound,  // the last path segment names an asset (it holds "."): 404
    Index,     // a client-side route of the web app: index.html
  };

  Outcome outcome = Outcome::BadRequest;
  // The file to try, relative to the UI folder, as UTF-8. Empty when the decoded path cannot name
  // a file at all (it holds a NUL character).
  std::optional<std::string> file;
  IfMissing if_missing = IfMissing::Index;
};

// The decision for a request target that does not begin with "/_api". The query is ignored; the
// path is percent-decoded byte by byte, each byte standing for the character with the same code
// (so the file system sees the UTF-8 form of those characters); leading "/" are dropped and an
// empty path means index.html. A ".." segment (split at "/" and "\"), a rooted path ("\..."),
// a network share ("\\server\share") or a drive prefix ("C:") is refused.
StaticDecision resolve_static_path(std::string_view target);

// The Content-Type for a file name (or a relative path), chosen by its extension after ASCII
// lower-casing; "application/octet-stream" for a name without a known extension.
std::string_view content_type_for(std::string_view file_name);

// The policy sent with every file of the UI folder.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: https:; media-src 'self' blob: https:; font-src 'self' data:; "
    "connect-src 'self' https: wss:; worker-src 'self' blob:; object-src 'none'; "
    "base-uri 'self'";

}  // namespace tovisk::origin
