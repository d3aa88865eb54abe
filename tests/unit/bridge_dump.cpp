// Prints the `app` webview's init script so the bridge's behaviour can be checked in a JavaScript
// engine by bridge_behaviour.test.mjs.
#include <iostream>

#include "shell/bridge.h"

int main() {
  std::cout << tovisk::shell::compose_init_script(std::string("/*gate*/"), "https://app.example");
  return 0;
}
