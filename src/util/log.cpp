/*
 * Builds the whole line in one buffer and writes it to descriptor 2 directly, bypassing stdio.
 */
#include "util/log.h"

#include <unistd.h>

#include <string>

namespace tovisk {

void log_line(std::string_view area, std::string_view text) {
  std::string line;
  // The 10 extra bytes are "tovisk " (7), ": " (2) and the newline.
  line.reserve(area.size() + text.size() + 10);
  line.append("tovisk ").append(area).append(": ").append(text).push_back('\n');
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) {
      return;  // standard error is gone; logging is best effort
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace tovisk
