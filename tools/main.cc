// iioinit-sim: boots the driver on a described board and reports what it did (harness/cli.h).
#include <iostream>

#include "harness/cli.h"

int main(int argc, char** argv) { return harness::RunCli(argc, argv, std::cout, std::cerr); }
