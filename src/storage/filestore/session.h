// One stored session: its folder under the sessions root, the state file state.json, the
// transcript session.jsonl, the workspace with uploads.json, and the run ledger, operation log and
// checkpoint store it owns. Every value that can change is read and written under the session's
// mutex; state changes are written to disk before they return.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/log.h"
#include "storage/filestore/checkpoint.h"
#include "storage/filestore/ledger.h"
#include "storage/storage.h"

namespace tessarune::filestore {

inline constexpr size_t kMaxDecisions = 50;
inline constexpr std::string_view kNewSessionTitle = "New Session";

// The record state.json holds.
struct StateRecord {
  std::optional<storage::PendingApproval> pending;
  std::string title;
  int64_t message_count = 0;
  Time created_at;
  Time updated_at;
  std::vector<storage::ApprovalRecord> decisions;
  std::string agent_id;
  std::string authorization;
  bool authorization_confirmed = false;
};

// Text lines back to back in one buffer, read by index: a transcript held as stored costs its bytes
// (at most twice, as the buffer grows) and eight more a line, in a few large blocks rather than one
// small block a line, which would pin the allocator's pages long after a turn's own data went.
class Lines {
 public:
  void push_back(std::string_view line) {
    text_.append(line);
    ends_.push_back(text_.size());
  }
  std::string_view operator[](size_t i) const {
    const size_t start = i == 0 ? 0 : ends_[i - 1];
    return {text_.data() + start, ends_[i] - start};
  }
  size_t size() const { return ends_.size(); }
  void reserve(size_t bytes) { text_.reserve(bytes); }
  void clear() {
    text_.clear();
    ends_.clear();
  }

 private:
  std::string text_;
  std::vector<size_t> ends_;
};

class FileSession final : public storage::Session {
 public:
  FileSession(std::string root, std::string id, std::string legacy_ckpt_root, logging::Logger log);

  // The light open: the objects and the state file; the transcript is not read.
  static Result<std::shared_ptr<FileSession>> openSession(std::string root, std::string id,
                                                          std::string legacy_ckpt_root, logging::Logger log);
  // The full open: ErrSessionNotFound without a transcript file, then the state, the transcript
  // and the workspace folder.
  static Result<std::shared_ptr<FileSession>> openFullSession(std::string root, std::string id,
                                                              std::string legacy_ckpt_root,
                                                              logging::Logger log);

  Result<void> Init(std::string_view agent_id) override;
  Result<void> Delete() override;

  std::string ID() override;
  Time CreatedAt() override;
  storage::Meta Meta() override;
  std::string Title() override;
  std::string AgentID() override;
  contract::AuthorizationMode AuthorizationMode() override;
  bool AuthorizationConfirmed() override;

  Result<void> SetTitle(std::string_view title) override;
  Result<void> SetAgentID(std::string_view agent_id) override;
  Result<void> SetAuthorizationMode(contract::AuthorizationMode mode) override;
  Result<void> SetAuthorizationConfirmed(bool confirmed) override;

  bool HasPending() override;
  Result<std::optional<storage::PendingApproval>> PendingApproval() override;
  Result<void> SetPendingApproval(storage::PendingApproval pending) override;
  Result<std::optional<storage::PendingApproval>> TakePendingApproval() override;
  Result<void> ClearPendingApproval() override;
  Result<void> RecordDecision(std::vector<storage::ApprovalRecord> records) override;
  std::vector<storage::ApprovalRecord> Decisions() override;

  Result<void> Append(framework::MessagePtr message) override;
  std::vector<framework::MessagePtr> Messages(bool effective) override;
  int64_t Len() override;

  std::string Workspace() override;
  Result<std::string> ResolveWorkspaceFile(std::string_view name) override;
  Result<std::string> PutFile(std::string_view name, std::istream& data) override;
  Result<void> DeleteWorkspaceFile(std::string_view name) override;
  Result<void> RecordUpload(std::string_view stored_name, std::string_view uploaded_name) override;
  Result<void> record_uploads(const std::map<std::string, std::string>& names) override;
  std::map<std::string, std::string> OriginalNames() override;

  std::shared_ptr<framework::CheckpointStore> GetCheckPointStore() override;
  Result<bool> HasCheckpoint(const Context& ctx) override;
  std::shared_ptr<storage::RunLedger> RunLedger() override;
  std::shared_ptr<storage::OperationLog> Operations() override;

  // Paths inside the session folder.
  std::string sessionDir() const;
  std::string statePath() const;
  std::string messagesPath() const;
  std::string workspacePath() const;
  std::string uploadsPath() const;

 private:
  // State file.
  Result<void> loadState();
  StateRecord stateForWrite() const;
  StateRecord stateWith(std::optional<storage::PendingApproval> pending) const;
  Result<void> writeState(StateRecord record);
  Result<void> writeStateAt(const std::string& path, StateRecord record);
  template <class T>
  Result<void> set_field(T& field, T value, std::string_view what);

  // Transcript.
  Result<void> initTranscript(const std::string& path, const Time& created);
  Result<void> loadTranscript();
  Result<void> transcriptLocked();
  Result<void> readHeader(std::string_view line);

  // Uploads.
  Result<std::map<std::string, std::string>> readUploadNames(bool set_aside_damaged);
  Result<void> writeUploadNames(const std::map<std::string, std::string>& files);
  void forgetUpload(std::string_view name);
  Result<std::string> resolve_in_workspace(std::string_view name, bool follow_last);

  // The id names the folder for good: a transcript header never changes it.
  const std::string id_;
  const std::string root_;
  const logging::Logger log_;
  const std::shared_ptr<fileCheckpointStore> ckpt_;
  const std::shared_ptr<fileRunLedger> ledger_;
  const std::shared_ptr<fileOperationLog> operations_;

  std::mutex mu_;
  Time createdAt_;
  Time updatedAt_;
  // The transcript in memory: its message lines as stored, parsed only when read, and the line the
  // effective view starts at (the last compaction marker; 0 without one).
  Lines lines_;
  size_t effectiveFrom_ = 0;
  bool loaded_ = false;
  std::optional<storage::PendingApproval> pending_;
  std::string title_;
  int64_t count_ = 0;
  std::string agentID_;
  std::vector<storage::ApprovalRecord> decisions_;
  std::string mode_;
  bool confirmed_ = false;
};

// The title rule: the first user message with text, cut to 60 characters and "..."; else
// "New Session".
std::string titleOf(std::span<const framework::MessagePtr> messages);

// The lexical name rule of workspace files: base joined with the cleaned name, or a refusal.
Result<std::string> safeJoin(std::string_view base, std::string_view name);

}  // namespace tessarune::filestore
