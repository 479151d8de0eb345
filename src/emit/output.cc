// Outputs that arrive whole: a finished message and a tool result.
#include "base/ids.h"
#include "emit/deriver.h"
#include "message/message.h"

namespace tessarune::emit::detail {

using contract::RunEventKind;

// Publishes messages and tool results that are already complete, and returns the message that
// Deriver keeps. emit_message sends reasoning, then text, then tool calls, and announces the ids
// whose events carried no role or owner; emit_tool_result sends the result and then any failure
// recorded for the call. Both stamp the returned message with the id its events used, so the live
// view and the kept transcript agree. Role names are mapped here for streamed messages as well:
// "system" is shown as "developer", and an empty or unknown role as "assistant".
std::string shown_role(std::string_view role) {
  if (role == fw::kRoleTool || role == fw::kRoleUser) return std::string(role);
  if (role == fw::kRoleSystem) return "developer";
  return std::string(fw::kRoleAssistant);
}

namespace {

// Kinds 3, 4, 5 under a new id; the id, or "" when the message has no reasoning.
std::string emit_reasoning(const Publisher& out, const fw::MessagePtr& m) {
  const std::string reasoning = message::AssistantDeltaReasoning(m);
  if (reasoning.empty()) return "";
  std::string id = new_uuid();
  out.publish({.Kind = RunEventKind::reasoning_start, .MsgID = id});
  out.publish({.Kind = RunEventKind::reasoning_delta, .MsgID = id, .Text = reasoning});
  out.publish({.Kind = RunEventKind::reasoning_end, .MsgID = id});
  return id;
}

void emit_calls(const Publisher& out, const Origin& origin, const std::string& msg_id,
                const std::vector<fw::ToolCall>& calls) {
  for (const fw::ToolCall& call : calls) {
    // Chosen once per call, because this id is what ties the start, args and end events together.
    const std::string id = call.id.empty() ? new_uuid() : call.id;
    out.publish({.Kind = RunEventKind::tool_call_start,
                 .MsgID = msg_id,
                 .ToolID = id,
                 .ToolName = call.function.name,
                 .Sub = origin.sub});
    // A call without arguments still gets its start and end, just no args event between them.
    if (!call.function.arguments.empty()) {
      out.publish({.Kind = RunEventKind::tool_call_args,
                   .Text = call.function.arguments,
                   .ToolID = id,
                   .Sub = origin.sub});
    }
    out.publish({.Kind = RunEventKind::tool_call_end, .ToolID = id, .Sub = origin.sub});
  }
}

}  // namespace

fw::MessagePtr emit_message(const Publisher& out, const Origin& origin, const fw::MessagePtr& m) {
  // A null message is accepted: its role falls back to "assistant" and its calls to the empty list
  // below.
  const std::string role = shown_role(m ? m->role : "");
  const std::string reasoning_id = emit_reasoning(out, m);
  // Made even when there is no text, since the tool calls and the stamp refer to it.
  const std::string id = new_uuid();
  const std::string text = message::AssistantText(m);
  if (!text.empty()) {
    out.publish({.Kind = RunEventKind::text_start, .MsgID = id, .Role = role, .Owner = origin.agent});
    out.publish({.Kind = RunEventKind::text_delta, .MsgID = id, .Text = text, .Sub = origin.sub});
    out.publish({.Kind = RunEventKind::text_end, .MsgID = id});
  }
  // A named empty vector lets calls refer to the message's own list without copying it.
  static const std::vector<fw::ToolCall> kNoCalls;
  const std::vector<fw::ToolCall>& calls = m ? m->tool_calls : kNoCalls;
  emit_calls(out, origin, id, calls);
  // The reasoning events carry neither role nor owner, so this announce supplies them for the
  // reasoning's separate id.
  if (!reasoning_id.empty()) {
    out.publish(
        {.Kind = RunEventKind::message_announce, .MsgID = reasoning_id, .Role = role, .Owner = origin.agent});
  }
  // text_start already gives role and owner for id, so this is needed only without text: no text
  // and two calls give both calls' events, then one announce.
  if (text.empty() && !calls.empty()) {
    out.publish({.Kind = RunEventKind::message_announce, .MsgID = id, .Role = role, .Owner = origin.agent});
  }
  // Null tells Deriver::keep to skip the message.
  if (!message::HasContent(m)) return nullptr;
  message::StampMessageID(m, id);
  return m;
}

fw::MessagePtr emit_tool_result(const Publisher& out, const Origin& origin, const fw::MessageVariant& output,
                                helpers::ToolFailures* failures) {
  message::DrainedToolResult result = message::DrainToolResult(&output);
  // The message id the stream shows is the one the transcript keeps.
  const std::string id = new_uuid();
  // Content is copied into the event here, as the next statement moves it into the message.
  out.publish({.Kind = RunEventKind::tool_result,
               .MsgID = id,
               .Text = result.Content,
               .ToolID = result.ID,
               .Sub = origin.sub});
  fw::MessagePtr m = message::NewToolResult(result.ID, result.Name, std::move(result.Content));
  message::StampMessageID(m, id);
  if (failures == nullptr) return m;
  // Looked up by the call's id; without a recorded failure the result stands as it is.
  auto [failure, found] = failures->Take(m->tool_call_id);
  if (!found) return m;
  message::StampToolError(m, failure.Error);
  // Follows the tool_result event of the same call, so a reader sees the output before the
  // failure.
  out.publish({.Kind = RunEventKind::tool_failed,
               .Text = failure.Error,
               .ToolID = failure.ToolID,
               .ToolName = failure.ToolName,
               .Sub = origin.sub});
  return m;
}

}  // namespace tessarune::emit::detail
