// Submit and Resume: a user's message or decisions become a claimed turn on its own loop.
#include <fmt/format.h>

#include <map>
#include <set>

#include "framework/checkpoint.h"
#include "run/diagnostics.h"
#include "run/runtime.h"
#include "run/slot.h"

namespace tessarune::run {

// The session lookup, the query test and ensureIdle may refuse before anything is claimed. Once
// claimTurn holds the slot, leftovers of the previous round are cleared and the loop is started; a
// failed cleanup is logged and does not stop the turn.
Result<std::shared_ptr<Turn>> Runtime::Submit(const Context& ctx, const std::string& session_id,
                                              std::string run_id, std::string query,
                                              std::vector<message::Attachment> attachments) {
  std::shared_ptr<storage::Session> s = TRY(session(ctx, session_id));
  if (query.empty() && attachments.empty()) return failf("query must not be empty");
  TRY(ensureIdle(*s));
  claim c = TRY(claimTurn(ctx, s, contract::TurnKind::query, std::move(run_id), ""));

  // Done only after the claim: discarding the checkpoint earlier would let a refused query destroy
  // what a later Resume needs.
  if (std::shared_ptr<framework::CheckpointStore> store = s->GetCheckPointStore()) {
    if (auto r = store->del(Context(), s->ID()); !r) {
      logf(log_, "session={} failed to discard the stale checkpoint: {}", s->ID(), r.error());
    }
  }
  // An approval raised after the admission test belongs to a turn this one replaced.
  if (auto pending = s->PendingApproval(); pending && *pending && !(*pending)->Interrupts.empty()) {
    if (auto r = s->ClearPendingApproval(); !r) {
      logf(log_, "session={} failed to clear the stale pending approval: {}", s->ID(), r.error());
    }
  }
  // Returns nothing, so a failure from here on reaches the caller through the turn and not through
  // this result.
  runClaimedTurn(ctx, s, c, loopItem{.Query = std::move(query), .Attachments = std::move(attachments)});
  return c.turn;
}

// The order is test, wait for tools, claim, then take the approval. Each failure return after the
// claim goes through releaseClaim first; a new one must do the same, or the slot would stay
// claimed by a turn that never runs.
Result<std::shared_ptr<Turn>> Runtime::Resume(const Context& ctx, const std::string& session_id,
                                              std::string run_id, std::vector<ApprovalDecision> decisions) {
  std::shared_ptr<storage::Session> s = TRY(session(ctx, session_id));
  // Submit's ensureIdle does not fit here: a pending approval refuses a new query but is exactly
  // what a resume needs.
  TRY(ensureNoLiveTurn(s->ID(), contract::TurnKind::resume));

  bool checkpointed = true;  // a session without a checkpoint store counts as having one
  if (s->GetCheckPointStore()) {
    auto has = s->HasCheckpoint(ctx);
    if (!has) logf(log_, "session={} failed to read the checkpoint: {}", s->ID(), has.error());
    // A failed read counts as no checkpoint: the caller gets ErrNoCheckpoint and the read error
    // appears only in the log.
    checkpointed = has && *has;
  }
  if (!checkpointed) {
    return fail(Error::with_cause(fmt::format("{} (session {})", ErrNoCheckpoint.message(), s->ID()),
                                  ErrNoCheckpoint));
  }

  // Before anything is claimed or taken, so a refused resume leaves no run and the approval pending.
  TRY(awaitApprovedTools(ctx, *s, decisions));

  std::string tree;
  // Looked up before the claim because claimTurn takes the parent's run id; the same call fills
  // tree.
  std::string parent = parentRunOf(*s, tree);
  claim c = TRY(claimTurn(ctx, s, contract::TurnKind::resume, std::move(run_id), std::move(parent)));
  // Set before the loop starts, so the agent can be built from the parent's configuration tree. It
  // is empty when no waiting run was found, which leaves the build unpinned.
  c.turn->pin_ = std::move(tree);

  // Checked before the pending approval is taken, so a refused resume leaves it for the next try.
  std::map<std::string, approval::Decision> approvals;
  for (const ApprovalDecision& d : decisions) {
    // The last decision for an interrupt wins: i1 approved and then i1 refused leaves a single
    // entry, refused. Decisions without an id are dropped, and if none remain the resume is
    // refused below.
    if (!d.InterruptID.empty())
      approvals.insert_or_assign(d.InterruptID, approval::Decision{d.Approved, d.Reason});
  }
  if (approvals.empty()) {
    releaseClaim(c, ErrNoPendingInterrupt);
    return fail(ErrNoPendingInterrupt);
  }
  auto taken = s->TakePendingApproval();
  if (!taken) {
    Error e =
        Error::with_cause(fmt::format("{}: {}", ErrNoPendingInterrupt.message(), taken.error().message()),
                          ErrNoPendingInterrupt);
    releaseClaim(c, e);
    return fail(e);
  }
  if (!*taken || (*taken)->Interrupts.empty()) {
    releaseClaim(c, ErrNoPendingInterrupt);
    return fail(ErrNoPendingInterrupt);
  }

  // Announced and recorded before the loop starts, so neither can trail the resumed turn. A failed
  // record is only logged and does not hold the turn back.
  announcer_.announceApprovalResolved(s->ID(), (*taken)->Interrupts, decisions, c.turn->RunID);
  recordDecisions(*s, **taken, decisions);
  runClaimedTurn(ctx, s, c, loopItem{.Approvals = std::move(approvals)});
  return c.turn;
}

std::string Runtime::parentRunOf(storage::Session& s, std::string& tree) const {
  std::shared_ptr<storage::RunLedger> ledger = s.RunLedger();
  if (!ledger) return "";
  auto runs = ledger->List(Context());
  if (!runs) {
    logf(log_, "session={} failed to read the run ledger: {}", s.ID(), runs.error());
    return "";
  }
  storage::SortRunsByStart(*runs);
  // Walks from the newest start backwards: with r1 and r2 waiting for approval and a later r3 in
  // another state, the result is r2. tree is written only on a match.
  for (auto it = runs->rbegin(); it != runs->rend(); ++it) {
    if (it->State != storage::RunState::waiting_approval) continue;
    tree = it->TreeFingerprint;
    return it->RunID;
  }
  return "";
}

Result<void> Runtime::awaitApprovedTools(const Context& ctx, storage::Session& s,
                                         const std::vector<ApprovalDecision>& decisions) const {
  // Without a builder there is nothing to wait for, and the check passes.
  if (!cfg_.AgentBuilder) return ok();
  std::map<std::string, bool> approved;  // a later decision for an interrupt wins, as on resume
  for (const ApprovalDecision& d : decisions) approved.insert_or_assign(d.InterruptID, d.Approved);
  auto pending = s.PendingApproval();
  if (!pending || !*pending) return ok();  // taking it below says what is wrong
  std::vector<std::string> tools;
  for (const contract::PendingInterrupt& p : (*pending)->Interrupts) {
    const auto it = approved.find(p.InterruptID);
    // Only approved calls with a known tool are waited for: if i1 is approved for tool "a" and i2
    // is refused for tool "b", just "a" is awaited. A pending interrupt without a decision is
    // skipped as well.
    if (it == approved.end() || !it->second || !p.Detail || p.Detail->ToolName.empty()) continue;
    tools.push_back(p.Detail->ToolName);
  }
  if (tools.empty()) return ok();
  auto ready = cfg_.AgentBuilder->AwaitTools(ctx, tools);
  if (!ready) {
    // Joins both errors, so a caller can test for ErrToolsNotReady or for the builder's own error.
    return fail(Error::join(fmt::format("{}: {}", ErrToolsNotReady.message(), ready.error().message()),
                            {ErrToolsNotReady, ready.error()}));
  }
  return ok();
}

void Runtime::recordDecisions(storage::Session& s, const storage::PendingApproval& pending,
                              const std::vector<ApprovalDecision>& decisions) {
  // Holds pointers into pending, which the caller must keep alive and unchanged until this
  // returns.
  std::map<std::string, const contract::InterruptDetail*> details;
  for (const contract::PendingInterrupt& p : pending.Interrupts) {
    if (p.Detail) details.emplace(p.InterruptID, &*p.Detail);
  }
  const Time now = Time::now();
  std::vector<storage::ApprovalRecord> records;
  // Repeated decisions are all kept: two for i1 give two records, although the resumed turn acts
  // on the last one only.
  for (const ApprovalDecision& d : decisions) {
    if (d.InterruptID.empty()) continue;
    storage::ApprovalRecord rec{
        .InterruptID = d.InterruptID, .Approved = d.Approved, .Reason = d.Reason, .DecidedAt = now};
    // A decision whose interrupt is not among the pending ones is still recorded, with the tool
    // and agent left empty.
    if (auto it = details.find(d.InterruptID); it != details.end()) {
      rec.ToolName = it->second->ToolName;
      rec.RequestedByAgent = it->second->RequestedByAgent;
    }
    records.push_back(std::move(rec));
  }
  if (records.empty()) return;
  // Records go first: if they cannot be stored, the return skips the operations below, so no
  // operation reports a decision the session failed to record.
  if (auto r = s.RecordDecision(records); !r) {
    logf(log_, "session={} failed to record the approval decisions: {}", s.ID(), r.error());
    return;
  }
  for (const storage::ApprovalRecord& rec : records) {
    recordOperation(log_, &s,
                    storage::Operation{.Kind = std::string(storage::OpApprovalResolved),
                                       .Actor = std::string(storage::ActorUser),
                                       .InterruptID = rec.InterruptID,
                                       .ToolName = rec.ToolName,
                                       .Approved = rec.Approved});
  }
}

}  // namespace tessarune::run
