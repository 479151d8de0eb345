// The bridge between the runtime and a turn's loop: the task that starts the loop and waits for its
// end, stopping a loop, and what happens once a loop has ended.
#include <malloc.h>

#include <system_error>
#include <thread>

#include "base/workers.h"
#include "run/diagnostics.h"
#include "run/runtime.h"
#include "run/slot.h"

namespace tessarune::run {

namespace {

const Error errLoopExitedEarly("the run's loop exited before the run finished");

constexpr Duration kReturnPagesDelay = std::chrono::seconds(1);

// Closes the row of a turn whose loop ended while it was still open: by the loop's exit reason, or
// as interrupted without one.
Result<void> closeOpenRow(runRow row, const framework::ExitState& exit) {
  if (row.isClosed()) return ok();
  if (exit.reason) return row.finishWithError(*exit.reason);
  return row.finish(storage::RunState::interrupted, "interrupted", errLoopExitedEarly.message());
}

}  // namespace

void Runtime::detached(std::function<void()> task) {
  try {
    workers::Thread(task).detach();  // a copy: the task still runs here when no thread can be had
  } catch (const std::system_error& e) {
    // Slower, never wrong: no caller holds a lock.
    logf(log_, "no thread for a turn's task, running it in place: {}", e.what());
    task();
  }
}

void Runtime::startLoop(const std::shared_ptr<turnLoop>& l, const Context& ctx) {
  {
    std::lock_guard lock(l->mu);
    l->watched = true;
  }
  // Started here, not on the bridge, so the turn does not wait for one more thread to be scheduled.
  l->loop->start(ctx);
  detached([self = shared_from_this(), l] {
    if (!l->loop->done().wait(l->turn->parked())) {
      // The turn completed and its loop goes idle: nobody waits for an idle loop, unless the
      // runtime stopped it meanwhile.
      {
        std::lock_guard lock(l->mu);
        if (!l->stopping) {
          l->watched = false;
          return;
        }
      }
      l->loop->done().wait();
    }
    self->loopExited(l);
  });
}

void Runtime::stopLoop(const std::shared_ptr<turnLoop>& l) {
  bool watch = false;
  {
    std::lock_guard lock(l->mu);
    l->stopping = true;
    watch = !l->watched;
    l->watched = true;
  }
  l->loop->stop_now();
  // Never on this thread: the stopper may be the one that waits for the end handling.
  if (watch) {
    detached([self = shared_from_this(), l] {
      l->loop->done().wait();
      self->loopExited(l);
    });
  }
}

void Runtime::letGoWhenIdle(const std::shared_ptr<Turn>& t) {
  std::shared_ptr<sessionState> slot = lookup(t->SessionID());
  std::shared_ptr<turnLoop> l = slot ? slot->currentLoop() : nullptr;
  if (!l || l->turn != t) return;
  // The timer holds neither the runtime nor the loop: a loop that goes first takes its timer along.
  auto [timer, cancel] = with_timeout(Context(), cfg_.IdleLoopTTL);
  DoneRegistration reg = timer.on_done([weak = weak_from_this(), wl = std::weak_ptr(l)] {
    auto self = weak.lock();
    auto loop = wl.lock();
    if (self && loop) self->letGo(loop);
  });
  std::lock_guard lock(l->mu);
  l->idle = timer;
  l->letGo = std::move(reg);
}

void Runtime::letGo(const std::shared_ptr<turnLoop>& l) {
  std::shared_ptr<sessionState> slot = lookup(l->sessionID);
  if (!slot) return;
  {
    std::lock_guard lock(slot->mu);
    if (slot->loop != l || slot->turn) return;  // a newer turn holds the slot
    slot->loop.reset();
  }
  stopLoop(l);  // its end goes by the displaced road: nothing of the completed turn is left to do
  removeStateIfIdle(l->sessionID);
  returnFreePagesSoon();
}

void Runtime::returnFreePagesSoon() {
  std::lock_guard lock(trimMu_);
  if (trimTimer_.deadline() && !trimTimer_.done()) return;  // one is due already
  // The allocator keeps what a turn freed among what stays, and so the process's memory would
  // only grow; one return a second covers a burst of sessions going idle.
  trimTimer_ = with_timeout(Context(), kReturnPagesDelay).first;
  trimDone_ = trimTimer_.on_done([] { ::malloc_trim(0); });
}

void Runtime::loopExited(const std::shared_ptr<turnLoop>& l) {
  {
    std::lock_guard lock(l->mu);
    if (std::exchange(l->handled, true)) return;
  }
  Turn& t = *l->turn;
  const std::string& id = l->sessionID;
  const framework::ExitState exit = l->loop->exit_state();
  std::shared_ptr<sessionState> slot = lookup(id);
  t.cancelContext();

  if (!slot || slot->currentLoop() != l) {
    // Displaced by a newer claim (or its session forgotten): the newer turn owns the session now,
    // so nothing this turn held is persisted.
    t.lease_.release();
    (void)closeOpenRow(t.row(), exit);  // a failed write stays for the session's next turn
    keepUnwritten(t);
    t.closeEvents(exit.reason);
    if (slot) {
      slot->markTurnDone(l->turn);
    } else {
      t.markReleased();
    }
    l->exited.close();
    return;
  }

  if (exit.reason)
    log_.info(std::string(kLogPrefix) + "loop exited", {{"session", id}, {"reason", *exit.reason}});
  t.lease_.release();
  auto [persisted, store_err] = writeHeldApproval(t);
  if (t.takeAwaitingApproval()) {
    // Without the stored approval nothing can resume the run: the row says why.
    Result<void> closed = store_err ? t.row().finishWithError(*store_err)
                                    : t.row().finish(storage::RunState::waiting_approval, "", "");
    if (!closed) failStorage(t, closed.error());
  }
  if (auto closed = closeOpenRow(t.row(), exit); !closed) failStorage(t, closed.error());
  keepUnwritten(t);
  // A loop that ended before its agent started (a checkpoint that cannot be loaded or resumed)
  // tells the turn's waiter why, instead of leaving it to its start timeout.
  if (!t.ready_.is_closed()) t.fail(exit.reason.value_or(errLoopExitedEarly));
  for (const contract::PendingInterrupt& p : persisted) {
    announcer_.publish(
        id, contract::RunEvent{
                .Kind = contract::RunEventKind::approval_pending, .RunID = t.RunID, .Pending = {p}});
  }
  t.closeEvents(exit.reason);
  slot->releaseRound(l->turn, l);
  removeStateIfIdle(id);
  l->exited.close();
}

std::pair<std::vector<contract::PendingInterrupt>, std::optional<Error>> Runtime::writeHeldApproval(Turn& t) {
  std::vector<contract::PendingInterrupt> pending = t.takePending();
  // An aborted turn's approvals are void: the user stopped the turn that asked.
  if (pending.empty() || is(t.failure(), ErrCanceled)) return {};
  auto s = session(Context(), t.SessionID());
  if (!s) {
    logf(log_, "session={} failed to persist the pending approval: {}", t.SessionID(), s.error());
    return {{}, s.error()};
  }
  if (auto r = (*s)->SetPendingApproval(storage::PendingApproval{.Interrupts = pending}); !r) {
    logf(log_, "session={} FAILED to persist pending approval {}: {}", t.SessionID(),
         pending.front().InterruptID, r.error());
    return {{}, failStorage(t, r.error())};
  }
  for (const contract::PendingInterrupt& p : pending) {
    recordOperation(log_, s->get(),
                    storage::Operation{.Kind = std::string(storage::OpApprovalRequested),
                                       .Actor = std::string(storage::ActorSystem),
                                       .InterruptID = p.InterruptID,
                                       .ToolName = p.Detail ? p.Detail->ToolName : std::string()});
  }
  return {std::move(pending), std::nullopt};
}

}  // namespace tessarune::run
