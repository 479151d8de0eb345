// The session manager: ids, the cache, listing, deletion and the start-up census.
#include <sys/stat.h>

#include <algorithm>

#include "base/fs.h"
#include "base/ids.h"
#include "base/path.h"
#include "storage/filestore/files.h"
#include "storage/filestore/filestore.h"
#include "storage/filestore/session.h"

namespace tessarune::filestore {

// The legacy root is read from the member opts_, as the parameter has been moved from; opts_ must
// therefore stay declared before legacyCkptRoot_.
FileManager::FileManager(std::string root, Options opts)
    : root_(std::move(root)), opts_(std::move(opts)), legacyCkptRoot_(opts_.CheckpointLegacyRoot) {}

// The manager has to be owned by a shared_ptr, because the eviction timer reaches it through
// weak_from_this.
Result<std::shared_ptr<FileManager>> NewFileManager(std::string root, Options opts) {
  if (root.empty()) return failf("session root must not be empty");
  if (auto r = fs::make_dirs(root, 0755); !r) return fail(wrapf(r.error(), "create session root {}", root));
  return std::make_shared<FileManager>(std::move(root), std::move(opts));
}

const logging::Logger& FileManager::logger() const {
  return pick_logger(opts_.Logger);
}

// Builds the object without loading its state, which is enough for creating or deleting a session.
std::shared_ptr<FileSession> FileManager::sessionOf(const std::string& id) const {
  return std::make_shared<FileSession>(root_, id, legacyCkptRoot_, logger());
}

// Loads the state but not the transcript, which keeps listing and the census cheap. The object
// does not enter the cache.
Result<std::shared_ptr<FileSession>> FileManager::open(const std::string& id) const {
  return FileSession::openSession(root_, id, legacyCkptRoot_, logger());
}

Result<std::shared_ptr<FileSession>> FileManager::openFull(const std::string& id) const {
  return FileSession::openFullSession(root_, id, legacyCkptRoot_, logger());
}

// The folders under the root whose names pass the id rule, in name order. Links are not followed.
Result<std::vector<std::string>> FileManager::sessionIDs() const {
  const std::vector<std::string> names = TRY(fs::list_dir(root_));
  std::vector<std::string> ids;
  for (const std::string& name : names) {
    struct stat st {};
    if (::lstat(path::join(root_, name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (validateID(name)) ids.push_back(name);
  }
  return ids;
}

Result<std::shared_ptr<storage::Session>> FileManager::Create(const Context&, std::string_view agent_id) {
  const std::string id = new_uuid();
  TRY(validateID(id));
  auto s = sessionOf(id);
  TRY(s->Init(agent_id));
  // Declared before the lock, so it is destroyed after it: evicted sessions are torn down with mu_
  // free.
  std::vector<std::shared_ptr<FileSession>> evicted;
  std::lock_guard lock(mu_);
  // Reached only after Init succeeded, so a failed creation leaves no entry. The local pointer
  // also keeps the new session from counting as idle in the touch below.
  cache_[id].session = s;
  touchLocked(id, &evicted);
  return s;
}

// Needs mu_ held and the id already in the cache, as the find is not checked. Recency is a
// counter, not a clock, so no two uses tie.
void FileManager::touchLocked(const std::string& id, std::vector<std::shared_ptr<FileSession>>* evicted) {
  cache_.find(id)->second.used = ++uses_;
  if (cache_.size() > lookAt_) evictLocked(evicted);
}

// Lets the least recently used idle sessions go until kMaxIdleSessions of them remain, then
// decides when to look next. Sessions in use are not evicted, so the cache may stay above that
// number.
void FileManager::evictLocked(std::vector<std::shared_ptr<FileSession>>* evicted) {
  if (cache_.size() <= kMaxIdleSessions) {
    lookAt_ = kMaxIdleSessions;
    return;
  }
  // Idle: nobody but the cache holds it, and nobody can take it without mu_.
  std::vector<std::map<std::string, cached>::iterator> idle;
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->second.session.use_count() == 1) idle.push_back(it);
  }
  if (idle.size() > kMaxIdleSessions) {
    const size_t extra = idle.size() - kMaxIdleSessions;
    // Only the split matters, not the order: the extra entries with the lowest use count come
    // first, without a full sort.
    std::nth_element(idle.begin(), idle.begin() + static_cast<ptrdiff_t>(extra), idle.end(),
                     [](const auto& a, const auto& b) { return a->second.used < b->second.used; });
    for (size_t i = 0; i < extra; ++i) {
      // Handed to the caller rather than destroyed here, where mu_ is held.
      evicted->push_back(std::move(idle[i]->second.session));
      // Erasing from a map leaves iterators to other entries valid, so the rest of idle can still
      // be used.
      cache_.erase(idle[i]);
    }
  }
  // A look passes over every entry: with many sessions held, every use paying one would queue all
  // sessions on mu_. The next one comes when the cache grew by an eighth of those held (with few
  // held, at the next new entry); the timer looks meanwhile.
  const size_t held = cache_.size() - std::min(idle.size(), kMaxIdleSessions);
  lookAt_ = std::max(kMaxIdleSessions, cache_.size() + held / 8);
  // One timer at a time: a deadline that is set and not yet done means a look is already coming.
  if (cache_.size() <= kMaxIdleSessions || (lookAgain_.deadline() && !lookAgain_.done())) return;
  lookAgain_ = with_timeout(Context(), kLookAgain).first;
  // The weak pointer keeps a waiting timer from holding the manager alive; if the manager is gone,
  // the callback does nothing.
  lookedAgain_ = lookAgain_.on_done([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->lookAgain();
  });
}

// The timer's look. Sessions released while no new one is opened would otherwise stay cached, as a
// touch looks only when the cache has grown.
void FileManager::lookAgain() {
  std::vector<std::shared_ptr<FileSession>> evicted;
  std::lock_guard lock(mu_);
  evictLocked(&evicted);
}

Result<std::shared_ptr<storage::Session>> FileManager::Get(const Context&, std::string_view session_id) {
  // A malformed id is reported as a session not found, so callers have one case to handle, with
  // the reason in the message.
  if (auto r = validateID(session_id); !r) {
    return fail(Error::with_cause(storage::ErrSessionNotFound.message() + ": " + r.error().message(),
                                  storage::ErrSessionNotFound));
  }
  const std::string id(session_id);
  std::vector<std::shared_ptr<FileSession>> evicted;  // dropped after the lock, last
  {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(id); it != cache_.end()) {
      // Copied before the touch: with two owners the session is not idle, so the eviction it may
      // set off cannot take it.
      std::shared_ptr<FileSession> hit = it->second.session;
      touchLocked(id, &evicted);
      return hit;
    }
  }
  // Opened without the lock, so reading one session's files does not hold up calls for others.
  auto s = openFull(id);
  if (!s) {
    if (is(s.error(), storage::ErrSessionNotFound)) {
      return fail(
          Error::with_cause(storage::ErrSessionNotFound.message() + ": " + id, storage::ErrSessionNotFound));
    }
    return fail(wrapf(s.error(), "open session {}", id));
  }
  // Two first opens may race: the object cached first wins, so every caller shares one.
  std::lock_guard lock(mu_);
  auto [it, inserted] = cache_.try_emplace(id, cached{.session = *s});
  std::shared_ptr<FileSession> shared = it->second.session;
  touchLocked(id, &evicted);
  return shared;
}

// Reads each session's state from disk, past the cache. An unreadable one is logged and left out
// instead of failing the whole list.
Result<std::vector<storage::Meta>> FileManager::List(const Context&) {
  const std::vector<std::string> ids = TRY(sessionIDs());
  std::vector<storage::Meta> metas;
  for (const std::string& id : ids) {
    auto s = open(id);
    if (!s) {
      logger().warn("[session] skipping unreadable session", {{"session", id}, {"err", s.error()}});
      continue;
    }
    metas.push_back((*s)->Meta());
  }
  // Newest update first; equal times fall back to the id, so the order is the same on each call.
  std::sort(metas.begin(), metas.end(), [](const storage::Meta& a, const storage::Meta& b) {
    if (a.UpdatedAt != b.UpdatedAt) return a.UpdatedAt > b.UpdatedAt;
    return a.ID < b.ID;
  });
  return metas;
}

// Runs the hook, removes the folder, then drops the cache entry. If the removal fails, the entry
// stays and the error is returned. Callers still holding the session keep their object.
Result<void> FileManager::Delete(const Context& ctx, std::string_view session_id) {
  TRY(validateID(session_id));
  const std::string id(session_id);
  std::shared_ptr<filestore::Teardown> teardown;
  {
    std::lock_guard lock(mu_);
    // The pointer is copied under the lock, so a SetTeardown meanwhile cannot destroy the hook
    // while it runs.
    teardown = opts_.Teardown;
  }
  // The hook runs without the lock: it may call back into the manager.
  if (teardown) (void)teardown->Cleanup(ctx, id);
  if (auto r = sessionOf(id)->Delete(); !r) return fail(wrapf(r.error(), "remove session {}", id));
  std::lock_guard lock(mu_);
  cache_.erase(id);
  return ok();
}

void FileManager::SetTeardown(std::shared_ptr<filestore::Teardown> teardown) {
  std::lock_guard lock(mu_);
  opts_.Teardown = std::move(teardown);
}

Result<storage::Report> FileManager::Inspect(const Context& ctx) {
  bool reconcile = false;
  {
    std::lock_guard lock(mu_);
    // True for the first call alone: the exchange gives back false once and true from then on.
    // That call must come before sessions are created or run, as it sweeps staging folders and
    // closes open runs.
    reconcile = !std::exchange(reconciled_, true);
  }
  return census(ctx, reconcile);
}

Result<storage::Report> FileManager::Census(const Context& ctx) {
  return census(ctx, false);
}

namespace {

// A session folder that an older store began and never finished: no transcript, and nothing in it
// but what a new session gets first (an empty workspace, its state file).
bool unfinishedSession(const std::string& dir) {
  auto entries = fs::read_dir(dir);
  if (!entries) return false;
  for (const fs::DirEntry& e : *entries) {
    if (e.name == "state.json" || e.name == "state.json.tmp") continue;
    if (e.name == "workspace" && e.kind == fs::DirEntry::Kind::dir) {
      auto inside = fs::read_dir(path::join(dir, e.name));
      if (inside && inside->empty()) continue;
    }
    return false;
  }
  return true;
}

}  // namespace

// Best effort: an unreadable root ends it quietly, and a folder that cannot be removed is logged
// and passed over.
void FileManager::sweep() const {
  auto entries = fs::read_dir(root_);
  if (!entries) return;
  const logging::Logger& log = logger();
  for (const fs::DirEntry& e : *entries) {
    if (e.kind != fs::DirEntry::Kind::dir) continue;
    const std::string dir = path::join(root_, e.name);
    std::string_view what;
    // The prefix marks the folders Init was still building; the second test finds half-made ones
    // that already bear a plain session id.
    if (e.name.starts_with(kCreatingPrefix) || (validateID(e.name) && unfinishedSession(dir))) {
      what = "[session] removed a session folder whose creation did not finish";
    } else if (e.name.starts_with(kDeletedPrefix)) {
      what = "[session] removed the folder of a deleted session";
    } else {
      continue;
    }
    if (auto r = remove_tree(dir); !r) {
      log.warn("[session] could not remove a folder a crash left", {{"path", dir}, {"err", r.error()}});
    } else {
      log.warn(what, {{"path", dir}});
    }
  }
}

Result<storage::Report> FileManager::census(const Context& ctx, bool reconcile) {
  // What a crash left half made or half removed goes first, when no create or delete can be under way.
  if (reconcile) sweep();
  const std::vector<std::string> ids = TRY(sessionIDs());
  const logging::Logger& log = logger();
  storage::Report report;
  for (const std::string& id : ids) {
    // This object is separate from a cached one. Rows that Reconcile appends through it change the
    // file's size, by which a cached ledger notices them.
    auto opened = open(id);
    if (!opened) {
      log.warn("[session] unreadable state, skipping", {{"session", id}, {"err", opened.error()}});
      ++report.SkippedBadJSON;
      continue;
    }
    FileSession& s = **opened;
    const bool pending = s.HasPending();
    bool checkpoint = false;
    // A failed probe counts as no checkpoint, so a session with a pending approval is then
    // reported as an orphan.
    if (auto probe = s.HasCheckpoint(ctx); probe) {
      checkpoint = *probe;
    } else {
      log.warn("[session] checkpoint probe failed, assuming none", {{"session", id}, {"err", probe.error()}});
    }
    // Each readable session falls into one of four counts: both present, approval alone,
    // checkpoint alone, or neither.
    if (pending && checkpoint) {
      ++report.PendingOK;
    } else if (pending) {
      ++report.Orphan;
      log.warn("[session] pending approval has no checkpoint; keeping it so the user can still answer",
               {{"session", id}});
    } else if (checkpoint) {
      ++report.Ownerless;
      log.warn(
          "[session] has a checkpoint but no pending approval; the interrupt id cannot be recovered, please "
          "re-ask",
          {{"session", id}});
    } else {
      ++report.Clean;
    }
    if (!reconcile) continue;
    auto closed = s.RunLedger()->Reconcile(ctx);
    if (!closed) {
      log.warn("[session] failed to reconcile the run ledger", {{"session", id}, {"err", closed.error()}});
    } else if (*closed > 0) {
      log.warn("[session] closed the runs a crash left open", {{"session", id}, {"runs", *closed}});
      // Counts only where the whole ledger was reconciled; a failure partway adds nothing, even if
      // some runs were closed.
      report.InterruptedRuns += *closed;
    }
  }
  return report;
}

}  // namespace tessarune::filestore
