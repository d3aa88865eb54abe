// The process-wide record of the local origin. It exists only while the origin server runs; the
// claim of the sign-in flow relies on its absence to choose its fallback.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace tovisk::origin {

class CookieJar;  // origin/cookie_jar.h

struct OriginState {
  std::string origin_url;  // "http://127.0.0.1:<port>"
  std::string api_base;
  std::string gate_secret;  // 64 lowercase hexadecimal characters; never logged or stored
  std::string web_url;
  std::filesystem::path cookie_file;
  std::shared_ptr<CookieJar> cookie_jar;  // the one mutable part, behind its own lock
  std::filesystem::path ui_dir;
};

}  // namespace tovisk::origin
