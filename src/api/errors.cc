/*
 * Builds the JSON objects that several routes answer with, from stored runs, approvals and token
 * counts, and defines the error values the API compares against. Larger views are assembled from
 * smaller ones, and times all pass through timeText so that they share one format. Views that may
 * have nothing to show return no value at all, which lets a caller tell "nothing" from an empty
 * object or array. The functions keep no state and only read their arguments.
 */
#include "api/errors.h"

#include "base/json_record.h"

namespace tessarune::api {

const Error ErrEmptyMessage("message must not be empty");
// expandCommand returns this as the cause of a longer text, so a test for it must follow causes
// and not compare messages.
const Error ErrCommandNotRunnable("command is not runnable from a message");
const Error ErrInterruptMismatch("interruptId does not match the pending approval");
const Error ErrAgentNotFound("agent not found");
const Error ErrSessionNotIdle("session is busy; finish or stop the run first");
const Error ErrInvalidAttachment("invalid attachment");

// Zero counts are written too, so a reader can rely on all five keys being present.
json::Ordered usageCounts(const contract::Usage& u) {
  return json::Ordered{{"promptTokens", u.PromptTokens},
                       {"completionTokens", u.CompletionTokens},
                       {"totalTokens", u.TotalTokens},
                       {"reasoningTokens", u.ReasoningTokens},
                       {"cachedTokens", u.CachedTokens}};
}

json::Ordered errBody::to_json() const {
  json::Ordered o{{"error", error}, {"code", code}};
  json::put_nonempty(o, "kind", kind);
  json::put_nonempty(o, "hint", hint);
  // Written even when false, unlike kind and hint, so a client never has to treat a missing key as
  // an answer.
  o["retryable"] = retryable;
  return o;
}

std::string timeText(const Time& t) {
  return t.utc().rfc3339();
}

json::Ordered toRunView(const storage::Run& run) {
  json::Ordered v{{"runId", run.RunID},
                  {"state", storage::String(run.State)},
                  {"kind", contract::String(run.Kind)},
                  {"epoch", run.Epoch}};
  json::put_nonempty(v, "parentRunId", run.ParentRunID);
  v["startedAt"] = timeText(run.StartedAt);
  // A run without an end time gets no endedAt key, not a zero date.
  if (!run.EndedAt.is_zero()) v["endedAt"] = timeText(run.EndedAt);
  // Either field is enough, and both keys are then written: a code without a message gives an
  // error object whose message is "".
  if (!run.ErrorCode.empty() || !run.ErrorMessage.empty())
    v["error"] = json::Ordered{{"code", run.ErrorCode}, {"message", run.ErrorMessage}};
  return v;
}

json::Ordered contextUsageView(const contract::ContextUsage& u) {
  json::Ordered v{{"agent", u.Agent}};
  json::put_nonempty(v, "provider", u.Provider);
  json::put_nonempty(v, "model", u.Model);
  // The two numbers are written even at zero, whereas the fields around them disappear when empty.
  v["usedTokens"] = u.UsedTokens;
  v["contextWindow"] = u.ContextWindow;
  json::put_nonempty(v, "summarizeAt", u.SummarizeAt);
  json::put_nonempty(v, "summarized", u.Summarized);
  if (!u.UpdatedAt.is_zero()) v["updatedAt"] = timeText(u.UpdatedAt);
  return v;
}

std::optional<json::Ordered> toContextViews(const std::map<std::string, contract::ContextUsage>& usage) {
  if (usage.empty()) return std::nullopt;
  json::Ordered out = json::Ordered::object();
  // The map is sorted by agent name, so the agents are visited in the same order on each call.
  for (const auto& [agent, u] : usage) out[agent] = contextUsageView(u);
  return out;
}

json::Ordered toPendingView(const std::string& interrupt_id,
                            const std::optional<contract::InterruptDetail>& detail) {
  json::Ordered v{{"interruptId", interrupt_id}, {"reason", "tool_call"}};
  // Without a detail the view is still usable: it carries the interruptId that identifies the
  // approval.
  if (!detail) return v;
  json::put_nonempty(v, "message", detail->Message);
  json::put_nonempty(v, "toolCallId", detail->ToolCallID);
  json::put_nonempty(v, "toolName", detail->ToolName);
  // The stored text is tested for emptiness before conversion, so a call without arguments has no
  // key.
  if (!detail->Arguments.empty()) v["arguments"] = contract::shown_arguments(detail->Arguments);
  json::put_nonempty(v, "requestedByAgent", detail->RequestedByAgent);
  json::put_nonempty(v, "subagentRunId", detail->SubagentRunID);
  if (!detail->CreatedAt.is_zero()) v["createdAt"] = timeText(detail->CreatedAt);
  return v;
}

std::optional<json::Ordered> toPendingViews(const std::optional<storage::PendingApproval>& pending) {
  // The presence test must come first, since the second one reads through the optional.
  if (!pending || pending->Interrupts.empty()) return std::nullopt;
  json::Ordered out = json::Ordered::array();
  // An interrupt without a detail is still added, so the array has one entry per stored interrupt.
  for (const auto& p : pending->Interrupts) out.push_back(toPendingView(p.InterruptID, p.Detail));
  return out;
}

std::optional<json::Ordered> toUsageViewWithAgents(const contract::Usage& total,
                                                   const std::map<std::string, contract::Usage>& by_agent) {
  // The total alone decides: when it counts as zero, nothing is returned, whatever the agents' own
  // counts say.
  if (total.IsZero()) return std::nullopt;
  json::Ordered v = usageCounts(total);
  json::Ordered agents = json::Ordered::object();
  for (const auto& [agent, u] : by_agent) {
    // Idle agents are skipped, and byAgent itself goes when none remain. With 120 tokens for one
    // agent and zero for another, only the first is listed.
    if (!u.IsZero()) agents[agent] = usageCounts(u);
  }
  json::put_nonempty(v, "byAgent", agents);
  return v;
}

}  // namespace tessarune::api
