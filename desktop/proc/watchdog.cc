/*
 * Launches the process that runs the watch, handing it this process's pid and the server's
 * identity on the command line. A server without a readable identity is left unwatched and this
 * still counts as success, so the caller's start is not spoiled by it.
 */
#include <unistd.h>

#include "base/text.h"
#include "desktop/proc/detached.h"
#include "desktop/proc/pids.h"
#include "desktop/proc/watchdog.h"

namespace tessarune::desktop::proc {

Result<void> StartWatchdog(const logging::Logger& log, int pid, Duration grace, const std::string& program) {
  if (pid <= 0) return ok();
  // Read now, while the server is expected to be the one just started: the group and start time
  // found here are what the watch later compares against to notice a reused pid.
  auto id = IdentityOf(pid);
  if (!id) {
    log.Printf("proc: the watchdog is not started: the start time of {} is not readable: {}", pid,
               id.error());
    return ok();
  }
  // Its own group keeps a signal to ours from reaching it; it must outlive us to do its work.
  auto watchdog =
      StartDetached(log, process::Spec{
                             .argv = {program.empty() ? OwnProgram() : program, "watch", "--desktop-pid",
                                      std::to_string(::getpid()), "--service-pid", std::to_string(pid),
                                      "--service-pgid", std::to_string(id->PGID), "--service-start",
                                      id->Start, "--grace", text::format_duration(grace)},
                             .in = process::Stdio::null,
                         });
  if (!watchdog) return fail(wrap("proc: start the watchdog", watchdog.error()));
  log.Printf("proc: the watchdog {} watches the desktop for the server {}", *watchdog, pid);
  return ok();
}

}  // namespace tessarune::desktop::proc
