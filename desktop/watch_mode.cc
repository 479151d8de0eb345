// The watchdog mode: watches the desktop for the server and stops the server's group when the
// desktop is gone (proc::Watch).
#include <signal.h>

#include <cstdio>

#include "base/time.h"
#include "cli/signals.h"
#include "desktop/modes.h"
#include "desktop/proc/watchdog.h"

namespace tessarune::desktop {
namespace {

// Each line is one write: the desktop copies standard error into its log.
void logLine(const std::string& message) {
  const std::string line = "watch: " + message + "\n";
  (void)!std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

int runWatch(Args args) {
  cli::FlagSet flags("tessarune-desktop watch");
  int64_t desktop = 0, service = 0, pgid = 0;
  std::string start;
  Duration grace{};
  flags.int_var(&desktop, "desktop-pid", 0, "the pid of the desktop to watch");
  flags.int_var(&service, "service-pid", 0, "the pid of the service to stop");
  flags.int_var(&pgid, "service-pgid", 0, "the process group of the service");
  flags.string_var(&start, "service-start", "", "the start-time token of the service");
  flags.duration_var(&grace, "grace", std::chrono::seconds(5), "how long the service gets to stop by itself");
  if (!parseFlags(flags, args)) return 2;
  const auto positive_pid = [](int64_t v) { return v > 0 && v <= INT32_MAX; };
  if (!positive_pid(desktop) || !positive_pid(service) || !positive_pid(pgid)) {
    std::fputs("tessarune-desktop watch: --desktop-pid, --service-pid and --service-pgid are required\n",
               stderr);
    return 2;
  }
  // Standard error is a pipe whose reader is the desktop: exactly when the desktop dies, a write
  // would raise SIGPIPE and end the watchdog before it stops the server. A failed write is dropped.
  ::signal(SIGPIPE, SIG_IGN);
  auto signals = cli::SignalContext::start();
  if (!signals) {
    std::fprintf(stderr, "tessarune-desktop watch: %s\n", signals.error().message().c_str());
    return 1;
  }
  const proc::WatchOptions opts{
      .DesktopPID = static_cast<int>(desktop),
      .Target = {.PID = static_cast<int>(service), .PGID = static_cast<int>(pgid), .Start = start},
      .Grace = grace,
      .Log = logLine,
  };
  if (auto watched = proc::Watch((*signals)->context(), opts); !watched) {
    std::fprintf(stderr, "tessarune-desktop watch: %s\n", watched.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace tessarune::desktop
