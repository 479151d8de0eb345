// The start path: the program, its probe, the base directory, the first configuration tree, and
// the server started on a free port until it answers; restart and stop.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "base/fs.h"
#include "desktop/app/core.h"
#include "desktop/capability/capability.h"
#include "desktop/health/health.h"
#include "desktop/port/port.h"
#include "desktop/proc/pids.h"
#include "desktop/proc/watchdog.h"
#include "process/process.h"

namespace tessarune::desktop::app {

// Does not call beginBusy: serve has already taken the flag on its behalf, and the endBusy here
// releases it.
void App::Core::startup() {
  setState("status.starting", "");
  settle(startService(ctx), "start");
  endBusy();
}

// Ignored while a start, restart or update is under way. stopService also closes the window, and
// settle opens it again once the new server answers.
void App::Core::restart() {
  if (!beginBusy()) return;
  setState("status.starting", "");
  stopService();
  settle(startService(ctx), "restart");
  endBusy();
}

void App::Core::settle(const Result<void>& started, std::string_view verb) {
  if (started) {
    showService();
    openUI();
    return;
  }
  log.Printf("app: the service did not {}: {}", verb, started.error());
  // Quitting cancels the context and so makes a running start fail; that failure is logged but not
  // shown as an error.
  if (!reportable()) return;
  markService("status.failed");
  showService();
  showError(started.error());
}

// Finds and probes the program, settles the base directory, makes sure of a configuration tree and
// then launches. Each step stores its result under mu for the next ones, so the order matters:
// init and the launch read bin, base and configRoot from there.
Result<void> App::Core::startService(const Context& c) {
  const std::string found = TRY(resolveBinary());
  {
    std::lock_guard lock(mu);
    bin = found;
  }
  const capability::Capabilities caps = TRY(capability::Probe(c, found));
  if (!caps.Usable()) return fail(Error(catalog().Text("error.binaryTooOld")));
  log.Printf("app: the tessarune at {} speaks the new root model", found);
  const std::string b = resolveBase();
  {
    std::lock_guard lock(mu);
    base = b;
    configRoot = b + "/configs";
  }
  log.Printf("app: the base directory is {}", b);
  TRY(ensureConfigTree(c));
  return spawnAndWait(c);
}

// The managed program wins over one on PATH. An update installs to that same managed path, so the
// next start picks up the new file even if the old server came from PATH.
Result<std::string> App::Core::resolveBinary() const {
  const std::string managed = paths.Binary();
  struct stat st {};
  if (::stat(managed.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return managed;
  if (auto found = process::look_path("tessarune")) return *found;
  return fail(catalog().Errorf("error.binaryNotFound", managed));
}

// The first non-empty source wins: the setting, TESSARUNE_ROOT, HOME, then the launcher's own
// root. With neither of the first two and HOME=/home/u, the base is /home/u/.tessarune and the
// configuration root /home/u/.tessarune/configs.
std::string App::Core::resolveBase() const {
  {
    std::lock_guard lock(mu);
    if (!cfg.TessaruneRoot.empty()) return cfg.TessaruneRoot;
  }
  if (const char* root = std::getenv("TESSARUNE_ROOT"); root != nullptr && *root != '\0') return root;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::string(home) + "/.tessarune";
  }
  return paths.Root + "/tessarune";
}

Result<void> App::Core::ensureConfigTree(const Context& c) {
  std::string server, b, root;
  std::vector<std::string> extra;
  {
    std::lock_guard lock(mu);
    server = bin;
    b = base;
    root = configRoot;
    extra = cfg.Paths.ExtraPath;
  }
  // This one file stands for the whole tree: when it exists, init is not run and the tree is left
  // as it is.
  if (fs::exists(root + "/agents/main.md")) return ok();
  log.Printf("app: the configuration tree is missing, running init");
  auto ran = process::run(c, process::Spec{.argv = {server, "init", "--config-root", root},
                                           .env = proc::EnvMap(proc::ChildEnv(b, "", extra)),
                                           .in = process::Stdio::null});
  if (ran) {
    (void)log.Write(ran->out);
    (void)log.Write(ran->err);
    // Folds a bad exit into the same error as a failed launch, after the output has been logged,
    // so both end in error.initFailed.
    if (!ran->status.exited() || ran->status.code != 0) ran = fail(Error(ran->status.text()));
  }
  if (!ran) return fail(catalog().Errorf("error.initFailed", ran.error()));
  log.Printf("app: the configuration tree is ready at {}", root);
  return ok();
}

Result<void> App::Core::spawnAndWait(const Context& c) {
  proc::Options opts{.Log = log};
  {
    std::lock_guard lock(mu);
    opts.Bin = bin;
    opts.Base = base;
    opts.ConfigRoot = configRoot;
    opts.ExtraPath = cfg.Paths.ExtraPath;
  }
  Error last("");
  // Tries up to three times, each with a new port. A server that fails to start or to answer uses
  // up an attempt, whereas a failure to get a port or write the lock record ends the start at
  // once.
  for (int attempt = 1; attempt <= kStartAttempts; ++attempt) {
    if (c.done()) return fail(context_error(c));
    const int p = TRY(port::Free());
    setPort(p);
    // Written before the server starts, so that a second launch can read the port and hand over to
    // it.
    TRY(lock::Write(paths.Lock, instanceRecord(p)));
    auto next = std::make_shared<proc::Supervisor>(opts);
    std::shared_ptr<proc::Supervisor> previous;
    {
      std::lock_guard lock(mu);
      previous = std::exchange(sup, next);
    }
    previous.reset();  // its child has ended; the wait for its thread happens outside the lock
    if (auto started = next->Start(p); !started) {
      log.Printf("app: attempt {}: {}", attempt, started.error());
      last = started.error();
      continue;
    }
    const std::string address = fmt::format("127.0.0.1:{}", p);
    // The callback reports whether the child still runs, and holds the supervisor for as long as
    // the wait keeps it.
    if (auto ready = health::Default().Wait(c, address, [next] { return next->Alive(); }); !ready) {
      log.Printf("app: attempt {}: {}", attempt, ready.error());
      // The unanswering server is stopped before the next attempt, so that two do not run side by
      // side.
      next->Stop();
      last = ready.error();
      continue;
    }
    const output::Notice notice = next->Notice();
    // A mismatch is only logged: the health check has already had its answer at address.
    if (!notice.ServingURL.empty() && notice.ServingURL.find(address) == std::string::npos) {
      log.Printf("app: the server announced {} but the desktop opened {}", notice.ServingURL, address);
    }
    if (!notice.Exposure.empty()) log.Printf("app: the server is exposed: {}", notice.Exposure);
    if (auto watched = proc::StartWatchdog(log, next->PID(), kWatchdogGrace, program); !watched) {
      log.Printf("app: the watchdog could not be started: {}", watched.error());
    }
    // Recorded before the watcher starts. In the other order, a server that ended at once could
    // have its stopped state overwritten with running.
    markService("status.running");
    watchService(next);
    return ok();
  }
  return fail(catalog().Errorf("error.serviceDown", kStartAttempts, last));
}

void App::Core::stopService() {
  std::shared_ptr<proc::Supervisor> current;
  {
    std::lock_guard lock(mu);
    current = sup;
  }
  // Stop runs without mu, since it may wait for the child while other threads need the state.
  if (current) current->Stop();
  if (auto window = lock::Read(paths.UILock); window && isWindowProcess(static_cast<int>(window->PID))) {
    (void)proc::Kill(static_cast<int>(window->PID));
  }
  (void)lock::Remove(paths.UILock);
}

void App::Core::watchService(const std::shared_ptr<proc::Supervisor>& s) {
  // Holds neither the application nor the supervisor: either may go first, and a supervisor that
  // goes stops its child, which ends the wait.
  std::thread([weak = weak_from_this(), server = std::weak_ptr(s), exited = s->Exited()] {
    // The weak pointers are locked only after the wait, so this thread keeps neither object alive
    // while the server runs.
    exited.wait();
    auto core = weak.lock();
    auto ended = server.lock();
    if (core && ended) core->serviceEnded(*ended);
  }).detach();
}

void App::Core::serviceEnded(const proc::Supervisor& s) {
  const auto ended = s.LastExit();
  // An exit that was asked for, as in a restart or quit, is not news to the user.
  if (!ended || ended->Stopped) return;
  const std::string how = ended->Status.text();
  {
    // Checked and recorded at once: a restart that replaces the supervisor records after it.
    std::lock_guard lock(mu);
    // Comparing addresses is sound because the watcher holds s during this call, so a newer
    // supervisor cannot occupy the same memory.
    if (sup.get() != &s) return;
    serviceStatus = "status.stopped";
    serviceDetail = how;
  }
  log.Printf("app: the server ended by itself ({}); Restart starts it again", how);
  showService();
}

void App::Core::markService(std::string_view status, std::string detail) {
  std::lock_guard lock(mu);
  serviceStatus = status;
  serviceDetail = std::move(detail);
}

// showMu stays held from reading the state to showing it, so a slower thread cannot put an older
// state over a newer one. The order is showMu, then mu; taking them the other way round could
// deadlock.
void App::Core::showService() {
  std::lock_guard order(showMu);
  std::string status, detail;
  {
    std::lock_guard lock(mu);
    status = serviceStatus;
    detail = serviceDetail;
  }
  // mu must be free by now: addr and setState both lock it, and a std::mutex cannot be locked
  // twice by one thread.
  setState(status, status == "status.running" ? addr() : "", detail);
}

std::string App::Core::servingAddr() const {
  std::shared_ptr<proc::Supervisor> current;
  {
    std::lock_guard lock(mu);
    current = sup;
  }
  // The port keeps its last value after a server ends, so the child itself is asked whether it
  // lives before the address is given out.
  return current && current->Alive() ? addr() : "";
}

}  // namespace tessarune::desktop::app
