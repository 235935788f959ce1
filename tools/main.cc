// iioinit-sim: boots the driver on a described board and reports what it did (harness/commands/cli.h).
#include <iostream>

#include "harness/commands/cli.h"

int main(int argc, char** argv) { return harness::RunCli(argc, argv, std::cout, std::cerr); }
