// tessarune: the local agent server and its commands.
#include <iostream>
#include <string>
#include <vector>

#include "cmd/tessarune/app.h"
#include "cmd/tessarune/logger.h"

int main(int argc, char** argv) {
  using namespace tessarune::cmd;
  // The program name is skipped, so `tessarune secret list` hands Main just "secret" and "list";
  // descriptor 0 below is the standard input.
  const std::vector<std::string> args(argv + 1, argv + argc);
  const ProcessLogger logger = newLogger();
  const int status = Main(args, {.log = logger.log, .in = 0, .out = std::cout, .err = std::cerr});
  std::cout.flush();
  return status;
}
