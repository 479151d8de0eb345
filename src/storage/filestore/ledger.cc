#include "storage/filestore/ledger.h"

#include <algorithm>

#include "base/json.h"
#include "base/path.h"
#include "storage/filestore/files.h"

namespace tessarune::filestore {
namespace {

constexpr AppendOptions kRowAppend{.create = true, .sync = true, .check_close = true};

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
  std::lock_guard lock(mu_);
  // The file is created in the session folder, never the folder itself: a row for a deleted
  // session must not bring it back.
  TRY(append_line(runsPath(), json::encode(*row, {.escape_html = true}), kRowAppend));
  return trimLocked();
}

Result<void> fileRunLedger::trimLocked() {
  const std::string path = runsPath();
  const std::vector<storage::Run> rows = TRY(readRunRows(path, log_));
  if (rows.size() <= kMaxRunRows) return ok();
  std::string data;
  for (size_t i = rows.size() - kMaxRunRows; i < rows.size(); ++i) {
    auto row = storage::to_json(rows[i]);
    if (!row) return fail(wrap("encode run row", row.error()));
    data += json::encode(*row, {.escape_html = true});
    data += '\n';
  }
  ReplaceStep step{};
  auto r = replace_file(path, data, &step);
  if (r) return ok();
  if (step == ReplaceStep::write) return fail(wrap("encode run row", r.error()));
  if (step == ReplaceStep::rename) return fail(wrapf(r.error(), "replace {}", path));
  return r;
}

Result<std::vector<storage::Run>> fileRunLedger::List(const Context&) {
  const std::vector<storage::Run> rows = TRY(readRunRows(runsPath(), log_));
  return storage::FoldRuns(rows);
}

Result<uint64_t> fileRunLedger::NextEpoch(const Context&) {
  std::lock_guard lock(mu_);
  if (!epochSeeded_) {
    const std::vector<storage::Run> rows = TRY(readRunRows(runsPath(), log_));
    for (const storage::Run& r : rows) next_ = std::max(next_, r.Epoch);
    epochSeeded_ = true;
  }
  return ++next_;
}

Result<int> fileRunLedger::Reconcile(const Context& ctx) {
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
  op.Seq = ++next_;
  if (op.At.is_zero()) op.At = Time::now().utc();
  return append_line(operationsPath(), json::encode(storage::to_json(op), {.escape_html = true}), kRowAppend);
}

Result<std::vector<storage::Operation>> fileOperationLog::List(const Context&) {
  return readOperationRows(operationsPath(), log_);
}

}  // namespace tessarune::filestore
