// The session object: its parts, its two opens, creation and removal.
#include "storage/filestore/session.h"

#include <cerrno>

#include "base/fs.h"
#include "base/ids.h"
#include "base/path.h"
#include "storage/filestore/files.h"
#include "storage/filestore/filestore.h"

namespace tessarune::filestore {

// The three stores are built from the members root_, id_ and log_, since the parameters have been
// moved from. Those members must stay declared ahead of them.
FileSession::FileSession(std::string root, std::string id, std::string legacy_ckpt_root, logging::Logger log)
    : id_(std::move(id)),
      root_(std::move(root)),
      log_(std::move(log)),
      ckpt_(std::make_shared<fileCheckpointStore>(root_, id_, std::move(legacy_ckpt_root), log_)),
      ledger_(std::make_shared<fileRunLedger>(root_, id_, log_)),
      operations_(std::make_shared<fileOperationLog>(root_, id_, log_)) {}

Result<std::shared_ptr<FileSession>> FileSession::openSession(std::string root, std::string id,
                                                              std::string legacy_ckpt_root,
                                                              logging::Logger log) {
  auto s = std::make_shared<FileSession>(std::move(root), std::move(id), std::move(legacy_ckpt_root),
                                         std::move(log));
  // Declared after s, so on a failed load the mutex is released before the session that owns it is
  // destroyed.
  std::lock_guard lock(s->mu_);
  TRY(s->loadState());
  return s;
}

Result<std::shared_ptr<FileSession>> FileSession::openFullSession(std::string root, std::string id,
                                                                  std::string legacy_ckpt_root,
                                                                  logging::Logger log) {
  auto s = std::make_shared<FileSession>(std::move(root), std::move(id), std::move(legacy_ckpt_root),
                                         std::move(log));
  // The transcript decides whether a session exists; a folder without one is reported as not found
  // before its state is read.
  if (!fs::exists(s->messagesPath())) return fail(storage::ErrSessionNotFound);
  {
    std::lock_guard lock(s->mu_);
    TRY(s->loadState());
  }
  // Called with mu_ released, unlike loadState; keep it outside the block above.
  TRY(s->loadTranscript());
  // A workspace folder that has gone missing is made again, so a fully opened session has one.
  TRY(fs::make_dirs(s->workspacePath(), 0755));
  return s;
}

std::string FileSession::sessionDir() const {
  return path::join(root_, id_);
}
std::string FileSession::statePath() const {
  return path::join(sessionDir(), "state.json");
}
std::string FileSession::messagesPath() const {
  return path::join(sessionDir(), "session.jsonl");
}
std::string FileSession::workspacePath() const {
  return path::join(sessionDir(), "workspace");
}
std::string FileSession::uploadsPath() const {
  return path::join(sessionDir(), "uploads.json");
}

// Built under a name no listing shows, then renamed into place: a session folder is whole or absent.
Result<void> FileSession::Init(std::string_view agent_id) {
  std::lock_guard lock(mu_);
  const std::string staging = path::join(root_, std::string(kCreatingPrefix) + id_);
  const Time created = Time::now().utc();
  // The lambda gathers the steps so that a failure in any of them reaches the single cleanup
  // below.
  auto built = [&]() -> Result<void> {
    TRY(make_dir(staging));
    TRY(make_dir(path::join(staging, "workspace")));
    TRY(initTranscript(path::join(staging, "session.jsonl"), created));
    TRY(writeStateAt(path::join(staging, "state.json"), StateRecord{.title = std::string(kNewSessionTitle),
                                                                    .created_at = created,
                                                                    .agent_id = std::string(agent_id)}));
    // The staging folder is synced before the rename and the root after it, so the final name
    // should not reach the disk ahead of the contents.
    sync_dir(staging);
    return rename_path(staging, sessionDir());
  }();
  if (!built) {
    (void)remove_tree(staging);
    return fail(built.error());
  }
  sync_dir(root_);
  // Memory changes only after the rename has succeeded; a failed Init leaves these fields as they
  // were.
  createdAt_ = created;
  agentID_ = std::string(agent_id);
  lines_.clear();
  effectiveFrom_ = 0;
  return ok();
}

// Renamed out of the listing first, then removed: a crash in between leaves a tombstone that the
// next start removes, never half a session.
Result<void> FileSession::Delete() {
  // The random suffix keeps the name free even if an earlier tombstone of the same id is still
  // there.
  const std::string tombstone =
      path::join(root_, std::string(kDeletedPrefix) + id_ + "-" + new_uuid().substr(0, 8));
  if (auto moved = rename_path(sessionDir(), tombstone); !moved) {
    // A folder that is already gone counts as deleted, so deleting twice succeeds.
    if (errno_of(moved.error()) == ENOENT) return ok();
    return moved;
  }
  sync_dir(root_);
  // The rename has already taken the session out of the listing, so a failed removal is only
  // logged and the call still succeeds.
  if (auto removed = remove_tree(tombstone); !removed) {
    log_.warn("[session] the deleted session's folder stays until the next start",
              {{"session", id_}, {"path", tombstone}, {"err", removed.error()}});
  }
  return ok();
}

std::string FileSession::ID() {
  return id_;
}

Time FileSession::CreatedAt() {
  std::lock_guard lock(mu_);
  return createdAt_;
}

std::shared_ptr<framework::CheckpointStore> FileSession::GetCheckPointStore() {
  return ckpt_;
}

// The session's own id is the checkpoint key. A failed lookup is returned as an error, distinct
// from finding none.
Result<bool> FileSession::HasCheckpoint(const Context& ctx) {
  const auto found = TRY(ckpt_->get(ctx, id_));
  return found.has_value();
}

// Hands out the same ledger each time, so all users of this session object share its lock, rows
// and epoch counter.
std::shared_ptr<storage::RunLedger> FileSession::RunLedger() {
  return ledger_;
}

std::shared_ptr<storage::OperationLog> FileSession::Operations() {
  return operations_;
}

}  // namespace tessarune::filestore
