// A parent for the tests of what outlives whom:
//   keep_helper                starts a kept `sleep 1000`, says its pid and exits, dropping the
//                              handle on the way out: the sleep must outlive both.
//   keep_helper record <dir>   the same with the sleep's group recorded under dir: a program that
//                              ended and left a recorded group running.
//   keep_helper die-with-me    starts `sleep 1000` with a parent-death signal from a thread that
//                              ends at once, says its pid once that thread is gone, and waits to
//                              be killed: the sleep must live until then, and not after.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "process/process.h"

namespace {

using namespace tessarune::process;

Spec sleeper() {
  return Spec{.argv = {"/bin/sleep", "1000"}, .in = Stdio::null, .out = Stdio::null, .err = Stdio::null};
}

int started(const tessarune::Result<std::unique_ptr<Child>>& child) {
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().message().c_str());
    return 1;
  }
  std::printf("%d\n", static_cast<int>((*child)->pid()));
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "die-with-me") {
    tessarune::Result<std::unique_ptr<Child>> child = tessarune::fail(tessarune::Error("not started"));
    std::thread([&] {
      Spec s = sleeper();
      s.parent_death_signal = SIGKILL;
      child = Child::start(s);
    }).join();
    if (const int rc = started(child); rc != 0) return rc;
    while (true) ::pause();
  }
  Spec s = sleeper();
  s.kept = true;
  if (mode == "record" && argc > 2) s.group_record = argv[2];
  return started(Child::start(s));
}
