// The API's one error body, the error values the API itself defines, and the small JSON views
// several routes share. Keys are camelCase; times are RFC 3339 in UTC with up to nine fraction
// digits, trailing zeros removed.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "contract/contract.h"
#include "storage/records.h"

namespace tessarune::api {

// --- Error values of the API's own checks --------------------------------------------------------

extern const Error ErrEmptyMessage;        // "message must not be empty"
extern const Error ErrCommandNotRunnable;  // "command is not runnable from a message"
extern const Error ErrInterruptMismatch;   // "interruptId does not match the pending approval"
extern const Error ErrAgentNotFound;       // "agent not found"
extern const Error ErrSessionNotIdle;      // "session is busy; finish or stop the run first"
extern const Error ErrInvalidAttachment;   // "invalid attachment": wrapped by each refusal's own text

// The body of every failed request: error, code, kind and hint when not empty, retryable. The
// cause is only ever logged.
struct errBody {
  std::string error;
  std::string code;
  std::string kind;
  std::string hint;
  bool retryable = false;
  std::optional<Error> cause;

  json::Ordered to_json() const;
};

// --- Shared views --------------------------------------------------------------------------------

// The time text of the API's bodies.
std::string timeText(const Time& t);

// runId, state, kind, epoch, parentRunId (when set), startedAt (always), endedAt (when set),
// error {code, message} when the row has either.
json::Ordered toRunView(const storage::Run& run);

// agent, provider, model, usedTokens, contextWindow, summarizeAt, summarized, updatedAt; the
// provider, model, the last three left out when empty or zero.
json::Ordered contextUsageView(const contract::ContextUsage& u);
// Per agent; none for an empty map.
std::optional<json::Ordered> toContextViews(const std::map<std::string, contract::ContextUsage>& usage);

// interruptId, reason "tool_call", then the detail's message, toolCallId, toolName, arguments
// (the stored JSON itself), requestedByAgent, subagentRunId, createdAt, each when not empty.
json::Ordered toPendingView(const std::string& interrupt_id,
                            const std::optional<contract::InterruptDetail>& detail);
// In the stored order; none for no approval or one without interrupts.
std::optional<json::Ordered> toPendingViews(const std::optional<storage::PendingApproval>& pending);

// promptTokens, completionTokens, totalTokens, reasoningTokens, cachedTokens.
json::Ordered usageCounts(const contract::Usage& u);
// The five counts, and byAgent with the agents whose own counts are not zero; none when the
// total's total and prompt tokens are both zero.
std::optional<json::Ordered> toUsageViewWithAgents(const contract::Usage& total,
                                                   const std::map<std::string, contract::Usage>& by_agent);

}  // namespace tessarune::api
