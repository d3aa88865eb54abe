#include <cstdio>
#include <cstdlib>

#include "app/startup.h"

int main(int argc, char** argv) {
  const int code = tovisk::app::run(argc, argv);
  // Detached threads (the sign-in loop, the watcher, the origin server's workers) may still be
  // running: the process ends here without running static destructors under them, so none of
  // them meets an object that exit() has already torn down.
  std::fflush(nullptr);
  std::_Exit(code);
}
