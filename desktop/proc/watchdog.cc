#include <limits.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"
#include "desktop/proc/pids.h"
#include "desktop/proc/pump.h"
#include "desktop/proc/watchdog.h"

namespace tessarune::desktop::proc {
namespace {

// This process's own program file, else the name it was started under.
std::string own_program() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n > 0 && static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  return program_invocation_name;
}

}  // namespace

Result<void> StartWatchdog(const logging::Logger& log, int pid, Duration grace, const std::string& program) {
  if (pid <= 0) return ok();
  auto id = IdentityOf(pid);
  if (!id) {
    log.Printf("proc: the watchdog is not started: the start time of {} is not readable: {}", pid,
               id.error());
    return ok();
  }
  process::Spec spec{
      .argv = {program.empty() ? own_program() : program, "watch", "--desktop-pid",
               std::to_string(::getpid()), "--service-pid", std::to_string(pid), "--service-pgid",
               std::to_string(id->PGID), "--service-start", id->Start, "--grace",
               text::format_duration(grace)},
      .in = process::Stdio::null,
  };
  // Its own group keeps a signal to ours from reaching it; it must outlive us to do its work.
  Detach(spec);
  auto started = process::Child::start(spec);
  if (!started) return fail(wrap("proc: start the watchdog", started.error()));
  std::shared_ptr<process::Child> child = std::move(*started);
  auto wait_for_exit = [&]() -> Result<void> {
    auto pump = TRY(OutputPump::Start(child, [log](std::string_view chunk) { (void)log.Write(chunk); }));
    // The thread owns the handle: the watchdog is reaped when it ends, never left a zombie.
    std::thread waiter = TRY(spawn([child, pump = std::shared_ptr<OutputPump>(std::move(pump))] {
      (void)child->wait(Context());
      pump->Finish(kDrainGrace);
    }));
    waiter.detach();
    return ok();
  };
  if (auto r = wait_for_exit(); !r) {
    child->kill_group();
    return fail(wrap("proc: start the watchdog", r.error()));
  }
  log.Printf("proc: the watchdog {} watches the desktop for the server {}", child->pid(), pid);
  return ok();
}

}  // namespace tessarune::desktop::proc
