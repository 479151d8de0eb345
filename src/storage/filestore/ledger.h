// A session's run ledger (runs.jsonl, read as its newest 200 rows) and operation log
// (operations.jsonl, never rewritten). Every row is written before Append returns and flushed to
// disk by the store's next shared round (files.h), whose failure the file's next Append returns.
// Neither re-creates a session folder that is gone: a deleted session stays deleted.
#pragma once

#include <sys/types.h>

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "storage/storage.h"

namespace tessarune::filestore {

// The rows a ledger is read as: the newest this many.
inline constexpr size_t kMaxRunRows = 200;
// The file is rewritten down to kMaxRunRows rows once an append would make it hold more than this
// many: a long session rewrites and flushes it once in a hundred rows, not on every row.
inline constexpr size_t kMaxFileRunRows = kMaxRunRows + 100;

class fileRunLedger final : public storage::RunLedger {
 public:
  fileRunLedger(std::string root, std::string id, logging::Logger log);

  // Writes one row as given; past kMaxFileRunRows, the file keeps the newest 200 well-formed rows.
  Result<void> Append(const Context& ctx, const storage::Run& run) override;
  // Waits for an append under way.
  Result<std::vector<storage::Run>> List(const Context& ctx) override;
  // Seeded from the file once; an epoch handed out but never written may come again after a restart.
  Result<uint64_t> NextEpoch(const Context& ctx) override;
  // Closes every run whose last row is starting or running with a row in state interrupted.
  Result<int> Reconcile(const Context& ctx) override;

  std::string runsPath() const;

 private:
  struct Row {
    storage::Run run;
    std::string line;  // as written
  };
  // What identifies the file's content as this object last saw it.
  struct FileMark {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    bool operator==(const FileMark&) const = default;
  };

  Result<void> seedRowsLocked();
  Result<void> trimLocked(Row row);
  // Adds a row to rows_, letting the oldest beyond kMaxRunRows go.
  void keepLocked(Row row);
  void markLocked();

  const std::string root_;
  const std::string id_;
  const logging::Logger log_;
  std::mutex mu_;  // Append with its trim, List's reading, and NextEpoch
  uint64_t next_ = 0;
  bool epochSeeded_ = false;
  // The file's newest kMaxRunRows well-formed rows, decoded and as written, and how many it holds,
  // so neither an append (to keep the bound) nor a listing reads the file each time. Both are read
  // again whenever the file is not as this object left it.
  std::deque<Row> rows_;
  size_t fileRows_ = 0;
  std::optional<FileMark> mark_;
};

class fileOperationLog final : public storage::OperationLog {
 public:
  fileOperationLog(std::string root, std::string id, logging::Logger log);

  // Numbers the row (a caller's Seq is overwritten) and fills a zero At with the current time.
  Result<void> Append(const Context& ctx, storage::Operation op) override;
  Result<std::vector<storage::Operation>> List(const Context& ctx) override;

  std::string operationsPath() const;

 private:
  Result<void> seedLocked();

  const std::string root_;
  const std::string id_;
  const logging::Logger log_;
  std::mutex mu_;  // Append, from seeding to close
  uint64_t next_ = 0;
  bool seeded_ = false;
};

// All well-formed rows of a ledger or a log file; an absent file has none. Malformed lines are
// skipped and counted in one warning.
Result<std::vector<storage::Run>> readRunRows(const std::string& path, const logging::Logger& log);
Result<std::vector<storage::Operation>> readOperationRows(const std::string& path,
                                                          const logging::Logger& log);

}  // namespace tessarune::filestore
