// The file-backed session store: one folder per session under the sessions root, named by the
// session id, holding its transcript, state, workspace, uploads, run ledger, operation log and
// checkpoints. The manager validates every id before it builds a path from it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "storage/storage.h"

namespace tessarune::filestore {

class FileSession;

// What must be undone outside the store before a session's folder goes (the run runtime).
class Teardown {
 public:
  virtual ~Teardown() = default;
  virtual Result<void> Cleanup(const Context& ctx, const std::string& session_id) = 0;
};

struct Options {
  std::shared_ptr<filestore::Teardown> Teardown;  // or none
  // The older flat checkpoint folder (<id>.ckpt per session); "" for none.
  std::string CheckpointLegacyRoot;
  // None: the store's records are dropped.
  std::optional<logging::Logger> Logger;
};

// How many sessions the manager keeps open while nobody else holds them; the least recently used go
// first. A session someone holds (a live run, a request, a subscriber) always stays: it is never
// opened twice. While held ones keep the cache above the bound, it is looked over again every
// kLookAgain, so a server left idle lets go of them too.
inline constexpr size_t kMaxIdleSessions = 64;
inline constexpr Duration kLookAgain = std::chrono::seconds(5);

class FileManager final : public storage::SessionManager, public std::enable_shared_from_this<FileManager> {
 public:
  FileManager(std::string root, Options opts);

  Result<std::shared_ptr<storage::Session>> Create(const Context& ctx, std::string_view agent_id) override;
  // The cached session, or the one opened from disk; every caller gets the same object while any
  // holds it.
  Result<std::shared_ptr<storage::Session>> Get(const Context& ctx, std::string_view session_id) override;
  // One entry per readable session, newest state change first, then by id.
  Result<std::vector<storage::Meta>> List(const Context& ctx) override;
  // The teardown hook (its result ignored), then the folder and the cache entry.
  Result<void> Delete(const Context& ctx, std::string_view session_id) override;
  // The census of all stored sessions. Only the first call of a manager (the start-up census, when
  // no run, create or delete can be under way) removes the folders a crash left half made or half
  // deleted and closes the runs left open, logging each; later calls only count.
  Result<storage::Report> Inspect(const Context& ctx) override;
  Result<storage::Report> Census(const Context& ctx) override;
  void SetTeardown(std::shared_ptr<filestore::Teardown> teardown);

  const std::string& root() const { return root_; }

 private:
  std::shared_ptr<FileSession> sessionOf(const std::string& id) const;
  Result<std::shared_ptr<FileSession>> open(const std::string& id) const;
  Result<std::shared_ptr<FileSession>> openFull(const std::string& id) const;
  Result<std::vector<std::string>> sessionIDs() const;
  // Counts every stored session; with reconcile, first removes what a crash left of creates and
  // deletes, and also closes the runs a crash left open.
  Result<storage::Report> census(const Context& ctx, bool reconcile);
  void sweep() const;
  const logging::Logger& logger() const;
  // Marks the cached session as used now, then evictLocked once the cache grew past lookAt_.
  void touchLocked(const std::string& id, std::vector<std::shared_ptr<FileSession>>* evicted);
  // Lets the least recently used idle sessions beyond kMaxIdleSessions go into *evicted, to be
  // dropped once mu_ is released; looks again later while held ones keep the cache above the bound.
  void evictLocked(std::vector<std::shared_ptr<FileSession>>* evicted);
  void lookAgain();

  struct cached {
    std::shared_ptr<FileSession> session;
    uint64_t used = 0;  // the manager's use count at the last Get or Create
  };

  const std::string root_;
  Options opts_;
  const std::string legacyCkptRoot_;
  std::mutex mu_;  // the cache, the teardown hook and the census flag
  std::map<std::string, cached, std::less<>> cache_;
  uint64_t uses_ = 0;
  size_t lookAt_ = kMaxIdleSessions;  // a use beyond this many entries looks the cache over
  bool reconciled_ = false;
  Context lookAgain_;  // ends when the cache is looked over again
  DoneRegistration lookedAgain_;
};

// Makes the manager and creates the sessions root (0755, with parents).
Result<std::shared_ptr<FileManager>> NewFileManager(std::string root, Options opts = {});

// The session-id rule: a canonical lower-case UUID of at most 64 bytes without separators.
Result<void> validateID(std::string_view id);

// The store's default logger, which drops every record, and the choice between it and a given one.
const logging::Logger& default_logger();
const logging::Logger& pick_logger(const std::optional<logging::Logger>& logger);

}  // namespace tessarune::filestore
