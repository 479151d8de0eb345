// The watchdog: a second instance of the launcher, in its watch mode, that stops the server's
// whole process group when the desktop process disappears without stopping it. It signals only a
// group whose leader is still the process that was started: a pid that another program reuses
// after the server ended is left alone.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "desktop/logging/logging.h"

namespace tessarune::desktop::proc {

// The server the watchdog guards: its pid and the identity it was started with.
struct Service {
  int PID = 0;
  int PGID = 0;
  std::string Start;
};

struct WatchOptions {
  int DesktopPID = 0;
  Service Target;
  Duration Grace{0};                            // 0 or less: 5 s
  std::function<void(const std::string&)> Log;  // one message a call; absent: nothing is logged
};

// What one look at the server found.
struct Observation {
  bool DesktopGone = false;
  bool ServiceAlive = false;
  bool IdentityKnown = false;    // its identity could be read
  bool IdentityMatches = false;  // with the start time and group the watchdog was given
};

enum class Decision { keep_watching, leave, stop_server };

Observation Observe(const Service& target, bool desktopGone);
// Keep watching while the desktop is there; once it is gone, stop the server only when it is alive
// and still the process that was started, else leave.
Decision Decide(const Observation& o);

// The whole watch: returns when the server is gone, when the desktop is gone (after stopping the
// server, SIGTERM then SIGKILL once Grace passed, or leaving it to whoever owns its pid now), when
// the server's pid belongs to another process from the start, or with ctx's error when ctx ends.
// Fails with "proc: the watchdog needs the desktop pid and the server pid" without both pids.
Result<void> Watch(const Context& ctx, const WatchOptions& opts);

// Starts the watchdog for the server pid: the program (by default this process's own executable)
// with "watch --desktop-pid <ours> --service-pid <pid> --service-pgid <pgid> --service-start
// <start> --grace <grace>", detached in a process group of its own, its output copied into log as
// raw bytes, reaped when it ends. Nothing is started for a pid of 0 or less, nor (logged) when the
// server's identity cannot be read. Fails with "proc: start the watchdog: <cause>".
Result<void> StartWatchdog(const logging::Logger& log, int pid, Duration grace,
                           const std::string& program = {});

}  // namespace tessarune::desktop::proc
