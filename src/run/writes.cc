// When a write of the session store fails: the run fails with "storage_failed", and a run row that
// could not be closed on disk is written again by the session's next turn or status read.
#include <algorithm>

#include "run/diagnostics.h"
#include "run/runtime.h"
#include "run/slot.h"

namespace tessarune::run {

Error Runtime::failStorage(Turn& t, const Error& err) {
  const Error failed = storageFailed(err);
  if (t.storageFailed_.exchange(true)) return failed;
  log_.error(std::string(kLogPrefix) + "a write of the session store failed; the run fails",
             {{"session", t.SessionID()}, {"run", t.RunID}, {"err", err}});
  if (std::shared_ptr<sessionState> slot = lookup(t.SessionID())) slot->markError(failed);
  t.fail(failed);
  // Nothing more of the run can be kept: its agent stops.
  t.cancelContext();
  return failed;
}

void Runtime::keepUnwritten(const Turn& t) {
  std::optional<storage::Run> record = t.row().takeUnwritten();
  if (!record) return;
  // The slot keeps it (made again if it went meanwhile), so the record is never lost.
  auto [slot, lock] = lockedSlot(t.SessionID());
  slot->unwritten.push_back(std::move(*record));
}

std::vector<storage::Run> Runtime::writeUnwritten(storage::Session& s) {
  std::shared_ptr<sessionState> slot = lookup(s.ID());
  std::shared_ptr<storage::RunLedger> ledger = s.RunLedger();
  if (!slot || !ledger) return {};
  std::vector<storage::Run> rows;
  {
    std::lock_guard lock(slot->mu);
    rows = std::exchange(slot->unwritten, {});
  }
  std::vector<storage::Run> still;
  for (storage::Run& row : rows) {
    if (!ledger->Append(Context(), row)) still.push_back(std::move(row));
  }
  if (still.empty()) {
    removeStateIfIdle(s.ID());
    return {};
  }
  {
    std::lock_guard lock(slot->mu);
    slot->unwritten.insert(slot->unwritten.begin(), still.begin(), still.end());
  }
  return still;
}

void overlayRows(std::vector<storage::Run>& runs, const std::vector<storage::Run>& unwritten) {
  for (const storage::Run& row : unwritten) {
    auto it =
        std::find_if(runs.begin(), runs.end(), [&](const storage::Run& r) { return r.RunID == row.RunID; });
    if (it != runs.end()) *it = row;
  }
}

}  // namespace tessarune::run
