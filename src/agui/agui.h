// AG-UI protocol events as this system sends them.
//
// Every event is one JSON object whose first members are "type" (the event name) and "timestamp"
// (milliseconds since the Unix epoch when the event was made), then the event's own members in
// the order below. Members said to be written "when not empty" are left out when empty; the
// protocol's other optional members are never sent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tessarune::agui {

struct Event {
  std::string type;
  int64_t timestamp = 0;
  json::Ordered members = json::Ordered::object();  // after type and timestamp

  // {"type", "timestamp", members...}
  json::Ordered to_json() const;
};

// An interrupt inside a RUN_FINISHED outcome.
struct Interrupt {
  std::string id;
  std::string reason;
  std::string message;          // when not empty
  json::Json metadata;          // an object; when not empty
  std::string subagent_run_id;  // when not empty
};

// threadId, runId.
Event RunStarted(std::string_view thread_id, std::string_view run_id);
// threadId, runId, outcome {type: "success"}.
Event RunFinishedSuccess(std::string_view thread_id, std::string_view run_id);
// threadId, runId, outcome {type: "interrupt", interrupts}.
Event RunFinishedInterrupt(std::string_view thread_id, std::string_view run_id,
                           const std::vector<Interrupt>& interrupts);
// code (always, also empty), message, runId when not empty.
Event RunError(std::string_view code, std::string_view message, std::string_view run_id);

// messageId, role and name when not empty.
Event TextMessageStart(std::string_view message_id, std::string_view role, std::string_view name);
// messageId, delta, subagentRunId when not empty.
Event TextMessageContent(std::string_view message_id, std::string_view delta,
                         std::string_view subagent_run_id);
Event TextMessageEnd(std::string_view message_id);

Event ReasoningStart(std::string_view message_id);
// messageId, role "reasoning".
Event ReasoningMessageStart(std::string_view message_id);
Event ReasoningMessageContent(std::string_view message_id, std::string_view delta);
Event ReasoningMessageEnd(std::string_view message_id);
Event ReasoningEnd(std::string_view message_id);

// toolCallId, toolCallName, parentMessageId and subagentRunId when not empty.
Event ToolCallStart(std::string_view tool_call_id, std::string_view name, std::string_view parent_message_id,
                    std::string_view subagent_run_id);
// toolCallId, delta, subagentRunId when not empty.
Event ToolCallArgs(std::string_view tool_call_id, std::string_view delta, std::string_view subagent_run_id);
// toolCallId, subagentRunId when not empty.
Event ToolCallEnd(std::string_view tool_call_id, std::string_view subagent_run_id);
// messageId, toolCallId, content, role "tool", subagentRunId when not empty.
Event ToolCallResult(std::string_view message_id, std::string_view tool_call_id, std::string_view content,
                     std::string_view subagent_run_id);

// name, value (an object).
Event Custom(std::string_view name, json::Ordered value);

}  // namespace tessarune::agui
