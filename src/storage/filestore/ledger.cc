/*
 * Keeps a session's runs and operations as JSON lines, one row appended for each change. The run
 * ledger holds the newest rows in memory and compares the file's stat mark before using them, so a
 * file changed elsewhere is read again; a row that would pass the file's bound rewrites it from
 * those rows. Run epochs and operation numbers are seeded once from the highest value on disk and
 * then counted in memory. Methods ending in Locked expect the caller to hold mu_, which is not
 * recursive.
 */
#include "storage/filestore/ledger.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/json.h"
#include "base/path.h"
#include "storage/filestore/files.h"

namespace tessarune::filestore {
namespace {

// Rows reach the disk in a shared round: written before Append returns, flushed just after.
constexpr AppendOptions kRowAppend{.create = true, .flush_soon = true, .check_close = true};

}  // namespace

fileRunLedger::fileRunLedger(std::string root, std::string id, logging::Logger log)
    : root_(std::move(root)), id_(std::move(id)), log_(std::move(log)) {}

std::string fileRunLedger::runsPath() const {
  return path::join(root_, id_, "runs.jsonl");
}

Result<void> fileRunLedger::Append(const Context&, const storage::Run& run) {
  if (run.RunID.empty()) return failf("a run row needs a run id");
  auto row = storage::to_json(run);
  if (!row) return fail(wrapf(row.error(), "encode run {}", run.RunID));
  Row written{.run = run, .line = json::encode(*row, {.escape_html = true})};
  // Encoding is done by now, so a row that cannot be encoded touches neither the file nor the rows
  // in memory.
  std::lock_guard lock(mu_);
  if (auto seeded = seedRowsLocked(); !seeded) {
    // The row stays written; the trim, which could not read the file, fails.
    TRY(append_line(runsPath(), written.line, kRowAppend));
    return seeded;
  }
  if (fileRows_ + 1 > kMaxFileRunRows) return trimLocked(std::move(written));
  // The file is created in the session folder, never the folder itself: a row for a deleted
  // session must not bring it back.
  if (auto r = append_line(runsPath(), written.line, kRowAppend); !r) {
    // After a failed append the file's content is uncertain, so dropping the mark makes the next
    // call read it again.
    mark_.reset();
    return r;
  }
  keepLocked(std::move(written));
  ++fileRows_;
  // Taken after our own write; otherwise the next call would see the new size as a foreign change
  // and read the whole file.
  markLocked();
  return ok();
}

void fileRunLedger::keepLocked(Row row) {
  rows_.push_back(std::move(row));
  while (rows_.size() > kMaxRunRows) rows_.pop_front();
}

// Brings rows_ and fileRows_ in line with the file. It keeps the old mark, takes a new one and
// reads only if the two differ or either is missing.
Result<void> fileRunLedger::seedRowsLocked() {
  const std::optional<FileMark> seen = mark_;
  markLocked();
  if (mark_ && seen && *mark_ == *seen) return ok();  // as this object left it
  if (mark_ && !mark_->exists) {
    rows_.clear();
    fileRows_ = 0;
    return ok();
  }
  // With no mark during the read, a failure below leaves the next call to read again instead of
  // trusting half-filled rows.
  mark_.reset();
  auto rows = readRunRows(runsPath(), log_);
  if (!rows) return fail(rows.error());
  rows_.clear();
  fileRows_ = rows->size();
  // Keeps the tail: of 250 rows the loop starts at 50 and keeps 200, while fileRows_ still counts
  // all 250.
  for (size_t i = rows->size() > kMaxRunRows ? rows->size() - kMaxRunRows : 0; i < rows->size(); ++i) {
    storage::Run& r = (*rows)[i];
    auto encoded = storage::to_json(r);
    if (!encoded) return fail(wrap("encode run row", encoded.error()));
    rows_.push_back(Row{.run = std::move(r), .line = json::encode(*encoded, {.escape_html = true})});
  }
  markLocked();
  return ok();
}

// Three outcomes: a mark of the present file, a mark saying it is absent, or no mark when stat
// fails otherwise, which forces a read.
void fileRunLedger::markLocked() {
  struct stat st {};
  if (::stat(runsPath().c_str(), &st) == 0) {
    mark_ = FileMark{.exists = true, .dev = st.st_dev, .ino = st.st_ino, .size = st.st_size};
  } else if (errno == ENOENT) {
    mark_ = FileMark{};
  } else {
    mark_.reset();
  }
}

// The file holds its bound already: it is rewritten with the newest rows, this one last, in one step.
Result<void> fileRunLedger::trimLocked(Row row) {
  const std::string path = runsPath();
  // Copied before the row is moved away, since the fallback append below needs it.
  const std::string line = row.line;
  // With 300 rows in the file, the 301st joins the 200 in memory and pushes out the oldest, so 200
  // are written. The next 100 appends are then plain ones.
  keepLocked(std::move(row));
  std::string data;
  for (const Row& r : rows_) {
    data += r.line;
    data += '\n';
  }
  ReplaceStep step{};
  auto r = replace_file(path, data, &step);
  markLocked();
  if (r) {
    fileRows_ = rows_.size();
    return ok();
  }
  mark_.reset();  // read again next time
  // The row stays written, untrimmed.
  TRY(append_line(path, line, kRowAppend));
  if (step == ReplaceStep::write) return fail(wrap("encode run row", r.error()));
  if (step == ReplaceStep::rename) return fail(wrapf(r.error(), "replace {}", path));
  return r;
}

// Folds only the rows kept in memory, so a run whose rows have all dropped out of the newest 200
// is not listed.
Result<std::vector<storage::Run>> fileRunLedger::List(const Context&) {
  std::lock_guard lock(mu_);
  TRY(seedRowsLocked());
  std::vector<storage::Run> rows;
  rows.reserve(rows_.size());
  for (const Row& r : rows_) rows.push_back(r.run);
  return storage::FoldRuns(rows);
}

Result<uint64_t> fileRunLedger::NextEpoch(const Context&) {
  std::lock_guard lock(mu_);
  // A failed read leaves the flag unset, so the next call tries again. If the highest epoch on
  // file is 7, the first one handed out is 8.
  if (!epochSeeded_) {
    const std::vector<storage::Run> rows = TRY(readRunRows(runsPath(), log_));
    for (const storage::Run& r : rows) next_ = std::max(next_, r.Epoch);
    epochSeeded_ = true;
  }
  return ++next_;
}

Result<int> fileRunLedger::Reconcile(const Context& ctx) {
  // List gives back copies and has released mu_ by the time Append takes it; holding the lock
  // across both would deadlock.
  const std::vector<storage::Run> runs = TRY(List(ctx));
  const Time now = Time::now().utc();
  int closed = 0;
  for (storage::Run run : runs) {
    if (storage::IsTerminal(run.State)) continue;
    run.State = storage::RunState::interrupted;
    run.UpdatedAt = now;
    run.EndedAt = now;
    run.ErrorCode = "interrupted";
    run.ErrorMessage = "the process stopped while this run was open";
    // Stops at the first failure. Runs closed before it stay closed, and a later call takes up the
    // remaining ones.
    if (auto r = Append(ctx, run); !r) return fail(r.error());
    ++closed;
  }
  return closed;
}

fileOperationLog::fileOperationLog(std::string root, std::string id, logging::Logger log)
    : root_(std::move(root)), id_(std::move(id)), log_(std::move(log)) {}

std::string fileOperationLog::operationsPath() const {
  return path::join(root_, id_, "operations.jsonl");
}

Result<void> fileOperationLog::seedLocked() {
  if (seeded_) return ok();
  const std::vector<storage::Operation> rows = TRY(readOperationRows(operationsPath(), log_));
  for (const storage::Operation& op : rows) next_ = std::max(next_, op.Seq);
  seeded_ = true;
  return ok();
}

Result<void> fileOperationLog::Append(const Context&, storage::Operation op) {
  std::lock_guard lock(mu_);
  TRY(seedLocked());
  // The number is used up even if the append fails, so the sequence may have gaps but this object
  // does not repeat one.
  op.Seq = ++next_;
  if (op.At.is_zero()) op.At = Time::now().utc();
  return append_line(operationsPath(), json::encode(storage::to_json(op), {.escape_html = true}), kRowAppend);
}

// Reads the whole file each time and does not take mu_, so unlike the run ledger's listing it does
// not wait for an append.
Result<std::vector<storage::Operation>> fileOperationLog::List(const Context&) {
  return readOperationRows(operationsPath(), log_);
}

}  // namespace tessarune::filestore
