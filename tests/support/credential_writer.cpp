// Writes the two credential files without end, the way the shell does: the session cookie jar
// (through the jar, as the gateway's set-cookie answers do) and the runner token. After each
// round it prints the round's number, so a test can kill it at a point of its choosing.
//   tovisk-credential-writer <folder>
#include <cstdio>
#include <filesystem>
#include <string>

#include "origin/cookie_jar.h"
#include "runner/client/token_file.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tovisk-credential-writer <folder>\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  const auto jar = tovisk::origin::CookieJar::load(folder / tovisk::origin::kCookieFileName);
  // Large values make every write take long enough to be interrupted now and then.
  const std::string padding(64 * 1024, 'p');
  for (unsigned long round = 1;; ++round) {
    const std::string n = std::to_string(round);
    jar->store_set_cookies({{"set-cookie", "sid=" + n + padding + "; Path=/; HttpOnly"},
                            {"set-cookie", "theme=" + n}});
    if (!tovisk::runner::write_runner_token(folder, "token-" + n + padding)) {
      return 1;
    }
    std::printf("%lu\n", round);
    std::fflush(stdout);
  }
}
