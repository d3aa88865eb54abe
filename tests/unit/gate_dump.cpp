// Prints the gate script for the secret and the origin given as the first two arguments, so
// gate_script.test.mjs can run it in a JavaScript engine.
#include <iostream>

#include "origin/gate.h"

int main(int argc, char** argv) {
  std::cout << tovisk::origin::gate_script(argc > 1 ? argv[1] : "", argc > 2 ? argv[2] : "");
  return 0;
}
