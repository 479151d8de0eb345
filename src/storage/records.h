// The records that pass through the session store: run rows, operation rows, approval decisions,
// pending approvals, leases, listings and the start-up census, with the rules about runs that must
// agree wherever runs are looked at.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "contract/contract.h"

namespace tessarune::storage {

// "session not found": wrapped by the store for an absent or refused session id.
extern const Error ErrSessionNotFound;

// --- Runs -----------------------------------------------------------------------------------------

enum class RunState : uint8_t {
  starting = 0,
  running = 1,
  waiting_approval = 2,
  completed = 3,
  failed = 4,
  aborted = 5,
  interrupted = 6,
};

// The word; "unknown" for any other value.
std::string String(RunState s);
// The word as a JSON string. Any other value fails: it could never be read back.
Result<std::string> MarshalJSON(RunState s);
// Reads a JSON string holding one of the seven words; another fails with "unknown run state %q".
// On failure s is unchanged.
Result<void> UnmarshalJSON(std::string_view data, RunState& s);
// The word as records embed it, failing as MarshalJSON does; the reader of a JSON value.
Result<std::string> run_state_word(RunState s);
Result<void> read_json(const json::Ordered& v, RunState& s);
// True for every state past running: a run waiting for approval has ended too.
bool IsTerminal(RunState s);

// One row of a session's run ledger.
struct Run {
  std::string RunID;
  std::string SessionID;
  contract::TurnKind Kind = contract::TurnKind::query;
  RunState State = RunState::starting;
  uint64_t Epoch = 0;       // the session's run counter when the run opened
  std::string Owner;        // the server instance that runs it
  std::string ParentRunID;  // the run this one resumes
  Time StartedAt;
  Time UpdatedAt;
  Time EndedAt;  // the zero time while the run is open
  std::string ErrorCode;
  std::string ErrorMessage;
  std::vector<std::string> MCPServers;
  contract::AuthorizationMode AuthorizationMode;
  std::string TreeFingerprint;  // the configuration the run's agent was built from
  friend bool operator==(const Run&, const Run&) = default;
};

// Among the runs still starting or running: the highest epoch, then the strictly later start;
// the earlier in the list on a tie.
std::optional<Run> ActiveRun(std::span<const Run> runs);
// Stable, by StartedAt, then by RunID byte by byte.
void SortRunsByStart(std::span<Run> runs);
// One run per RunID (the empty id too), holding that id's last row, placed where its first row was.
std::vector<Run> FoldRuns(std::span<const Run> rows);

// --- Operations -----------------------------------------------------------------------------------

// What happened, and who caused it; free texts to the log.
using OperationKind = std::string;
using OperationActor = std::string;

inline constexpr std::string_view OpRunStarted = "run.started";                                     // system
inline constexpr std::string_view OpRunFinished = "run.finished";                                   // system
inline constexpr std::string_view OpApprovalRequested = "approval.requested";                       // system
inline constexpr std::string_view OpApprovalResolved = "approval.resolved";                         // user
inline constexpr std::string_view OpSessionCreated = "session.created";                             // user
inline constexpr std::string_view OpSessionRenamed = "session.renamed";                             // user
inline constexpr std::string_view OpSessionAgentChanged = "session.agent_changed";                  // user
inline constexpr std::string_view OpSessionAuthorizationChanged = "session.authorization_changed";  // user
inline constexpr std::string_view OpSessionAuthorizationConfirmed =
    "session.authorization_confirmed";                               // user
inline constexpr std::string_view OpFileUploaded = "file.uploaded";  // user
inline constexpr std::string_view OpFileDeleted = "file.deleted";    // user

inline constexpr std::string_view ActorSystem = "system";
inline constexpr std::string_view ActorUser = "user";

// One row of a session's operation log. The log assigns Seq, and At when it is zero.
struct Operation {
  uint64_t Seq = 0;
  Time At;
  OperationKind Kind;
  OperationActor Actor;
  std::string RunID;
  std::string TurnKind;  // the turn kind's word
  std::string InterruptID;
  std::string ToolName;
  std::optional<bool> Approved;  // absent on rows that record no decision
  std::string AgentID;
  std::string ProjectID;
  std::string Mode;
  std::string Title;
  std::string Path;
  std::string Name;
  int64_t Size = 0;   // bytes
  std::string State;  // a run state's word
  friend bool operator==(const Operation&, const Operation&) = default;
};

// --- Approvals, leases, listings ------------------------------------------------------------------

// One decision of the user.
struct ApprovalRecord {
  std::string InterruptID;
  std::string ToolName;
  bool Approved = false;
  std::string Reason;
  Time DecidedAt;
  std::string RequestedByAgent;
  friend bool operator==(const ApprovalRecord&, const ApprovalRecord&) = default;
};

// The interrupts a session waits for.
struct PendingApproval {
  std::vector<contract::PendingInterrupt> Interrupts;

  bool Has(std::string_view interrupt_id) const;
  friend bool operator==(const PendingApproval&, const PendingApproval&) = default;
};
// False for a missing record.
bool Has(const std::optional<PendingApproval>& p, std::string_view interrupt_id);

// A session's lease; held in memory only.
struct Lease {
  std::string RunID;
  std::string SessionID;
  uint64_t Epoch = 0;
  std::string Owner;
  Time ExpiresAt;

  // A lease expiring exactly now has expired.
  bool Expired(const Time& now) const { return !(ExpiresAt > now); }
  friend bool operator==(const Lease&, const Lease&) = default;
};

// One session in a listing.
struct Meta {
  std::string ID;
  std::string Title;
  Time CreatedAt;
  Time UpdatedAt;
  int64_t MessageCount = 0;
  friend bool operator==(const Meta&, const Meta&) = default;
};

// The counts of the start-up census of stored sessions.
struct Report {
  int Clean = 0;            // neither a pending approval nor a checkpoint
  int PendingOK = 0;        // a pending approval with its checkpoint
  int Orphan = 0;           // a pending approval without a checkpoint (kept: the user can still answer)
  int Ownerless = 0;        // a checkpoint without a pending approval
  int SkippedBadJSON = 0;   // the state did not read
  int InterruptedRuns = 0;  // open runs closed as interrupted
  friend bool operator==(const Report&, const Report&) = default;
};

// --- JSON forms: declared key order, times always written ---------------------------------------

// Fails for a turn kind or state that could not be read back.
Result<json::Ordered> to_json(const Run& r);
json::Ordered to_json(const Operation& o);
json::Ordered to_json(const ApprovalRecord& a);
json::Ordered to_json(const Meta& m);

Result<void> read_json(const json::Ordered& v, Run& r);
Result<void> read_json(const json::Ordered& v, Operation& o);
Result<void> read_json(const json::Ordered& v, ApprovalRecord& a);
Result<void> read_json(const json::Ordered& v, Meta& m);

}  // namespace tessarune::storage
