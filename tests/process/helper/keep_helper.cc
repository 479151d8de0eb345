// Starts a kept `sleep 1000`, says its pid and exits, dropping the handle on the way out: the sleep
// must outlive both.
#include <cstdio>

#include "process/process.h"

int main() {
  using namespace tessarune::process;
  auto child = Child::start(Spec{.argv = {"/bin/sleep", "1000"},
                                 .in = Stdio::null,
                                 .out = Stdio::null,
                                 .err = Stdio::null,
                                 .kept = true});
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().message().c_str());
    return 1;
  }
  std::printf("%d\n", static_cast<int>((*child)->pid()));
  return 0;
}
