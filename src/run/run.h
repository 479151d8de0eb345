// The run runtime's records: its configuration with the defaults it runs with, what it needs of the
// agent builder, the status records the API reads, the user's answer to one pending interrupt, and
// the run error values, which callers compare by identity through any wrapping.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "contract/contract.h"
#include "framework/agent.h"
#include "run/input.h"
#include "storage/records.h"
#include "storage/storage.h"

namespace tessarune::run {

// --- Run error values -----------------------------------------------------------------------------

// Admission refused; always wrapped with the reason.
extern const Error ErrSessionBusy;  // "session is busy"
// The failure of a live turn that a newer claim displaced.
extern const Error ErrTurnSuperseded;  // "turn superseded"
// The agent did not start within the time a waiter gave it.
extern const Error ErrTurnStartTimeout;  // "turn start timeout"
// A resume without a pending approval or without a usable decision.
extern const Error ErrNoPendingInterrupt;  // "no pending interrupt"
// A resume of a session that holds no checkpoint.
extern const Error ErrNoCheckpoint;  // "no checkpoint to resume"
// Matched by every agent-build failure of a turn (see agentUnavailable).
extern const Error ErrAgentUnavailable;  // "the agent is not available"
// Inside the runtime only: a turn that ended waiting for approvals.
extern const Error ErrInterrupted;  // "interrupted"
// Compaction refused: too few messages or too small a context.
extern const Error ErrNothingToCompact;  // "there is nothing worth compacting yet"
// A resume refused because a tool an approved call needs did not come up (an MCP server still
// starting, or failing); the approval stays pending, and the same resume may succeed later.
extern const Error ErrToolsNotReady;  // "the tools of the approved calls are not ready"
// Matched by every failed write of a run's messages, its run row or the session state it leaves
// (see storageFailed); such a run fails with the code "storage_failed".
extern const Error ErrStorageFailed;  // "the session store could not write"
inline constexpr std::string_view kStorageFailedCode = "storage_failed";

// An agent-build failure: reads as the cause's text, unwraps to the cause (cause() is it), and is
// both ErrAgentUnavailable and the cause, so callers can test for either.
Error agentUnavailable(const Error& cause);
// A failed write of the session store, the same way: the cause's text, both ErrStorageFailed and
// the cause.
Error storageFailed(const Error& cause);

// --- Status records -------------------------------------------------------------------------------

enum class TurnPhase : uint8_t {
  idle = 0,
  running = 1,
  waiting_approval = 2,
  stopped = 3,  // never reported by the runtime itself
};

// "idle", "running", "waiting_approval", "stopped"; "unknown" for any other value.
std::string String(TurnPhase p);

// One session as the runtime sees it.
struct SessionStatus {
  std::string SessionID;
  contract::TurnKind Kind = contract::TurnKind::query;  // query when no turn is known
  TurnPhase Phase = TurnPhase::idle;
  Time StartedAt;                  // zero when the slot holds no turn
  std::optional<Error> LastError;  // none when no turn failed
  std::string RunID;               // empty when no run is active
};

// A session's run rows, oldest start first.
struct RunSnapshot {
  std::string SessionID;
  std::vector<storage::Run> Runs;  // by StartedAt, then RunID (stable)
  std::string ActiveRunID;         // empty when no run is active
};

// The user's answer to one pending interrupt, as the API reads it from a run request.
struct ApprovalDecision {
  std::string InterruptID;
  bool Approved = false;
  std::string Reason;
  friend bool operator==(const ApprovalDecision&, const ApprovalDecision&) = default;
};

// {"interruptId", "approved", "reason"}; the reason only when not empty.
json::Ordered to_json(const ApprovalDecision& d);
// Keys matched exactly, else case-insensitively; a member of the wrong kind fails.
Result<void> read_json(const json::Ordered& v, ApprovalDecision& d);

// --- What the runtime needs of the agent builder --------------------------------------------------

struct BuiltAgent {
  std::shared_ptr<const framework::Agent> Agent;  // ready to run one turn
  std::string TreeFingerprint;                    // of the configuration tree it was built from
};

class AgentBuilder {
 public:
  virtual ~AgentBuilder() = default;
  // pinned: the tree fingerprint the agent must come from (a resume pins its parent's); "" for any.
  virtual Result<BuiltAgent> Build(const Context& ctx, std::string_view session_id, std::string_view agent_id,
                                   contract::TurnKind kind, std::string_view pinned) = 0;
  // Per agent id: context window, compaction threshold, provider and model.
  virtual std::map<std::string, contract::AgentContext> Contexts() = 0;
  // Before a resume runs the calls the user approved: waits until the tools they name can be
  // offered (an MCP server still starting), each for at most as long as its start may take. Fails
  // when one does not come up.
  virtual Result<void> AwaitTools(const Context& ctx, const std::vector<std::string>& tool_names) = 0;
};

// --- Configuration --------------------------------------------------------------------------------

// Where run rows and leases read the time; tests pass a manual clock.
using Clock = std::function<Time()>;

inline constexpr Duration kDefaultStartTimeout = std::chrono::seconds(60);
inline constexpr Duration kDefaultLeaseTTL = std::chrono::minutes(10);
inline constexpr Duration kDefaultIdleLoopTTL = std::chrono::minutes(1);

struct Config {
  // Absent: every turn fails as agent unavailable.
  std::shared_ptr<run::AgentBuilder> AgentBuilder;
  // Required.
  std::shared_ptr<storage::SessionManager> SessionManager;
  InputConfig Input;
  // 0 or less: 60 s. Kept for callers of Turn::Wait; the runtime waits on no start timeout itself.
  Duration StartTimeout{};
  // The owner written into run rows and leases; "" becomes defaultInstanceID().
  std::string InstanceID;
  // Absent: no leases at all.
  std::shared_ptr<storage::LeaseArbiter> LeaseArbiter;
  // 0 or less: 10 min, applied when a turn's lease is made.
  Duration LeaseTTL{};
  // How long the loop of a completed turn stays in its session's slot unused before the runtime
  // lets it go, and the session with it; 0 or less: 1 min.
  Duration IdleLoopTTL{};
  // A session's project root; absent, or an empty answer, falls back to Input.ProjectRoot.
  std::function<std::string(const Context&, std::string_view session_id)> ProjectRootFor;
  // Receives the runtime's diagnostics; the default logger drops everything.
  logging::Logger Logger;
};

// The configuration as the runtime runs with it: a start timeout of 60 s and an idle loop time of
// 1 min when none is set, and the default instance id when none is given. The lease time to live
// is kept as given.
Config withDefaults(Config cfg);

// The host name ("unknown" when it cannot be read or is empty), ":" and the process id.
std::string defaultInstanceID();

}  // namespace tessarune::run
