// libFuzzer target for the cookie file loader: the session cookie file is read from disk at every
// start, whatever an earlier run, a crash or another program left in it.
//
// The input is the file's content. CookieJar::load reads it from a real file; the checks: the jar
// never holds two cookies of one name, its Cookie header is built from its entries, and what the
// jar saves after a change loads back as the same entries.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "origin/cookie_jar.h"

namespace {

namespace fs = std::filesystem;
namespace origin = tovisk::origin;

void require(bool condition) {
  if (!condition) std::abort();
}

// In memory where the system offers it: every save syncs the file, which a disk makes slow.
fs::path scratch_root() {
  std::error_code ec;
  return fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
}

const fs::path& cookie_file() {
  static const fs::path path = scratch_root() /
                               ("tovisk-fuzz-cookies-" + std::to_string(::getpid())) /
                               "session-cookies.json";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::error_code ec;
  fs::create_directories(cookie_file().parent_path(), ec);
  std::ofstream(cookie_file(), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  const auto jar = origin::CookieJar::load(cookie_file());
  require(jar != nullptr);
  const auto entries = jar->entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    for (std::size_t j = i + 1; j < entries.size(); ++j) {
      require(entries[i].first != entries[j].first);
    }
  }
  const std::string header = jar->cookie_header();
  for (const auto& [name, value] : entries) {
    if (!value.empty()) require(header.find(name + "=" + value) != std::string::npos);
  }

  // A change saves the jar; loading the file again gives the same entries.
  jar->store_set_cookies({{"Set-Cookie", "fuzz=1; Path=/"}});
  const auto saved = jar->entries();
  const auto reloaded = origin::CookieJar::load(cookie_file());
  require(reloaded->entries() == saved);
  return 0;
}
