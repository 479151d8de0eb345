/*
 * Writes a run's record to the ledger from its opening to its final state, with operation lines
 * for its start and end. openRunRow allocates the epoch, appends the first record and builds the
 * state that copies of a runRow share. Later changes go through update, which edits the record in
 * memory and appends it whole under the row's lock. finish does its own edit because it also
 * closes the row and writes the end line. After that, takeUnwritten can hand out a record whose
 * last write failed.
 */
#include "run/row.h"

#include <algorithm>

#include "run/diagnostics.h"
#include "run/run.h"

namespace tessarune::run {

struct runRow::State {
  std::mutex mu;
  std::shared_ptr<storage::RunLedger> ledger;
  std::shared_ptr<storage::OperationLog> ops;
  storage::Run run;
  bool closed = false;
  bool unwritten = false;  // the last write failed
  bool taken = false;      // takeUnwritten handed the record out
  logging::Logger log;
  Clock now;
};

Result<runRow> openRunRow(const Context& ctx, storage::Session& session, RowOwner who,
                          const logging::Logger& log, Clock now) {
  std::shared_ptr<storage::RunLedger> ledger = session.RunLedger();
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

  // Done before run is moved into the state below, since it reads run.RunID. A failure here is
  // only logged and the row still opens.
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

Result<void> runRow::writeLocked() {
  if (!s_->ledger) return ok();
  // A fresh context keeps the write independent of the turn's cancellation. After a failure the
  // change stays in memory, and since the record is appended whole, the next successful write
  // carries it too and clears unwritten.
  auto r = s_->ledger->Append(Context(), s_->run);
  s_->unwritten = !r;
  if (!r) {
    logf(s_->log, "session={} run={} failed to write the run row: {}", s_->run.SessionID, s_->run.RunID,
         r.error());
  }
  return r;
}

// Applies change to the record of an open row and writes the row, under the row's lock; change
// returns false to leave the row as it is.
template <class F>
Result<void> runRow::update(F&& change) {
  if (!s_) return ok();
  std::lock_guard lock(s_->mu);
  // An ignored change stops here, before the timestamp moves or a row is appended.
  if (s_->closed || !change(s_->run)) return ok();
  s_->run.UpdatedAt = s_->now();
  return writeLocked();
}

// Leaves closed untouched, so even a final state set here keeps the row open and without an end
// time; only finish ends it.
Result<void> runRow::set(storage::RunState state) {
  return update([&](storage::Run& run) {
    run.State = state;
    return true;
  });
}

Result<void> runRow::noteAuthorizationMode(const contract::AuthorizationMode& mode) {
  return update([&](storage::Run& run) {
    if (mode.empty() || !run.AuthorizationMode.empty()) return false;
    run.AuthorizationMode = mode;
    return true;
  });
}

Result<void> runRow::noteTree(const std::string& fingerprint) {
  return update([&](storage::Run& run) {
    if (fingerprint.empty()) return false;
    run.TreeFingerprint = fingerprint;
    return true;
  });
}

Result<void> runRow::noteMCPServers(std::span<const std::string> names) {
  return update([&](storage::Run& run) {
    if (names.empty()) return false;
    // With "b" already in the row, the names "c", "", "a", "b" give "b", "c", "a" before the sort
    // and "a", "b", "c" after it.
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

Result<void> runRow::finish(storage::RunState state, std::string code, std::string message) {
  if (!s_) return ok();
  std::lock_guard lock(s_->mu);
  if (s_->closed) return ok();
  const Time at = s_->now();
  storage::Run& run = s_->run;
  run.State = state;
  run.UpdatedAt = at;
  run.EndedAt = at;
  run.ErrorCode = std::move(code);
  run.ErrorMessage = std::move(message);
  // Set before the write, so a failed write still ends the row and a second finish changes
  // nothing.
  s_->closed = true;
  Result<void> written = writeLocked();
  if (!written) {
    // The run fails for it: written again later, the row says so.
    run.State = storage::RunState::failed;
    // A run finishing as aborted, for example, is then kept as failed with this code, and the end
    // line below reports failed too.
    run.ErrorCode = std::string(kStorageFailedCode);
    run.ErrorMessage = written.error().message();
  }
  if (!s_->ops) return written;
  auto r = s_->ops->Append(Context(), storage::Operation{.Kind = std::string(storage::OpRunFinished),
                                                         .Actor = std::string(storage::ActorSystem),
                                                         .RunID = run.RunID,
                                                         .State = storage::String(run.State)});
  if (!r) {
    logf(s_->log, "session={} run={} failed to write the run's end line: {}", run.SessionID, run.RunID,
         r.error());
  }
  return written;
}

Result<void> runRow::finishWithError(const Error& err) {
  auto [state, code] = failedState(err);
  return finish(state, std::move(code), err.message());
}

std::optional<storage::Run> runRow::takeUnwritten() {
  if (!s_) return std::nullopt;
  std::lock_guard lock(s_->mu);
  // The exchange comes last, so a call made while the row is open, or after a good write, does not
  // use up the single handout.
  if (!s_->closed || !s_->unwritten || std::exchange(s_->taken, true)) return std::nullopt;
  return s_->run;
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

// The checks run in order: an error matching both ErrCanceled and ErrTurnSuperseded gets the code
// "aborted", not "superseded".
std::pair<storage::RunState, std::string> failedState(const Error& err) {
  if (is(err, ErrCanceled)) return {storage::RunState::aborted, "aborted"};
  if (is(err, ErrTurnSuperseded)) return {storage::RunState::aborted, "superseded"};
  if (is(err, ErrStorageFailed)) return {storage::RunState::failed, std::string(kStorageFailedCode)};
  return {storage::RunState::failed, "failed"};
}

void recordOperation(const logging::Logger& log, storage::Session* session, storage::Operation op) {
  if (session == nullptr) return;
  std::shared_ptr<storage::OperationLog> ops = session->Operations();
  if (!ops) return;
  // Copied first because op is moved into Append, and the failure log still needs its kind.
  const std::string kind = op.Kind;
  if (auto r = ops->Append(Context(), std::move(op)); !r) {
    logf(log, "session={} failed to record the operation {}: {}", session->ID(), kind, r.error());
  }
}

}  // namespace tessarune::run
