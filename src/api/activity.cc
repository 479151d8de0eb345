// The session activity routes that read the conversation and act on it: the transcript as AG-UI
// messages with token usage and context fill, aborting the live run, and compacting.
#include "api/body.h"
#include "api/messages_view.h"
#include "api/server.h"
#include "base/json_record.h"
#include "emit/emit.h"
#include "message/message.h"

namespace tessarune::api {

namespace fw = framework;

namespace {

// The usage view of the whole transcript: totals and per stamped agent.
std::optional<json::Ordered> transcriptUsage(const std::vector<fw::MessagePtr>& all) {
  // Only messages that carry usage and an agent stamp are grouped. One with usage but no stamp
  // still goes into the overall sum below, so the agents' sums need not add up to the total.
  std::map<std::string, std::vector<fw::MessagePtr>> byAgent;
  for (const fw::MessagePtr& m : all) {
    if (!m->response_meta || !m->response_meta->usage) continue;
    if (std::string agent = message::MessageAgent(m); !agent.empty()) byAgent[std::move(agent)].push_back(m);
  }
  std::map<std::string, contract::Usage> sums;
  for (const auto& [agent, messages] : byAgent) sums[agent] = emit::SumUsage(messages);
  return toUsageViewWithAgents(emit::SumUsage(all), sums);
}

// The compaction markers of an agent, every marker for the empty agent.
int64_t compactionCount(const std::vector<fw::MessagePtr>& all, const std::string& agent) {
  // With two markers stamped "main" and one stamped "helper", "main" gives 2, "helper" 1 and the
  // empty agent 3.
  int64_t n = 0;
  for (const fw::MessagePtr& m : all) {
    if (message::IsCompaction(m) && (agent.empty() || message::MessageAgent(m) == agent)) ++n;
  }
  return n;
}

}  // namespace

// The agent filter narrows only the message list. Usage, context fill and pending approvals are
// worked out from the whole session, so they stay the same whichever agent is asked for.
void Server::v2Messages(httpserver::Context& c) {
  const Context& ctx = c.ctx();
  auto s = session(ctx, c);
  if (!s) return v2FailErr(c, s.error());
  const std::vector<fw::MessagePtr> all = (*s)->Messages(false);
  auto pending = (*s)->PendingApproval();
  // A failed read of the pending approval counts as none, so the transcript is still answered.
  const std::optional<storage::PendingApproval> approval = pending ? *pending : std::nullopt;
  const std::string filter = trimInput(c.query("agent"));

  std::optional<json::Ordered> usage = transcriptUsage(all);
  const auto contexts =
      contextsFn_ ? contextsFn_->Contexts() : std::map<std::string, contract::AgentContext>{};
  std::map<std::string, contract::ContextUsage> fill = emit::ContextUsageOf(all, contexts);
  // The count goes by the entry's own Agent, not by the map key; an entry whose Agent is empty
  // counts every marker.
  for (auto& [agent, u] : fill) u.Summarized = compactionCount(all, u.Agent);
  if (const auto views = toContextViews(fill)) {
    // Context views hang under the usage object, so when the transcript yields no usage one is
    // made from a default Usage to hold them.
    if (!usage) usage = usageCounts(contract::Usage{});
    (*usage)["context"] = *views;
  }

  json::Ordered messages = json::Ordered::array();
  // The index passed on is the position in the full transcript, not in the filtered list: if the
  // filter drops messages 0 and 1, the next one is still converted with index 2. Messages that
  // convert to nothing are left out.
  for (size_t i = 0; i < all.size(); ++i) {
    if (!filter.empty() && message::MessageAgent(all[i]) != filter) continue;
    if (auto m = toAgUiMessage(all[i], i)) messages.push_back(std::move(*m));
  }

  json::Ordered out{{"threadId", (*s)->ID()}, {"state", stateOf(ctx, *s)}, {"messages", std::move(messages)}};
  if (auto views = toPendingViews(approval)) out["pendingApprovals"] = std::move(*views);
  if (usage) out["usage"] = std::move(*usage);
  json::put_nonempty(out, "agent", filter);
  c.json(200, out);
}

void Server::v2Abort(httpserver::Context& c) {
  const Context& ctx = c.ctx();
  auto s = session(ctx, c);
  if (!s) return v2FailErr(c, s.error());
  const std::string id = (*s)->ID();
  // The status has to be read before the abort, because the reply tells whether a run was in
  // progress when the request came in. Afterwards the phase may already have changed.
  const auto st = statusOf(ctx, id);
  const bool running = st && st->Phase == run::TurnPhase::running;
  // Asked for whatever phase was seen, so a run that starts just after the status was read can
  // still be reached, although the reply then says "idle".
  if (rt_) rt_->Abort(ctx, id);
  json::Ordered out{{"threadId", id}, {"aborted", running}};
  if (!running) out["reason"] = "idle";
  if (st) json::put_nonempty(out, "runId", st->RunID);
  c.json(200, out);
}

void Server::v2Compact(httpserver::Context& c) {
  const Context& ctx = c.ctx();
  auto s = session(ctx, c);
  if (!s) return v2FailErr(c, s.error());
  const std::string id = (*s)->ID();
  // Shared by the early check and the runtime's own refusal, so a client gets the same 409
  // whichever of them notices the run.
  auto inProgress = [&] {
    v2Err(c, 409, "a run is in progress; stop it before compacting", "session_busy", "", "", false,
          std::nullopt);
  };
  // Turns a busy session away before a summarizer is made. It does not reserve the session, so the
  // busy error from Compact must be handled as well.
  if (stateWord(statusOf(ctx, id)) != "idle") return inProgress();
  if (!compactorFn_ || !rt_) return v2FailInternal(c, Error("no compactor is wired"));
  auto summarizer = compactorFn_->Summarizer(ctx, (*s)->AgentID());
  if (!summarizer) return v2FailInternal(c, summarizer.error());
  // Through the runtime, which holds the session's slot: a run asked for meanwhile is refused,
  // and one that started since the check above refuses the compaction.
  auto done = rt_->Compact(ctx, id, *summarizer);
  if (!done) {
    // Having nothing to compact is answered as a 400 with the runtime's own message; errors other
    // than this and a busy session are internal failures.
    if (is(done.error(), run::ErrNothingToCompact))
      return v2Err(c, 400, done.error().message(), "invalid_body", "", "", false, std::nullopt);
    if (is(done.error(), run::ErrSessionBusy)) return inProgress();
    return v2FailInternal(c, done.error());
  }
  c.json(200, json::Ordered{{"threadId", id},
                            {"superseded", done->Superseded},
                            {"savedTokens", done->SavedTokens},
                            {"usedTokens", done->UsedTokens},
                            {"at", timeText(done->At)}});
}

}  // namespace tessarune::api
