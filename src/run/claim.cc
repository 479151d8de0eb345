// Admission and claims: which turn may take a session's slot, opening its row and lease, giving a
// failed claim back, and starting a claimed turn on its loop.
#include <fmt/format.h>

#include "base/ids.h"
#include "fsx/fsx.h"
#include "run/diagnostics.h"
#include "run/runtime.h"
#include "run/slot.h"

namespace tessarune::run {

namespace {

constexpr std::string_view kApprovalPending = "an approval is pending on this session";
constexpr std::string_view kTurnRunning = "a turn is already running on this session";
constexpr std::string_view kCompacting = "the conversation is being compacted";

Error busy(std::string_view why) {
  return Error::with_cause(fmt::format("{}: {}", ErrSessionBusy.message(), why), ErrSessionBusy);
}

}  // namespace

std::optional<Error> Runtime::refusalLocked(const std::string& id, sessionState& slot,
                                            contract::TurnKind kind, bool claiming) {
  if (slot.compacting) return busy(kCompacting);
  if (!slot.turn || !slot.loop) return std::nullopt;
  const bool resumes = kind == contract::TurnKind::resume;
  if (!claiming && resumes) {
    // A resume is refused while a query holds the slot, expired lease or not.
    if (slot.turn->Kind == contract::TurnKind::query) return busy(kTurnRunning);
    return std::nullopt;
  }
  // A resume may claim over a resume: the lease claim decides between them.
  if (claiming && resumes && slot.turn->Kind == contract::TurnKind::resume) return std::nullopt;
  if (leaseExpired(id)) return std::nullopt;
  return busy(kTurnRunning);
}

Result<void> Runtime::ensureIdle(storage::Session& s) {
  auto pending = s.PendingApproval();  // a failed read counts as none
  if (pending && *pending && !(*pending)->Interrupts.empty()) return fail(busy(kApprovalPending));
  return ensureNoLiveTurn(s.ID(), contract::TurnKind::query);
}

Result<void> Runtime::ensureNoLiveTurn(const std::string& id, contract::TurnKind kind) {
  std::shared_ptr<sessionState> slot = lookup(id);
  if (!slot) return ok();
  std::lock_guard lock(slot->mu);
  if (auto refused = refusalLocked(id, *slot, kind, false)) return fail(*refused);
  return ok();
}

Result<claim> Runtime::claimTurn(const Context& ctx, const std::shared_ptr<storage::Session>& s,
                                 contract::TurnKind kind, std::string run_id, std::string parent) {
  if (run_id.empty()) run_id = new_uuid();
  const std::string id = s->ID();
  auto t = std::shared_ptr<Turn>(new Turn(id, kind, run_id, cfg_.LeaseArbiter, cfg_.LeaseTTL, log_));
  claim c{.turn = t, .loop = std::make_shared<turnLoop>(id, t, newLoop(s, t))};
  {
    auto [slot, lock] = lockedSlot(id);
    if (auto refused = refusalLocked(id, *slot, kind, true)) {
      lock.unlock();
      removeStateIfIdle(id);  // the slot may have been made for this claim
      return fail(*refused);
    }
    c.prevTurn = std::exchange(slot->turn, t);
    c.prevLoop = std::exchange(slot->loop, c.loop);
    slot->startedAt = Time::now();
    slot->lastError.reset();
  }
  // A row an earlier run could not close on disk is closed before this run's opens.
  (void)writeUnwritten(*s);

  auto row = openRunRow(
      ctx, *s, RowOwner{.RunID = run_id, .Kind = kind, .ParentRunID = parent, .Owner = cfg_.InstanceID},
      log_);
  if (!row) {
    releaseClaim(c, row.error());
    return fail(row.error());
  }
  t->setRow(*row);
  if (auto claimed = t->lease_.claim(id, run_id, cfg_.InstanceID, row->epoch()); !claimed) {
    Error refused = busy(claimed.error().message());
    releaseClaim(c, refused);
    return fail(refused);
  }
  // Under the publisher's lock: only a flag; the turn is cancelled once the lock is released.
  t->publisher_->setProgress([raw = t.get()] {
    if (!raw->lease_.renew()) raw->leaseLost_.store(true);
  });
  return c;
}

void Runtime::releaseClaim(const claim& c, const Error& why) {
  // The row that was opened closes failed and the lease goes back, so neither blocks the session.
  c.turn->fail(why);
  keepUnwritten(*c.turn);
  c.turn->lease_.release();
  c.turn->closeEvents(why);
  const std::string& id = c.turn->SessionID();
  std::shared_ptr<turnLoop> dropped;
  if (std::shared_ptr<sessionState> slot = lookup(id)) {
    std::lock_guard lock(slot->mu);
    if (slot->turn == c.turn) {
      if (c.prevTurn && !c.prevTurn->released_.is_closed()) {
        slot->turn = c.prevTurn;
        slot->loop = c.prevLoop;
      } else {
        slot->turn.reset();
        slot->loop.reset();
        dropped = c.prevLoop;
      }
    }
  }
  // The new loop never started; a previous one that lost its slot must not outlive it.
  if (dropped) stopLoop(dropped);
  removeStateIfIdle(id);
}

Context Runtime::turnContext(const Context& ctx, storage::Session& s, Turn& t) const {
  // The turn outlives its request: it keeps the request's values, not its cancellation.
  auto [base, cancel] = with_cancel(ctx.detach());
  t.setCancel(cancel);
  std::string root = cfg_.ProjectRootFor ? cfg_.ProjectRootFor(ctx, s.ID()) : std::string();
  if (root.empty()) root = cfg_.Input.ProjectRoot;
  Context out = fsx::WithProjectRoot(base, std::move(root));
  out = contract::WithMode(out, s.AuthorizationMode());
  out = contract::WithSessionWorkspace(out, s.Workspace());
  // Each reply is in the transcript before its tool calls run, so a crash cannot hide a call.
  out = framework::with_replies_kept(out);
  return helpers::WithToolFailures(out, t.toolFailures_);
}

void Runtime::runClaimedTurn(const Context& ctx, const std::shared_ptr<storage::Session>& s, const claim& c,
                             loopItem item) {
  if (c.prevTurn && c.prevTurn != c.turn) c.prevTurn->fail(ErrTurnSuperseded);
  // The loop that lost its slot stops at once and ends by the displaced road.
  if (c.prevLoop && c.prevLoop != c.loop) stopLoop(c.prevLoop);

  Turn& t = *c.turn;
  const Context turn_ctx = turnContext(ctx, *s, t);
  if (auto noted = t.row().noteAuthorizationMode(s->AuthorizationMode()); !noted) {
    // The turn's waiter learns why; its loop never starts.
    releaseClaim(c, failStorage(t, noted.error()));
    return;
  }
  // Queued before the loop starts, so a resume plans with its approvals.
  if (!c.loop->loop->push(std::move(item), {.preempt = framework::Preempt::after_tool_calls})) {
    logf(log_, "session={} push was rejected: the loop is stopping or its buffer is full", s->ID());
  }
  startLoop(c.loop, turn_ctx);
  announcer_.publish(
      s->ID(),
      contract::RunEvent{.Kind = contract::RunEventKind::run_started, .RunID = t.RunID, .TurnKind = t.Kind});
}

}  // namespace tessarune::run
