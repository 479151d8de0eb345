/*
 * Keeps the ledger row of one run from its start to its end. openRunRow takes an epoch, appends
 * the first row and records the start; set and the note methods change the record through update,
 * and finish closes it, after which further changes are ignored. The record in memory is the
 * source: a write appends it whole. Failures while opening are returned, while later write
 * failures are only logged, so bookkeeping does not stop a run.
 */
#include "agentkit/run/row.h"

#include <algorithm>

#include "agentkit/run/diagnostics.h"
#include "agentkit/run/run.h"

namespace tessarune::run {

// mu guards run and closed. Once closed is true the record stays as finish left it.
struct runRow::State {
  std::mutex mu;
  std::shared_ptr<storage::RunLedger> ledger;
  std::shared_ptr<storage::OperationLog> ops;
  storage::Run run;
  bool closed = false;
  logging::Logger log;
  Clock now;
};

Result<runRow> openRunRow(const Context& ctx, storage::Session& session, RowOwner who,
                          const logging::Logger& log, Clock now) {
  std::shared_ptr<storage::RunLedger> ledger = session.RunLedger();
  // Without a ledger the row is empty: changes to it do nothing, isClosed gives true and epoch
  // gives 0.
  if (!ledger) return runRow();
  auto epoch = ledger->NextEpoch(ctx);
  if (!epoch) return fail(wrap("allocate the run epoch", epoch.error()));

  const Time at = now();
  storage::Run run{.RunID = who.RunID,
                   .SessionID = session.ID(),
                   .Kind = who.Kind,
                   .State = storage::RunState::starting,
                   .Epoch = *epoch,
                   .Owner = who.Owner,
                   .ParentRunID = who.ParentRunID,
                   .StartedAt = at,
                   .UpdatedAt = at};
  if (auto r = ledger->Append(ctx, run); !r) return fail(wrap("write the run row", r.error()));

  // Recorded after the row is written, so a run whose row failed leaves no start line. It also has
  // to precede the move of run below, whose fields it reads.
  recordOperation(log, &session,
                  storage::Operation{.Kind = std::string(storage::OpRunStarted),
                                     .Actor = std::string(storage::ActorSystem),
                                     .RunID = run.RunID,
                                     .TurnKind = contract::String(run.Kind)});

  auto s = std::make_shared<runRow::State>();
  s->ledger = std::move(ledger);
  s->ops = session.Operations();
  s->run = std::move(run);
  s->log = log;
  s->now = std::move(now);
  return runRow(std::move(s));
}

// The caller holds mu. The fresh Context keeps the write apart from the one the row was opened
// with, so cancelling that does not reach it. After a failed write the record keeps its change,
// and the next write carries it.
void runRow::writeLocked() {
  if (!s_->ledger) return;
  if (auto r = s_->ledger->Append(Context(), s_->run); !r) {
    logf(s_->log, "session={} run={} failed to write the run row: {}", s_->run.SessionID, s_->run.RunID,
         r.error());
  }
}

// Applies change to the record of an open row and writes the row, under the row's lock; change
// returns false to leave the row as it is.
template <class F>
void runRow::update(F&& change) {
  // change runs with mu held, so it must not call other methods of the row, which would lock
  // again. It should return false before touching the record, as nothing undoes a partial change.
  if (!s_) return;
  std::lock_guard lock(s_->mu);
  if (s_->closed || !change(s_->run)) return;
  s_->run.UpdatedAt = s_->now();
  writeLocked();
}

void runRow::set(storage::RunState state) {
  update([&](storage::Run& run) {
    run.State = state;
    return true;
  });
}

// The first non-empty mode sticks; later ones are ignored.
void runRow::noteAuthorizationMode(const contract::AuthorizationMode& mode) {
  update([&](storage::Run& run) {
    if (mode.empty() || !run.AuthorizationMode.empty()) return false;
    run.AuthorizationMode = mode;
    return true;
  });
}

// Unlike the mode, a later fingerprint replaces the earlier one.
void runRow::noteTree(const std::string& fingerprint) {
  update([&](storage::Run& run) {
    if (fingerprint.empty()) return false;
    run.TreeFingerprint = fingerprint;
    return true;
  });
}

// Names add up over calls without duplicates or empty ones: "b", then "a", "b" and "" gives "a",
// "b". Sorting keeps the row independent of the order they arrived in.
void runRow::noteMCPServers(std::span<const std::string> names) {
  update([&](storage::Run& run) {
    if (names.empty()) return false;
    for (const std::string& name : names) {
      if (!name.empty() &&
          std::find(run.MCPServers.begin(), run.MCPServers.end(), name) == run.MCPServers.end()) {
        run.MCPServers.push_back(name);
      }
    }
    std::sort(run.MCPServers.begin(), run.MCPServers.end());
    return true;
  });
}

// The first call wins; a second one changes nothing and records no second end line.
void runRow::finish(storage::RunState state, std::string code, std::string message) {
  if (!s_) return;
  std::lock_guard lock(s_->mu);
  if (s_->closed) return;
  const Time at = s_->now();
  storage::Run& run = s_->run;
  run.State = state;
  run.UpdatedAt = at;
  run.EndedAt = at;
  run.ErrorCode = std::move(code);
  run.ErrorMessage = std::move(message);
  // Set before the writes, so the row counts as closed even when they fail.
  s_->closed = true;
  writeLocked();
  if (!s_->ops) return;
  auto r = s_->ops->Append(Context(), storage::Operation{.Kind = std::string(storage::OpRunFinished),
                                                         .Actor = std::string(storage::ActorSystem),
                                                         .RunID = run.RunID,
                                                         .State = storage::String(state)});
  if (!r) {
    logf(s_->log, "session={} run={} failed to write the run's end line: {}", run.SessionID, run.RunID,
         r.error());
  }
}

void runRow::finishWithError(const Error& err) {
  auto [state, code] = failedState(err);
  finish(state, std::move(code), err.message());
}

bool runRow::isClosed() const {
  if (!s_) return true;
  std::lock_guard lock(s_->mu);
  return s_->closed;
}

uint64_t runRow::epoch() const {
  if (!s_) return 0;
  std::lock_guard lock(s_->mu);
  return s_->run.Epoch;
}

storage::Run runRow::record() const {
  if (!s_) return {};
  std::lock_guard lock(s_->mu);
  return s_->run;
}

// Cancellation is tested first, so an error that matches both gets the code "aborted". Both cases
// end as aborted, not failed.
std::pair<storage::RunState, std::string> failedState(const Error& err) {
  if (is(err, ErrCanceled)) return {storage::RunState::aborted, "aborted"};
  if (is(err, ErrTurnSuperseded)) return {storage::RunState::aborted, "superseded"};
  return {storage::RunState::failed, "failed"};
}

void recordOperation(const logging::Logger& log, storage::Session* session, storage::Operation op) {
  if (session == nullptr) return;
  std::shared_ptr<storage::OperationLog> ops = session->Operations();
  if (!ops) return;
  // Copied because op is moved into Append and the failure message still needs its kind.
  const std::string kind = op.Kind;
  if (auto r = ops->Append(Context(), std::move(op)); !r) {
    logf(log, "session={} failed to record the operation {}: {}", session->ID(), kind, r.error());
  }
}

}  // namespace tessarune::run
