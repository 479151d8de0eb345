// tessarune-desktop: one program with three modes, chosen by the first argument only: the tray and
// supervisor (no mode word), the window ("ui") and the watchdog ("watch").
#include <signal.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/modes.h"
#include "desktop/window_mode.h"

namespace tessarune::desktop {
namespace {

struct Mode {
  std::string_view word;
  int (*run)(Args args);
};

// Any other first argument, or none, is the tray mode, which parses all arguments.
const Mode kModes[] = {
    {"ui", runWindow},
    {"watch", runWatch},
};

// SIGUSR1 is the window's wake-up: no other mode may die of one; the window mode unblocks it for its
// handler. Blocked before any thread starts, so that every thread inherits the block.
void blockWakeSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

bool parseFlags(cli::FlagSet& flags, Args args) {
  auto parsed = flags.parse(args);
  if (parsed) return true;
  if (!is(parsed.error(), cli::ErrHelp)) std::fprintf(stderr, "%s\n", parsed.error().message().c_str());
  std::fprintf(stderr, "Usage of %s:\n%s", flags.name().c_str(), flags.defaults().c_str());
  return false;
}

}  // namespace tessarune::desktop

int main(int argc, char** argv) {
  using namespace tessarune::desktop;
  blockWakeSignal();
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string_view first = args.empty() ? std::string_view() : std::string_view(args[0]);
  for (const Mode& mode : kModes) {
    if (first == mode.word) return mode.run(Args(args).subspan(1));
  }
  return runTray(args);
}
