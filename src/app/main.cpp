#include "app/startup.h"

int main(int argc, char** argv) { return tovisk::app::run(argc, argv); }
