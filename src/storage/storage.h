// What the rest of the system may ask of stored sessions, without saying how they are stored:
// the session manager, the session, its run ledger and operation log, and the lease arbiter.
// The file-backed store and the in-memory arbiter implement these; every operation that takes a
// Context may be cancelled through it.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "contract/contract.h"
#include "framework/message.h"
#include "storage/records.h"

namespace tessarune::framework {
class CheckpointStore;  // get, set and delete of checkpoint payloads by key
}  // namespace tessarune::framework

namespace tessarune::storage {

// A session's run rows.
class RunLedger {
 public:
  virtual ~RunLedger() = default;
  // Appends one row; a row without a run id is refused.
  virtual Result<void> Append(const Context& ctx, const Run& run) = 0;
  // The rows folded with FoldRuns.
  virtual Result<std::vector<Run>> List(const Context& ctx) = 0;
  // One above every epoch handed out or stored.
  virtual Result<uint64_t> NextEpoch(const Context& ctx) = 0;
  // Closes every run still starting or running as interrupted; returns how many.
  virtual Result<int> Reconcile(const Context& ctx) = 0;
};

// A session's operation rows.
class OperationLog {
 public:
  virtual ~OperationLog() = default;
  // Assigns Seq, and At when it is the zero time.
  virtual Result<void> Append(const Context& ctx, Operation op) = 0;
  // In file order.
  virtual Result<std::vector<Operation>> List(const Context& ctx) = 0;
};

// One stored conversation. Every operation is safe to call from several threads.
class Session {
 public:
  virtual ~Session() = default;

  virtual std::string AgentID() = 0;
  // Appends one message to the transcript; a missing message is refused.
  virtual Result<void> Append(framework::MessagePtr message) = 0;
  virtual bool AuthorizationConfirmed() = 0;
  // "default" when none is stored.
  virtual contract::AuthorizationMode AuthorizationMode() = 0;
  virtual Result<void> ClearPendingApproval() = 0;
  virtual Time CreatedAt() = 0;
  // A copy.
  virtual std::vector<ApprovalRecord> Decisions() = 0;
  // Removes the session's directory.
  virtual Result<void> Delete() = 0;
  virtual Result<void> DeleteWorkspaceFile(std::string_view name) = 0;
  // The framework's checkpoint store (which also deletes), keyed by the session id; null when the
  // session has none.
  virtual std::shared_ptr<framework::CheckpointStore> GetCheckPointStore() = 0;
  virtual Result<bool> HasCheckpoint(const Context& ctx) = 0;
  // Whether a pending approval is stored.
  virtual bool HasPending() = 0;
  virtual std::string ID() = 0;
  // Creates a new session's files.
  virtual Result<void> Init(std::string_view agent_id) = 0;
  // The number of transcript messages.
  virtual int64_t Len() = 0;
  // The transcript (a new list of the stored records); effective: from the last compaction marker on.
  virtual std::vector<framework::MessagePtr> Messages(bool effective) = 0;
  virtual storage::Meta Meta() = 0;
  virtual std::shared_ptr<OperationLog> Operations() = 0;
  // Stored workspace file name -> the name it was uploaded under.
  virtual std::map<std::string, std::string> OriginalNames() = 0;
  virtual Result<std::optional<storage::PendingApproval>> PendingApproval() = 0;
  // Writes a file into the workspace; returns its absolute path.
  virtual Result<std::string> PutFile(std::string_view name, std::istream& data) = 0;
  virtual Result<void> RecordDecision(std::vector<ApprovalRecord> records) = 0;
  virtual Result<void> RecordUpload(std::string_view stored_name, std::string_view uploaded_name) = 0;
  // RecordUpload of every pair (stored name -> uploaded name) in one write of the index.
  virtual Result<void> record_uploads(const std::map<std::string, std::string>& names) = 0;
  // The absolute path of a name inside the workspace; names that escape it are refused.
  virtual Result<std::string> ResolveWorkspaceFile(std::string_view name) = 0;
  virtual std::shared_ptr<storage::RunLedger> RunLedger() = 0;
  virtual Result<void> SetAgentID(std::string_view agent_id) = 0;
  virtual Result<void> SetAuthorizationConfirmed(bool confirmed) = 0;
  virtual Result<void> SetAuthorizationMode(contract::AuthorizationMode mode) = 0;
  // Needs at least one interrupt.
  virtual Result<void> SetPendingApproval(storage::PendingApproval pending) = 0;
  // Trimmed; an empty title is refused.
  virtual Result<void> SetTitle(std::string_view title) = 0;
  // Returns the stored pending approval and clears it.
  virtual Result<std::optional<storage::PendingApproval>> TakePendingApproval() = 0;
  virtual std::string Title() = 0;
  // The absolute workspace directory.
  virtual std::string Workspace() = 0;
};

// The session store's entry.
class SessionManager {
 public:
  virtual ~SessionManager() = default;
  // A new session with a fresh id, initialised for the agent.
  virtual Result<std::shared_ptr<Session>> Create(const Context& ctx, std::string_view agent_id) = 0;
  // Removes a session and all it holds.
  virtual Result<void> Delete(const Context& ctx, std::string_view session_id) = 0;
  // An existing session; a missing one is an error that is ErrSessionNotFound.
  virtual Result<std::shared_ptr<Session>> Get(const Context& ctx, std::string_view session_id) = 0;
  // The start-up census: each pending approval against its checkpoint; open runs reconciled.
  virtual Result<Report> Inspect(const Context& ctx) = 0;
  // The same counts, changing nothing (no run is closed; InterruptedRuns stays 0): safe while runs
  // are live.
  virtual Result<Report> Census(const Context& ctx) = 0;
  // Every readable session.
  virtual Result<std::vector<storage::Meta>> List(const Context& ctx) = 0;
};

// One lease per session.
class LeaseArbiter {
 public:
  virtual ~LeaseArbiter() = default;
  // Takes the session's lease for the run, or refreshes it when the same run and owner hold it;
  // fails while another run or owner holds an unexpired one.
  virtual Result<Lease> Claim(const Context& ctx, std::string_view session_id, std::string_view run_id,
                              std::string_view owner, uint64_t epoch, Duration ttl) = 0;
  // The epoch of the session's lease, 0 when none.
  virtual Result<uint64_t> Fence(const Context& ctx, std::string_view session_id) = 0;
  virtual std::optional<Lease> Held(const Context& ctx, std::string_view session_id) = 0;
  // Drops the lease when run and owner still match.
  virtual Result<void> Release(const Context& ctx, const Lease& lease) = 0;
  // Extends the lease to now plus ttl when run and owner still match; fails like Claim otherwise.
  virtual Result<Lease> Renew(const Context& ctx, const Lease& lease, Duration ttl) = 0;
};

}  // namespace tessarune::storage
