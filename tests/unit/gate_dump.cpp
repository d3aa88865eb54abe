// Prints the gate script for the secret given as the first argument, so gate_script.test.mjs can
// run it in a JavaScript engine.
#include <iostream>

#include "origin/gate.h"

int main(int argc, char** argv) {
  std::cout << tovisk::origin::gate_script(argc > 1 ? argv[1] : "");
  return 0;
}
