// The session object: its parts, its two opens, creation and removal.
#include "storage/filestore/session.h"

#include "base/fs.h"
#include "base/path.h"
#include "storage/filestore/filestore.h"

namespace tessarune::filestore {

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
  std::lock_guard lock(s->mu_);
  TRY(s->loadState());
  return s;
}

Result<std::shared_ptr<FileSession>> FileSession::openFullSession(std::string root, std::string id,
                                                                  std::string legacy_ckpt_root,
                                                                  logging::Logger log) {
  auto s = std::make_shared<FileSession>(std::move(root), std::move(id), std::move(legacy_ckpt_root),
                                         std::move(log));
  if (!fs::exists(s->messagesPath())) return fail(storage::ErrSessionNotFound);
  {
    std::lock_guard lock(s->mu_);
    TRY(s->loadState());
  }
  TRY(s->loadTranscript());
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

Result<void> FileSession::Init(std::string_view agent_id) {
  std::lock_guard lock(mu_);
  TRY(fs::make_dirs(sessionDir(), 0755));
  TRY(fs::make_dirs(workspacePath(), 0755));
  const Time created = Time::now().utc();
  TRY(initTranscript(created));
  TRY(writeState(StateRecord{
      .title = std::string(kNewSessionTitle), .created_at = created, .agent_id = std::string(agent_id)}));
  createdAt_ = created;
  agentID_ = std::string(agent_id);
  messages_.clear();
  return ok();
}

Result<void> FileSession::Delete() {
  return fs::remove_all(sessionDir());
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

Result<bool> FileSession::HasCheckpoint(const Context& ctx) {
  const auto found = TRY(ckpt_->get(ctx, id_));
  return found.has_value();
}

std::shared_ptr<storage::RunLedger> FileSession::RunLedger() {
  return ledger_;
}

std::shared_ptr<storage::OperationLog> FileSession::Operations() {
  return operations_;
}

}  // namespace tessarune::filestore
