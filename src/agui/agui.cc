/*
 * Builds AG-UI events as plain values, each holding a type name, the time it was made and an
 * ordered JSON object of its own members. An event function puts its fixed text members in first,
 * then any optional texts or nested values, and passes the object to make, directly or through
 * with_sub. Insertion order is output order, so moving a line here changes the JSON that to_json
 * returns. No state is kept between calls: matching a start event with its content and end is up
 * to the caller, through the ids it passes.
 */
#include "agui/agui.h"

#include "base/json_record.h"
#include "base/time.h"

namespace tessarune::agui {

namespace {

// The clock is read here, so the timestamp is when the event was built, not when it is sent. The
// integer division drops what is below a millisecond: 1,234,567,890 ns becomes 1234 ms.
Event make(std::string_view type, json::Ordered members = json::Ordered::object()) {
  return Event{std::string(type), Time::now().unix_nanos() / 1'000'000, std::move(members)};
}

// Members of an event in order; put_nonempty leaves an empty text out.
json::Ordered members(std::initializer_list<std::pair<std::string_view, std::string_view>> always) {
  json::Ordered o = json::Ordered::object();
  // Empty values are written as well, so a member that may be left out has to go through put_text
  // instead.
  for (const auto& [key, value] : always) o[std::string(key)] = value;
  return o;
}

void put_text(json::Ordered& o, std::string_view key, std::string_view value) {
  json::put_nonempty(o, key, std::string(value));
}

json::Ordered outcome_of(const std::vector<Interrupt>& interrupts) {
  // The list is written even when there are no interrupts, as an empty array, so the outcome keeps
  // the same shape.
  json::Ordered list = json::Ordered::array();
  for (const auto& in : interrupts) {
    json::Ordered i = members({{"id", in.id}, {"reason", in.reason}});
    put_text(i, "message", in.message);
    // The metadata is held as json::Json and has to be converted to the ordered type that the rest
    // of the event uses.
    json::put_nonempty(i, "metadata", json::Ordered(in.metadata));
    put_text(i, "subagentRunId", in.subagent_run_id);
    list.push_back(std::move(i));
  }
  return json::Ordered{{"type", "interrupt"}, {"interrupts", std::move(list)}};
}

// The id is appended to whatever the caller has already put in m, so subagentRunId comes last in
// every event built through here.
Event with_sub(std::string_view type, json::Ordered m, std::string_view subagent_run_id) {
  put_text(m, "subagentRunId", subagent_run_id);
  return make(type, std::move(m));
}

}  // namespace

json::Ordered Event::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["type"] = type;
  o["timestamp"] = timestamp;
  // Copied after the two common members so that those stay in front. A member itself called "type"
  // or "timestamp" would overwrite the common value.
  for (const auto& [key, value] : members.items()) o[key] = value;
  return o;
}

Event RunStarted(std::string_view thread_id, std::string_view run_id) {
  return make("RUN_STARTED", members({{"threadId", thread_id}, {"runId", run_id}}));
}

Event RunFinishedSuccess(std::string_view thread_id, std::string_view run_id) {
  json::Ordered m = members({{"threadId", thread_id}, {"runId", run_id}});
  // The outcome is an object, which the text-only members helper cannot take, so it is added
  // afterwards.
  m["outcome"] = json::Ordered{{"type", "success"}};
  return make("RUN_FINISHED", std::move(m));
}

Event RunFinishedInterrupt(std::string_view thread_id, std::string_view run_id,
                           const std::vector<Interrupt>& interrupts) {
  json::Ordered m = members({{"threadId", thread_id}, {"runId", run_id}});
  m["outcome"] = outcome_of(interrupts);
  return make("RUN_FINISHED", std::move(m));
}

Event RunError(std::string_view code, std::string_view message, std::string_view run_id) {
  json::Ordered m = members({{"code", code}, {"message", message}});
  put_text(m, "runId", run_id);
  return make("RUN_ERROR", std::move(m));
}

Event TextMessageStart(std::string_view message_id, std::string_view role, std::string_view name) {
  json::Ordered m = members({{"messageId", message_id}});
  put_text(m, "role", role);
  put_text(m, "name", name);
  return make("TEXT_MESSAGE_START", std::move(m));
}

Event TextMessageContent(std::string_view message_id, std::string_view delta,
                         std::string_view subagent_run_id) {
  return with_sub("TEXT_MESSAGE_CONTENT", members({{"messageId", message_id}, {"delta", delta}}),
                  subagent_run_id);
}

Event TextMessageEnd(std::string_view message_id) {
  return make("TEXT_MESSAGE_END", members({{"messageId", message_id}}));
}

Event ReasoningStart(std::string_view message_id) {
  return make("REASONING_START", members({{"messageId", message_id}}));
}

Event ReasoningMessageStart(std::string_view message_id) {
  return make("REASONING_MESSAGE_START", members({{"messageId", message_id}, {"role", "reasoning"}}));
}

Event ReasoningMessageContent(std::string_view message_id, std::string_view delta) {
  return make("REASONING_MESSAGE_CONTENT", members({{"messageId", message_id}, {"delta", delta}}));
}

Event ReasoningMessageEnd(std::string_view message_id) {
  return make("REASONING_MESSAGE_END", members({{"messageId", message_id}}));
}

Event ReasoningEnd(std::string_view message_id) {
  return make("REASONING_END", members({{"messageId", message_id}}));
}

Event ToolCallStart(std::string_view tool_call_id, std::string_view name, std::string_view parent_message_id,
                    std::string_view subagent_run_id) {
  // parentMessageId has to be added before with_sub runs, or it would end up behind subagentRunId.
  json::Ordered m = members({{"toolCallId", tool_call_id}, {"toolCallName", name}});
  put_text(m, "parentMessageId", parent_message_id);
  return with_sub("TOOL_CALL_START", std::move(m), subagent_run_id);
}

Event ToolCallArgs(std::string_view tool_call_id, std::string_view delta, std::string_view subagent_run_id) {
  return with_sub("TOOL_CALL_ARGS", members({{"toolCallId", tool_call_id}, {"delta", delta}}),
                  subagent_run_id);
}

Event ToolCallEnd(std::string_view tool_call_id, std::string_view subagent_run_id) {
  return with_sub("TOOL_CALL_END", members({{"toolCallId", tool_call_id}}), subagent_run_id);
}

Event ToolCallResult(std::string_view message_id, std::string_view tool_call_id, std::string_view content,
                     std::string_view subagent_run_id) {
  return with_sub(
      "TOOL_CALL_RESULT",
      members(
          {{"messageId", message_id}, {"toolCallId", tool_call_id}, {"content", content}, {"role", "tool"}}),
      subagent_run_id);
}

Event Custom(std::string_view name, json::Ordered value) {
  json::Ordered m = members({{"name", name}});
  // Assigned directly rather than through put_nonempty, so an empty value still appears in the
  // event.
  m["value"] = std::move(value);
  return make("CUSTOM", std::move(m));
}

}  // namespace tessarune::agui
