/*
 * Runs one server process at a time on a thread of its own. Start claims the slot under the mutex,
 * hands a Launch to that thread and blocks until supervise reports through the promise. supervise
 * then records the child, waits for its end, stores the exit and closes the exited signal that
 * Stop waits on. The mutex guards the state shared by these threads and is released before a join
 * or a wait, since supervise needs it to finish.
 */
#include "desktop/proc/supervisor.h"

#include <signal.h>

#include <future>

#include "base/text.h"
#include "desktop/proc/pump.h"

namespace tessarune::desktop::proc {

// What the dedicated thread of one child is given.
struct Supervisor::Launch {
  process::Spec spec;
  std::promise<Result<void>> report;  // whether the child started
  Signal exited;
  std::shared_ptr<output::Reader> reader;
};

Supervisor::~Supervisor() {
  Stop();
  std::thread last;
  {
    std::lock_guard lock(mu_);
    // Moved out under the lock but joined outside it: supervise takes mu_ on its way out, so
    // joining while holding it would deadlock.
    last = std::move(thread_);
  }
  if (last.joinable()) last.join();
}

Result<void> Supervisor::Start(int port) {
  const logging::Logger log = opts_.Log;
  Launch launch;
  std::thread previous;
  {
    std::lock_guard lock(mu_);
    // starting_ covers the time before child_ is set, so two Start calls at once cannot both
    // launch a server.
    if (starting_ || child_) return failf("proc: the server is already running");
    starting_ = true;
    stopping_ = false;
    last_exit_.reset();
    exited_ = launch.exited;
    reader_ = launch.reader = output::NewReader([log](const output::Notice& n) {
      log.Printf("notice: serving={} exposure={}", text::quote(n.ServingURL), !n.Exposure.empty());
    });
    previous = std::move(thread_);
  }
  // The last child has ended; its thread may still be reading what it left in its pipes.
  if (previous.joinable()) previous.join();

  const std::string addr = fmt::format("127.0.0.1:{}", port);
  launch.spec = process::Spec{
      .argv = {opts_.Bin, "--tessarune-root", opts_.Base, "--config-root", opts_.ConfigRoot},
      .env = EnvMap(ChildEnv(opts_.Base, addr, opts_.ExtraPath)),
      .in = process::Stdio::null,
      // Sent when this process ends, however it ends: the server never outlives its launcher.
      .parent_death_signal = SIGTERM,
  };
  Signal exited = launch.exited;
  // The future has to be taken here, because the next statement moves the promise away with
  // launch.
  std::future<Result<void>> report = launch.report.get_future();
  auto thread =
      spawn([this, launch = std::make_shared<Launch>(std::move(launch))] { supervise(std::move(*launch)); });
  if (thread) {
    std::lock_guard lock(mu_);
    thread_ = std::move(*thread);
  }
  // Blocks until supervise has set the promise, which it does on both of its failure paths and
  // once the child is recorded.
  Result<void> started = thread ? report.get() : fail(thread.error());
  if (!started) {
    {
      std::lock_guard lock(mu_);
      starting_ = false;
    }
    // supervise leaves this signal open when it fails, so it is closed here to release whoever
    // waits on Exited.
    exited.close();
    return fail(wrapf(started.error(), "proc: start {}", opts_.Bin));
  }
  log.Printf("proc: started {} on {}", opts_.Bin, addr);
  return ok();
}

// On Linux the parent-death signal fires when the thread that created the child ends, not just the
// process. The child is therefore started on this thread, which stays until the child has ended.
void Supervisor::supervise(Launch launch) {
  auto started = process::Child::start(launch.spec);
  if (!started) {
    launch.report.set_value(fail(started.error()));
    return;
  }
  std::shared_ptr<process::Child> child = std::move(*started);
  const logging::Logger log = opts_.Log;
  const readerWriter lines(launch.reader);
  auto pump = OutputPump::Start(child, [log, lines](std::string_view chunk) {
    (void)log.Write(chunk);
    lines.Write(chunk);
  });
  if (!pump) {
    // The child already runs but nobody would read its output, so its group is killed and the
    // child reaped before the failure is reported.
    child->kill_group();
    (void)child->wait(Context());
    launch.report.set_value(fail(pump.error()));
    return;
  }
  {
    std::lock_guard lock(mu_);
    child_ = child;
    starting_ = false;
  }
  launch.report.set_value(ok());
  auto status = child->wait(Context());
  {
    std::lock_guard lock(mu_);
    last_exit_ = Ended{.Status = status.value_or(process::ExitStatus{}), .Stopped = stopping_};
    child_.reset();
  }
  // Closed after last_exit_ is stored, so a waiter that wakes finds the result, and before the
  // drain, so Stop does not wait for leftover output.
  launch.exited.close();
  (*pump)->Finish(kDrainGrace);
}

void Supervisor::Stop() {
  std::shared_ptr<process::Child> child;
  Signal exited;
  {
    std::lock_guard lock(mu_);
    child = child_;
    // A copy taken with the child, so a later Start that replaces exited_ does not change what
    // this call waits for.
    exited = exited_;
    if (child) stopping_ = true;  // before the signal: its end is then never taken for a crash
  }
  if (!child) return;
  child->signal_group(SIGTERM);
  if (!exited.wait_for(kStopGrace)) {
    child->signal_group(SIGKILL);
    (void)exited.wait_for(kKillWait);
  }
  opts_.Log.Printf("proc: the server was stopped");
}

bool Supervisor::Alive() const {
  std::lock_guard lock(mu_);
  return child_ != nullptr;
}

int Supervisor::PID() const {
  std::lock_guard lock(mu_);
  return child_ ? child_->pid() : 0;
}

output::Notice Supervisor::Notice() const {
  std::lock_guard lock(mu_);
  return reader_ ? reader_->Notice() : output::Notice{};
}

Signal Supervisor::Exited() const {
  std::lock_guard lock(mu_);
  return exited_;
}

std::optional<Supervisor::Ended> Supervisor::LastExit() const {
  std::lock_guard lock(mu_);
  return last_exit_;
}

}  // namespace tessarune::desktop::proc
