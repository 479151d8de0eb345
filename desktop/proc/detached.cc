#include "desktop/proc/detached.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>

#include "desktop/proc/pids.h"
#include "desktop/proc/pump.h"

namespace tessarune::desktop::proc {

std::string OwnProgram() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n > 0 && static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  return program_invocation_name;
}

Result<int> StartDetached(const logging::Logger& log, process::Spec spec) {
  Detach(spec);
  std::shared_ptr<process::Child> child = TRY(process::Child::start(spec));
  auto wait_for_exit = [&]() -> Result<void> {
    auto pump = TRY(OutputPump::Start(child, [log](std::string_view chunk) { (void)log.Write(chunk); }));
    // The thread owns the handle: the child is reaped when it ends, never left a zombie.
    std::thread waiter = TRY(spawn([child, pump = std::shared_ptr<OutputPump>(std::move(pump))] {
      (void)child->wait(Context());
      pump->Finish(kDrainGrace);
    }));
    waiter.detach();
    return ok();
  };
  if (auto r = wait_for_exit(); !r) {
    child->kill_group();
    return fail(r.error());
  }
  return child->pid();
}

}  // namespace tessarune::desktop::proc
