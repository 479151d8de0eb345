/*
 * Holds the shared state of one run: signals that others wait on, the failure, the run row and the
 * interrupts awaiting approval. A failure goes through fail, which stores the error, wakes the
 * waiters and then closes the row; if no row is attached yet, closeRow keeps the error and setRow
 * applies it later. closeEvents turns the outcome into at most one last event and finishes the
 * publisher. Three mutexes guard separate groups of fields, and no method here holds two of them
 * at once.
 */
#include "run/turn.h"

#include "run/run.h"

namespace tessarune::run {

Turn::Turn(std::string session_id, contract::TurnKind kind, std::string run_id,
           std::shared_ptr<storage::LeaseArbiter> arbiter, Duration lease_ttl, logging::Logger log)
    : RunID(std::move(run_id)),
      Kind(kind),
      sessionID_(std::move(session_id)),
      lease_(std::move(arbiter), lease_ttl, std::move(log)) {
  // Each context starts from a fresh one, so ending abort_ does not end parked_, nor the other way
  // round.
  std::tie(abort_, abortCancel_) = with_cancel(Context());
  std::tie(parked_, park_) = with_cancel(Context());
}

Result<void> Turn::Wait(Duration timeout) {
  if (!ready_.is_closed()) {
    if (timeout <= Duration::zero()) {
      ready_.wait();
    } else if (!ready_.wait_for(timeout)) {
      // Nothing may go on running for a turn its waiter was told had failed.
      fail(ErrTurnStartTimeout);
      cancelContext();
      return tessarune::fail(ErrTurnStartTimeout);
    }
  }
  // ready_ closes on a start and on a failure alike, so only the stored error tells them apart. A
  // failure that came after the start is returned too.
  if (auto err = failure()) return std::unexpected(*err);
  return ok();
}

std::shared_ptr<subscription> Turn::Subscribe() {
  return publisher_->Subscribe();
}

void Turn::WaitArchived() {
  archived_.wait_for(kTurnEndWait);
}

void Turn::WaitReleased() {
  released_.wait_for(kTurnEndWait);
}

void Turn::fail(const Error& err) {
  {
    std::lock_guard lock(failMu_);
    // Stored before ready_ closes; otherwise a woken Wait could find no error and report a start.
    failErr_ = err;
  }
  ready_.close();
  abortCancel_(err);
  archived_.close();
  released_.close();
  closeRow(err);
}

std::optional<Error> Turn::failure() const {
  std::lock_guard lock(failMu_);
  return failErr_;
}

void Turn::setRow(runRow row) {
  std::optional<Error> early;
  {
    std::lock_guard lock(rowMu_);
    row_ = row;
    // Read under the same lock that stores row_. closeRow checks row_ and writes rowErr_ under
    // that lock too, so whichever runs first, the error reaches the row.
    early = rowErr_;
  }
  // A failed write here leaves the row for the runtime to write again.
  if (early) (void)row.finishWithError(*early);
}

runRow Turn::row() const {
  std::lock_guard lock(rowMu_);
  return row_;
}

void Turn::closeRow(const Error& err) {
  runRow row;
  {
    std::lock_guard lock(rowMu_);
    if (!row_) {
      // Keeps the first early error, whereas failErr_ takes the latest; an attached row likewise
      // obeys only its first close.
      if (!rowErr_) rowErr_ = err;
      return;
    }
    row = row_;
  }
  (void)row.finishWithError(err);  // outside the lock; the row ignores every close after its first
}

void Turn::setCancel(CancelFunc cancel) {
  std::lock_guard lock(failMu_);
  cancel_ = std::move(cancel);
}

void Turn::cancelContext() {
  CancelFunc cancel;
  {
    std::lock_guard lock(failMu_);
    // Copied so that it runs without failMu_: a callback that reached fail or failure would
    // otherwise deadlock.
    cancel = cancel_;
  }
  cancel();
}

namespace {

// The text a stopped run's error carries: the user, a deleted session or the server's stop ended
// it, which is no failure.
constexpr std::string_view kStoppedText = "stopped";

std::optional<contract::RunEvent> terminalOf(storage::RunState state, std::string code, std::string message) {
  if (state == storage::RunState::completed || state == storage::RunState::waiting_approval) {
    return std::nullopt;
  }
  if (code == "aborted") message = kStoppedText;
  return contract::RunEvent{
      .Kind = contract::RunEventKind::run_error, .Text = std::move(message), .Code = std::move(code)};
}

}  // namespace

void Turn::closeEvents(const std::optional<Error>& ended_with) {
  std::optional<contract::RunEvent> terminal;
  const runRow r = row();
  if (r && r.isClosed()) {
    storage::Run rec = r.record();
    terminal = terminalOf(rec.State, std::move(rec.ErrorCode), std::move(rec.ErrorMessage));
  } else if (std::optional<Error> err = ended_with ? ended_with : failure()) {
    auto [state, code] = failedState(*err);
    terminal = terminalOf(state, std::move(code), err->message());
  }
  if (terminal) terminal->RunID = RunID;
  publisher_->Finish(std::move(terminal));
}

void Turn::holdPending(std::vector<contract::PendingInterrupt> pending) {
  std::lock_guard lock(pendingMu_);
  pending_ = std::move(pending);
}

std::vector<contract::PendingInterrupt> Turn::takePending() {
  std::lock_guard lock(pendingMu_);
  // The swap leaves an empty list, so a second take cannot hand out the same interrupts again.
  return std::exchange(pending_, {});
}

void Turn::setAwaitingApproval() {
  std::lock_guard lock(pendingMu_);
  awaitingApproval_ = true;
}

bool Turn::takeAwaitingApproval() {
  std::lock_guard lock(pendingMu_);
  return std::exchange(awaitingApproval_, false);
}

}  // namespace tessarune::run
