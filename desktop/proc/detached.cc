/*
 * Starts detached children and gives each a waiter thread that reaps it and finishes copying its
 * output to the log. The waiters share one process-wide count under a mutex: StartDetached raises
 * it, a finished waiter lowers it, and WaitDetached sleeps until it reaches zero.
 */
#include "desktop/proc/detached.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "desktop/proc/pids.h"
#include "desktop/proc/pump.h"

namespace tessarune::desktop::proc {
namespace {

// The waiters still running. Never destroyed: a waiter may still run while the process ends.
struct Waiters {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};

Waiters& waiters() {
  static Waiters* w = new Waiters;
  return *w;
}

void waiter_done() {
  Waiters& w = waiters();
  {
    std::lock_guard lock(w.mu);
    --w.running;
  }
  w.cv.notify_all();
}

}  // namespace

std::string OwnProgram() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink adds no terminating NUL, so the length comes from n; a completely filled buffer may
  // be a cut path and is not used.
  if (n > 0 && static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  return program_invocation_name;
}

Result<int> StartDetached(const logging::Logger& log, process::Spec spec) {
  Detach(spec);
  std::shared_ptr<process::Child> child = TRY(process::Child::start(spec));
  auto wait_for_exit = [&]() -> Result<void> {
    auto pump = TRY(OutputPump::Start(child, [log](std::string_view chunk) { (void)log.Write(chunk); }));
    {
      // Counted before the thread exists, so that WaitDetached cannot see zero while a waiter is
      // about to start.
      std::lock_guard lock(waiters().mu);
      ++waiters().running;
    }
    // The thread owns the handle: the child is reaped when it ends, never left a zombie.
    auto waiter = spawn([child, pump = std::shared_ptr<OutputPump>(std::move(pump))]() mutable {
      (void)child->wait(Context());
      // The pump and the child handle are dropped before the count falls, so a true result of
      // WaitDetached means that both references are gone.
      pump->Finish(kDrainGrace);
      pump.reset();
      child.reset();
      waiter_done();
    });
    if (!waiter) {
      // No thread runs to lower the count, so it is taken back here.
      waiter_done();
      return fail(waiter.error());
    }
    waiter->detach();
    return ok();
  };
  // The child is already running at this point; without a pump or a waiter its group is killed
  // rather than left running unwatched.
  if (auto r = wait_for_exit(); !r) {
    child->kill_group();
    return fail(r.error());
  }
  return child->pid();
}

bool WaitDetached(Duration limit) {
  Waiters& w = waiters();
  std::unique_lock lock(w.mu);
  return w.cv.wait_for(lock, limit, [&] { return w.running == 0; });
}

}  // namespace tessarune::desktop::proc
