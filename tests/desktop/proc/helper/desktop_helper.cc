// A "desktop" for the watchdog's end-to-end test: starts the server under a supervisor, waits until
// it answers, starts the real watchdog for it, says "ready <server pid>" and then lives until it is
// killed (or its standard input closes, which stops the server as a quitting desktop does).
//
//   desktop_proc_helper <server program> <base> <log file> <watchdog program> <grace>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/text.h"
#include "desktop/health/health.h"
#include "desktop/logging/logging.h"
#include "desktop/port/port.h"
#include "desktop/proc/supervisor.h"
#include "desktop/proc/watchdog.h"

namespace {

using namespace tessarune;
using namespace tessarune::desktop;

int fail(const std::string& what) {
  std::fprintf(stderr, "desktop helper: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return fail("usage: <server program> <base> <log file> <watchdog program> <grace>");
  const std::string base = argv[2];
  auto log = logging::New(argv[3]);
  auto grace = text::parse_duration(argv[5]);
  if (!log || !grace) return fail("bad log file or grace");
  proc::Supervisor sup({.Bin = argv[1], .Base = base, .ConfigRoot = base + "/configs", .Log = *log});
  auto port = port::Free();
  if (!port) return fail(port.error().message());
  if (auto r = sup.Start(*port); !r) return fail(r.error().message());
  const std::string addr = "127.0.0.1:" + std::to_string(*port);
  if (auto r = health::Default().Wait(Context(), addr, [&] { return sup.Alive(); }); !r) {
    return fail(r.error().message());
  }
  if (auto r = proc::StartWatchdog(*log, sup.PID(), *grace, argv[4]); !r) return fail(r.error().message());
  std::printf("ready %d\n", sup.PID());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  sup.Stop();
  return 0;
}
