// Answering a static request: the file of the UI folder that resolve_static_path() chose is
// opened, checked and sent, a small one read whole and sent with its head, a larger one from the
// page cache. This is the file-system side of static_files.h, kept apart from it: static_files.cpp
// holds only the pure rules, which tests drive without a UI folder and the fuzzer builds with a
// compiler that cannot take <expected>.
//
// Thread: whichever thread answers the connection: the thread leading the event loop, whose
// sink never waits, or a worker, whose sink waits within the connection's time limits.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "origin/request_head.h"

namespace tovisk::origin {

class AnswerSink;  // origin/connection.h

// Files up to this size are read into the worker's small buffer and go out with the head in one
// send; larger ones go from the page cache with sendfile, so no connection holds a copy.
inline constexpr std::size_t kSmallFileLimit = 16384;

// A file of the UI folder opened for serving.
struct OpenedFile {
  int fd = -1;
  bool regular = false;  // the path names an existing regular file (even when it cannot be opened)
  int open_error = 0;    // why an existing regular file could not be opened
  std::size_t size = 0;

  OpenedFile() = default;
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  ~OpenedFile() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

// What a thread keeps between connections so that serving a request allocates little.
struct AnswerBuffers {
  std::unique_ptr<char[]> small_file = std::make_unique_for_overwrite<char[]>(kSmallFileLimit);
  std::string path;
  std::string head;
};

// The answer to a static request whose body has been read. `ui_prefix` is the UI folder followed
// by "/" (empty for the current folder). An error means the connection ends without an answer.
std::expected<void, std::string> answer_static(const ParsedHead& head, AnswerSink& sink,
                                               AnswerBuffers& buffers, std::string_view ui_prefix);

}  // namespace tovisk::origin
