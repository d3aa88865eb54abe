// The origin server on its own, for the small-file benchmark: serves the folder named by the
// first argument, prints its port on standard output and runs until it is killed. Requests under
// "/_api" get a plain 200 answer.
#include <unistd.h>

#include <cstdio>
#include <expected>
#include <string>

#include "origin/origin_server.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s UI_FOLDER\n", argv[0]);
    return 2;
  }
  auto server = tovisk::origin::OriginServer::bind();
  if (!server) {
    std::fprintf(stderr, "bind: %s\n", server.error().c_str());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(server->port()));
  std::fflush(stdout);
  std::move(*server).start(
      argv[1], [](const tovisk::origin::PageRequest&, tovisk::origin::PageConnection& connection) {
        return tovisk::origin::write_error_answer(connection, 200, "text/plain", "api");
      });
  for (;;) {
    ::pause();
  }
}
