// The vocabulary that the run runtime, the session store, the agent builder and the API exchange:
// turn kinds, authorization modes and how they ride in a request context, the in-process run event,
// token and context usage, and the interrupt records a session stores while it waits for approval.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace tessarune::contract {

// --- Turn kinds -----------------------------------------------------------------------------------

enum class TurnKind : uint8_t {
  query = 0,   // a new user message
  resume = 1,  // an approval decision resumes an interrupted run
};

// "query", "resume", or "unknown" for any other value.
std::string String(TurnKind k);
// The word as a JSON string. Any other value fails: it could never be read back.
Result<std::string> MarshalJSON(TurnKind k);
// Reads a JSON string holding exactly "query" or "resume"; another string fails with
// "unknown turn kind %q". On failure k is unchanged.
Result<void> UnmarshalJSON(std::string_view data, TurnKind& k);

// The forms records embed: the word (failing as MarshalJSON does) and the reader of a JSON value.
Result<std::string> turn_kind_word(TurnKind k);
Result<void> read_json(const json::Ordered& v, TurnKind& k);

// --- Authorization modes --------------------------------------------------------------------------

// "default", "trusted" or "full"; its text form is the text itself.
using AuthorizationMode = std::string;
inline constexpr std::string_view ModeDefault = "default";
inline constexpr std::string_view ModeTrusted = "trusted";
inline constexpr std::string_view ModeFull = "full";

// Trims white space, then accepts exactly one of the three modes; anything else (the empty text
// too) fails with "unknown authorization mode %q", quoting the text as given.
Result<AuthorizationMode> ParseAuthorizationMode(std::string_view text);

// The mode a turn runs under; an empty mode is stored as "default". Not validated here.
Context WithMode(const Context& ctx, AuthorizationMode mode);
// The carried mode, "default" when none or an empty one is carried.
AuthorizationMode ModeOf(const Context& ctx);
Context WithSessionWorkspace(const Context& ctx, std::string dir);
// The carried workspace directory, empty when none.
std::string SessionWorkspace(const Context& ctx);

// --- Usage ----------------------------------------------------------------------------------------

// Token counts of a run.
struct Usage {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
  int64_t ReasoningTokens = 0;
  int64_t CachedTokens = 0;

  // Only the total and the prompt count decide.
  bool IsZero() const { return TotalTokens == 0 && PromptTokens == 0; }
  friend bool operator==(const Usage&, const Usage&) = default;
};

// How full one agent's context is.
struct ContextUsage {
  std::string Agent;
  std::string Provider;
  std::string Model;
  int64_t UsedTokens = 0;  // as of the agent's latest model answer
  int64_t ContextWindow = 0;
  int64_t SummarizeAt = 0;  // the compaction threshold; 0: none
  int64_t Summarized = 0;
  Time UpdatedAt;
  friend bool operator==(const ContextUsage&, const ContextUsage&) = default;
};

// Per agent, the figures the API reports; no JSON form.
struct AgentContext {
  int64_t Window = 0;
  int64_t SummarizeAt = 0;
  std::string Provider;
  std::string Model;
  friend bool operator==(const AgentContext&, const AgentContext&) = default;
};

// --- Interrupts -----------------------------------------------------------------------------------

// One interrupt raised by a turn (in-process only).
struct Interrupt {
  std::string ID;
  std::string Reason;
  std::string Message;
  json::Json Metadata;  // an object of any values; null when none
  std::string SubagentRunID;
  friend bool operator==(const Interrupt&, const Interrupt&) = default;
};

struct InterruptDetail {
  std::string ToolCallID;
  std::string ToolName;
  std::string Arguments;  // the call's arguments as the model sent them; embedded as that JSON text
  std::string Message;    // shown to the user
  std::string RequestedByAgent;
  std::string SubagentRunID;
  Time CreatedAt;
  friend bool operator==(const InterruptDetail&, const InterruptDetail&) = default;
};

// An approval the user is asked for; stored with the session and sent to clients.
struct PendingInterrupt {
  std::string InterruptID;
  std::optional<InterruptDetail> Detail;
  friend bool operator==(const PendingInterrupt&, const PendingInterrupt&) = default;
};

// --- Run events -----------------------------------------------------------------------------------

enum class RunEventKind : uint8_t {
  text_start = 0,
  text_delta = 1,
  text_end = 2,
  reasoning_start = 3,
  reasoning_delta = 4,
  reasoning_end = 5,
  tool_call_start = 6,
  tool_call_args = 7,
  tool_call_end = 8,
  tool_result = 9,
  tool_failed = 10,
  message_announce = 11,  // a whole message shown at once
  compaction = 12,
  context_usage = 13,
  interrupt = 14,
  approval_pending = 15,  // 15 to 17 also travel on the session event stream
  approval_resolved = 16,
  run_started = 17,
  model_retry = 18,
  run_error = 19,
};

// The one in-process event of a run; a field its kind does not use stays empty. Never stored.
struct RunEvent {
  RunEventKind Kind = RunEventKind::text_start;
  std::string RunID;
  std::string MsgID;     // kinds 0-5, 9 and 11; the parent message of kind 6
  std::string Text;      // the delta of 1, 4, 7; result of 9; failure of 10; notice of 18; error of 19
  std::string Role;      // kinds 0, 3, 11
  std::string Owner;     // the agent owning a started or announced message (0, 11)
  std::string ToolID;    // kinds 6-10
  std::string ToolName;  // kinds 6, 10
  std::string Sub;       // the sub-agent run, empty for the main agent (1, 6-9)
  std::string Agent;     // the agent a compaction or retry concerns (12, 18)
  std::optional<Duration> Wait;           // kind 18: the pause before the next attempt, when known
  Time At;                                // kind 12
  ContextUsage Usage;                     // kind 13
  std::vector<Interrupt> Interrupts;      // kind 14
  std::vector<PendingInterrupt> Pending;  // kind 15
  std::string Code;                       // kind 19
  std::string InterruptID;                // kind 16
  bool Approved = false;                  // kind 16
  std::string Reason;                     // kind 16
  contract::TurnKind TurnKind = contract::TurnKind::query;  // kind 17
};

// --- JSON forms -----------------------------------------------------------------------------------

json::Ordered to_json(const Usage& u);
json::Ordered to_json(const ContextUsage& u);
// Arguments are embedded as their exact text (json::raw); fails when they are not JSON text.
Result<json::Ordered> to_json(const InterruptDetail& d);
// Stored arguments as every view of an approval shows them: the JSON value they hold, or the text
// itself as a string when it is not JSON, so the user still sees what is to run.
json::Ordered shown_arguments(std::string_view arguments);
Result<json::Ordered> to_json(const PendingInterrupt& p);

Result<void> read_json(const json::Ordered& v, Usage& u);
Result<void> read_json(const json::Ordered& v, ContextUsage& u);
// Arguments read as a json::raw value (rawjson::parse_keeping_raw) come back byte for byte; any
// other value comes back as its encoded text.
Result<void> read_json(const json::Ordered& v, InterruptDetail& d);
Result<void> read_json(const json::Ordered& v, PendingInterrupt& p);

}  // namespace tessarune::contract
