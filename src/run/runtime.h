// The run runtime: a user's message, or the user's decisions on pending approvals, becomes a turn
// of the session's agent on a turn loop of its own, with a run row, a lease, operations, archived
// messages and events.
//
// At most one live turn runs per session; a compaction holds the session the same way. Submit and
// Resume return once the turn is claimed and its loop started: the turn reports everything later
// (Turn::Wait, its events, its signals). A turn that stops for approval ends its loop; the framework
// stores the checkpoint, then the runtime persists the pending approval and announces it on the
// session's bus. A completed turn's loop stays, idle and holding no thread, in the session's slot
// until a newer turn replaces it or an abort stops it.
//
// Lock order: the runtime's map, then a slot, then the lease table. A turn publishes under its
// publisher's lock, then the lease's, then the lease table's. The session store is never called
// with a slot locked.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "message/message.h"
#include "run/compact.h"
#include "run/loop_item.h"
#include "run/publisher.h"
#include "run/run.h"
#include "run/turn.h"
#include "storage/filestore/filestore.h"

namespace tessarune::emit {
struct DeriveResult;
}  // namespace tessarune::emit

namespace tessarune::run {

struct sessionState;
struct turnLoop;
struct claim;

class Runtime final : public filestore::Teardown, public std::enable_shared_from_this<Runtime> {
 public:
  ~Runtime() override;

  // A query turn. run_id "" gets a new one. Fails with the session lookup's error, "query must not
  // be empty" (no query and no attachments), ErrSessionBusy (an approval is pending, a turn runs,
  // the conversation is being compacted, or the lease is held), or the run row's opening error.
  Result<std::shared_ptr<Turn>> Submit(const Context& ctx, const std::string& session_id, std::string run_id,
                                       std::string query, std::vector<message::Attachment> attachments);
  // Resumes the interrupted run from the session's checkpoint with the decisions. Fails with the
  // session lookup's error, ErrSessionBusy, ErrNoCheckpoint, or ErrNoPendingInterrupt (no pending
  // approval, or no decision naming an interrupt; the pending approval is then kept).
  Result<std::shared_ptr<Turn>> Resume(const Context& ctx, const std::string& session_id, std::string run_id,
                                       std::vector<ApprovalDecision> decisions);
  // The live turn of that run; null when there is none.
  std::shared_ptr<Turn> LiveRun(const std::string& session_id, const std::string& run_id);

  // Stops the session's loop at once, fails its turn as cancelled (an aborted turn persists no
  // approval) and waits for the loop and its end handling, at most 30 s; then drops a pending
  // approval. The checkpoint stays: the next Submit discards it.
  void Abort(const Context& ctx, const std::string& session_id);
  // Abort, then the checkpoint is deleted and the session forgotten. The session store's teardown
  // hook; never fails.
  Result<void> Cleanup(const Context& ctx, const std::string& session_id) override;
  // Stops every session's loop first, then waits for each, all waits bounded by ctx; then the rest
  // of Abort for each.
  void Shutdown(const Context& ctx);

  // Compacts the session's conversation (Compact of compact.h) while holding its slot: refused like
  // Submit while a turn runs or an approval is pending; meanwhile Submit and Resume are refused with
  // ErrSessionBusy.
  Result<CompactResult> Compact(const Context& ctx, const std::string& session_id,
                                std::shared_ptr<Summarizer> summarizer);

  // The sessions that have a slot, in no fixed order; RunID stays empty.
  std::vector<SessionStatus> Status();
  // One session's phase from its stored pending approval and run ledger; none when the session
  // cannot be read.
  std::optional<SessionStatus> StatusOf(const Context& ctx, const std::string& session_id);
  // The session's run rows by start time, then run id, and its active run.
  Result<RunSnapshot> ScanRuns(const Context& ctx, const std::string& session_id);

  // The session's announcement bus (approval pending, approval resolved, run started).
  std::shared_ptr<subscription> Announce(const std::string& session_id);
  void ReleaseAnnounce(const std::string& session_id);
  size_t AnnounceWatchers(const std::string& session_id);

 private:
  friend std::shared_ptr<Runtime> New(Config cfg);
  explicit Runtime(Config cfg);

  // The session through the configured manager (runtime.cc).
  Result<std::shared_ptr<storage::Session>> session(const Context& ctx, const std::string& id) const;

  // Admission and claims (claim.cc); what Resume reads and records (submit.cc).
  Result<void> ensureIdle(storage::Session& s);
  Result<void> ensureNoLiveTurn(const std::string& id, contract::TurnKind kind);
  // Why the slot refuses a turn of kind (a claim, or an admission test before one); none: free.
  // Takes the lease table with the slot locked.
  std::optional<Error> refusalLocked(const std::string& id, sessionState& slot, contract::TurnKind kind,
                                     bool claiming);
  Result<claim> claimTurn(const Context& ctx, const std::shared_ptr<storage::Session>& s,
                          contract::TurnKind kind, std::string run_id, std::string parent);
  void releaseClaim(const claim& c, const Error& why);
  void runClaimedTurn(const Context& ctx, const std::shared_ptr<storage::Session>& s, const claim& c,
                      loopItem item);
  Context turnContext(const Context& ctx, storage::Session& s, Turn& t) const;
  std::string parentRunOf(storage::Session& s, std::string& tree) const;
  // Waits for the tools of the pending calls that decisions approve; ErrToolsNotReady when one
  // does not come up.
  Result<void> awaitApprovedTools(const Context& ctx, storage::Session& s,
                                  const std::vector<ApprovalDecision>& decisions) const;
  void recordDecisions(storage::Session& s, const storage::PendingApproval& pending,
                       const std::vector<ApprovalDecision>& decisions);

  // Slots (runtime.cc).
  std::shared_ptr<sessionState> lookup(const std::string& id);
  // The session's slot, made when missing, with its lock held.
  std::pair<std::shared_ptr<sessionState>, std::unique_lock<std::mutex>> lockedSlot(const std::string& id);
  void removeStateIfIdle(const std::string& id);
  bool leaseExpired(const std::string& id) const;

  // The loop's bridge (bridge.cc).
  void startLoop(const std::shared_ptr<turnLoop>& l, const Context& ctx);
  void stopLoop(const std::shared_ptr<turnLoop>& l);
  void loopExited(const std::shared_ptr<turnLoop>& l);
  // Once t completed and its loop went idle: after the idle loop time the slot lets the loop go
  // (letGo), unless a newer turn took the slot.
  void letGoWhenIdle(const std::shared_ptr<Turn>& t);
  void letGo(const std::shared_ptr<turnLoop>& l);
  // A second after the first call of a while, the allocator's free pages go back to the system.
  void returnFreePagesSoon();
  std::pair<std::vector<contract::PendingInterrupt>, std::optional<Error>> writeHeldApproval(Turn& t);
  void detached(std::function<void()> task);

  // Stopping (abort.cc).
  struct stopped;
  std::optional<stopped> stopSession(const std::string& id);
  void settleStopped(const stopped& s);
  void clearVoidApproval(const Context& ctx, const std::string& id);

  // The loop's callbacks (callbacks.cc, events.cc).
  using Loop = framework::TurnLoop<loopItem>;
  std::shared_ptr<Loop> newLoop(const std::shared_ptr<storage::Session>& s, const std::shared_ptr<Turn>& t);
  Result<Loop::GenInput> genInput(const Context& ctx, Loop& loop, storage::Session& s, Turn& t,
                                  std::vector<loopItem> queued);
  Result<std::shared_ptr<const framework::Agent>> prepareAgent(const Context& ctx, storage::Session& s,
                                                               Turn& t);
  Result<void> onAgentEvents(storage::Session& s, const std::shared_ptr<Turn>& t,
                             framework::AgentEventIterator& events);
  // Appends a message of the turn to the transcript as it completes; a compaction summary is
  // marked first. A failure fails the run (failStorage).
  Result<void> archive(storage::Session& s, const framework::MessagePtr& m);
  Result<void> archiveSummary(storage::Session& s, const framework::MessagePtr& summary);
  Result<void> finalize(const std::shared_ptr<Turn>& t, const std::optional<Error>& err, bool awaiting);

  // Failed writes (writes.cc). The run fails with "storage_failed" and the write's error: an Error
  // log line, its row closed as failed (its events then end with that failure), its agent
  // stopped. Returns the failure.
  Error failStorage(Turn& t, const Error& err);
  // A closed row of t that the ledger still shows open is kept in the session's slot...
  void keepUnwritten(const Turn& t);
  // ...and written again here; the rows still unwritten are returned.
  std::vector<storage::Run> writeUnwritten(storage::Session& s);

  const Config cfg_;
  const logging::Logger& log_ = cfg_.Logger;
  std::mutex mu_;  // states_ only
  std::map<std::string, std::shared_ptr<sessionState>, std::less<>> states_;
  sessionAnnouncer announcer_;
  std::mutex trimMu_;  // trimTimer_, trimDone_
  Context trimTimer_;  // ends when the pending return of free pages is due
  DoneRegistration trimDone_;
};

// The one runtime of the process, with the defaults of withDefaults. Never fails.
std::shared_ptr<Runtime> New(Config cfg);

}  // namespace tessarune::run
