// The run row a turn leaves in its session's run ledger, and the operation rows of a run.
//
// Every change rewrites the whole row: the complete record is appended to the ledger again, which
// folds rows by run id, the last one winning. A row's state moves only forward: starting, maybe
// running, then exactly one final state; once closed, every change is ignored. Opening appends the
// operation "run.started", closing "run.finished", the latter while the row's lock is still held,
// so a run's end line follows its final row. Each change answers the ledger write's error, which
// fails the run; a closed row whose last write failed is kept for the runtime to write again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "contract/contract.h"
#include "run/run.h"
#include "storage/records.h"
#include "storage/storage.h"

namespace tessarune::run {

// Who opens a row: the turn's run id and kind, the run it resumes ("" for a query) and the
// runtime's instance id.
struct RowOwner {
  std::string RunID;
  contract::TurnKind Kind = contract::TurnKind::query;
  std::string ParentRunID;
  std::string Owner;
};

// The row writer. A default-made runRow is absent: it ignores every call and counts as closed.
// Copies share one row. Safe to call from several threads.
class runRow {
 public:
  runRow() = default;

  explicit operator bool() const { return s_ != nullptr; }

  // Each change below answers the error of its ledger write; an ignored change answers none.
  // The runtime uses it only for running.
  Result<void> set(storage::RunState state);
  // Only a non-empty mode, and only while none is noted: the first mode stays.
  Result<void> noteAuthorizationMode(const contract::AuthorizationMode& mode);
  // A non-empty fingerprint replaces the row's.
  Result<void> noteTree(const std::string& fingerprint);
  // A non-empty list is merged into the row's (distinct, sorted by bytes); the row is written even
  // when nothing was added.
  Result<void> noteMCPServers(std::span<const std::string> names);
  // Closes the row and appends "run.finished" with the state's word (a failure of that line is only
  // logged).
  Result<void> finish(storage::RunState state, std::string code, std::string message);
  // finish with the state and code failedState gives for err, and err's text.
  Result<void> finishWithError(const Error& err);
  bool isClosed() const;
  // Once: the final record of a closed row whose last write failed, which the ledger still shows
  // open.
  std::optional<storage::Run> takeUnwritten();

  // The row's epoch; 0 for an absent row.
  uint64_t epoch() const;
  // A copy of the record as it stands.
  storage::Run record() const;

 private:
  struct State;
  explicit runRow(std::shared_ptr<State> s) : s_(std::move(s)) {}
  friend Result<runRow> openRunRow(const Context& ctx, storage::Session& session, RowOwner who,
                                   const logging::Logger& log, Clock now);
  template <class F>
  Result<void> update(F&& change);
  Result<void> writeLocked();

  std::shared_ptr<State> s_;
};

// Opens the turn's row: the session's next epoch, the record in state starting, appended, then the
// operation "run.started". A session without a run ledger gives an absent row and no error. Fails
// with "allocate the run epoch: %w" or "write the run row: %w"; nothing else is written then.
Result<runRow> openRunRow(const Context& ctx, storage::Session& session, RowOwner who,
                          const logging::Logger& log, Clock now = &Time::now);

// The final state and error code of a turn that ended with err: aborted "aborted" for a cancelled
// context, aborted "superseded" for ErrTurnSuperseded, failed "storage_failed" for a failed write
// of the session store, failed "failed" for anything else.
std::pair<storage::RunState, std::string> failedState(const Error& err);

// Appends one operation row to the session's log under a background context; nothing without a
// session or a log; a failure is only logged.
void recordOperation(const logging::Logger& log, storage::Session* session, storage::Operation op);

}  // namespace tessarune::run
