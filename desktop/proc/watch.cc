/*
 * Waits for the desktop or the server to end and stops the server's process group if the desktop
 * goes first. Watch checks the target's identity, polls both exits through first_event, then looks
 * at the server again with Observe and lets Decide choose. The second look matters because the pid
 * may have passed to another process while the watch was waiting.
 */
#include <signal.h>

#include <fmt/format.h>

#include "desktop/proc/pids.h"
#include "desktop/proc/watchdog.h"

namespace tessarune::desktop::proc {
namespace {

constexpr Duration kDefaultGrace = std::chrono::seconds(5);
// How often the watch looks at its three events; each pid is itself polled every 250 ms.
constexpr Duration kEventPoll = std::chrono::milliseconds(50);

enum class Event { ended, server_gone, desktop_gone };

Event first_event(const Context& ctx, const Signal& server, const Signal& desktop) {
  while (true) {
    // An ended context wins over both exits, so a cancelled watch signals nothing.
    if (ctx.done()) return Event::ended;
    // The server first: when both are gone, the server's end is the news.
    if (server.is_closed()) return Event::server_gone;
    if (desktop.is_closed()) return Event::desktop_gone;
    (void)ctx.wait_for(kEventPoll);
  }
}

}  // namespace

Observation Observe(const Service& target, bool desktopGone) {
  Observation o{.DesktopGone = desktopGone, .ServiceAlive = Alive(target.PID)};
  // When the identity cannot be read, both flags stay false and Decide leaves the server alone.
  if (auto id = IdentityOf(target.PID)) {
    o.IdentityKnown = true;
    // The pid alone proves nothing after reuse; a new process with the same pid but another start
    // time fails this comparison.
    o.IdentityMatches = id->Start == target.Start && id->PGID == target.PGID;
  }
  return o;
}

Decision Decide(const Observation& o) {
  if (!o.DesktopGone) return Decision::keep_watching;
  if (o.ServiceAlive && o.IdentityKnown && o.IdentityMatches) return Decision::stop_server;
  return Decision::leave;
}

Result<void> Watch(const Context& ctx, const WatchOptions& opts) {
  auto log = [&opts]<class... Args>(fmt::format_string<Args...> f, Args&&... args) {
    if (opts.Log) opts.Log(fmt::format(f, std::forward<Args>(args)...));
  };
  const Service& target = opts.Target;
  if (opts.DesktopPID <= 0 || target.PID <= 0) {
    return failf("proc: the watchdog needs the desktop pid and the server pid");
  }
  const Duration grace = opts.Grace > Duration::zero() ? opts.Grace : kDefaultGrace;

  const Observation first = Observe(target, false);
  // Leaves early only on a proven mismatch. A server that is already dead or unreadable goes on to
  // the waits below, where its end is noticed or Decide judges it again.
  if (first.ServiceAlive && first.IdentityKnown && !first.IdentityMatches) {
    log("proc: the watchdog leaves: the pid {} belongs to another process", target.PID);
    return ok();
  }
  auto desktop = WaitExit(opts.DesktopPID);
  if (!desktop) return fail(wrap("proc: the watchdog cannot watch the desktop", desktop.error()));
  auto server = WaitExit(target.PID);
  if (!server) return fail(wrap("proc: the watchdog cannot watch the server", server.error()));

  switch (first_event(ctx, *server, *desktop)) {
    case Event::ended:
      return fail(context_error(ctx));
    case Event::server_gone:
      log("proc: the watchdog leaves: the server {} is gone", target.PID);
      return ok();
    case Event::desktop_gone:
      break;
  }
  if (Decide(Observe(target, true)) != Decision::stop_server) {
    log("proc: the watchdog leaves: the server {} is not the one that was started", target.PID);
    return ok();
  }
  log("proc: the watchdog stops the server {}: the desktop is gone", target.PID);
  // A failed signal is logged but not returned: the wait and the SIGKILL below still follow.
  if (auto r = SignalGroup(target.PGID, SIGTERM); !r) {
    log("proc: the watchdog could not signal the server group: {}", r.error());
  }
  // From here ctx is no longer looked at, so the stop runs to its end. The wait follows the
  // server's own pid, not the other members of its group; with a Grace of 0 it lasts up to 5 s.
  if (!server->wait_for(grace)) {
    log("proc: the watchdog kills the server {}: it did not stop", target.PID);
    (void)SignalGroup(target.PGID, SIGKILL);
  }
  return ok();
}

}  // namespace tessarune::desktop::proc
