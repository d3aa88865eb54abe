// Prints the page-side framework shim; with the arguments <event> <payload JSON> <source>, prints
// instead the script with which the shell delivers that event. framework_shim.test.mjs runs both.
#include <iostream>

#include "platform/gtk/framework_scripts.h"
#include "shell/framework.h"

int main(int argc, char** argv) {
  if (argc == 4) {
    std::cout << tovisk::shell::event_dispatch_script(argv[1], nlohmann::json::parse(argv[2]),
                                                      argv[3]);
  } else {
    std::cout << tovisk::platform::gtk::kMainWorldShim;
  }
  return 0;
}
