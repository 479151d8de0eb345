// The AG-UI events: members in the order they are sent, and left out exactly when empty.
#include "agui/agui.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time.h"

namespace tessarune::agui {
namespace {

// The event's JSON text with its time stamp set to 0.
std::string text_of(Event e) {
  // The event came in by value, so zeroing the stamp here leaves the caller's event alone and lets
  // the expected strings be constants.
  e.timestamp = 0;
  // The comparison is made on encoded text, so a member in the wrong place fails just as a missing
  // one does.
  return json::encode(e.to_json());
}

// Optional members are tried both empty and filled. An empty subagentRunId, role, name or
// parentMessageId drops out, and so does the runId of RunError. Other members stay even when
// empty: RunError("", "boom", "") still sends "code":"", and an empty delta or content is still
// sent. A new member needs a case for each side of this rule.
TEST(AguiEvents, MembersInOrderAndOmittedWhenEmpty) {
  // One pair in nested braces becomes the object {"tool":"execute"}, not an array. The interrupt
  // cases set it against a null and an empty object, both of which must leave metadata out.
  const json::Json meta = {{"tool", "execute"}};
  const std::vector<std::pair<Event, std::string>> cases = {
      {RunStarted("t", "r"), R"({"type":"RUN_STARTED","timestamp":0,"threadId":"t","runId":"r"})"},
      {RunFinishedSuccess("t", "r"),
       R"({"type":"RUN_FINISHED","timestamp":0,"threadId":"t","runId":"r","outcome":{"type":"success"}})"},
      {RunFinishedInterrupt("t", "r",
                            {{"i1", "tool_call", "", nullptr, ""}, {"i2", "tool_call", "ask", meta, "s"}}),
       R"({"type":"RUN_FINISHED","timestamp":0,"threadId":"t","runId":"r","outcome":{"type":"interrupt",)"
       R"("interrupts":[{"id":"i1","reason":"tool_call"},)"
       R"({"id":"i2","reason":"tool_call","message":"ask","metadata":{"tool":"execute"},"subagentRunId":"s"}]}})"},
      {RunFinishedInterrupt("t", "r", {{"i1", "r", "", json::Json::object(), ""}}),
       R"({"type":"RUN_FINISHED","timestamp":0,"threadId":"t","runId":"r","outcome":{"type":"interrupt",)"
       R"("interrupts":[{"id":"i1","reason":"r"}]}})"},
      {RunError("", "boom", ""), R"({"type":"RUN_ERROR","timestamp":0,"code":"","message":"boom"})"},
      {RunError("c", "boom", "r"),
       R"({"type":"RUN_ERROR","timestamp":0,"code":"c","message":"boom","runId":"r"})"},
      {TextMessageStart("m", "", ""), R"({"type":"TEXT_MESSAGE_START","timestamp":0,"messageId":"m"})"},
      {TextMessageStart("m", "assistant", "main"),
       R"({"type":"TEXT_MESSAGE_START","timestamp":0,"messageId":"m","role":"assistant","name":"main"})"},
      {TextMessageContent("m", "hi", ""),
       R"({"type":"TEXT_MESSAGE_CONTENT","timestamp":0,"messageId":"m","delta":"hi"})"},
      {TextMessageContent("m", "", "s"),
       R"({"type":"TEXT_MESSAGE_CONTENT","timestamp":0,"messageId":"m","delta":"","subagentRunId":"s"})"},
      {TextMessageEnd("m"), R"({"type":"TEXT_MESSAGE_END","timestamp":0,"messageId":"m"})"},
      {ReasoningStart("m"), R"({"type":"REASONING_START","timestamp":0,"messageId":"m"})"},
      {ReasoningMessageStart("m"),
       R"({"type":"REASONING_MESSAGE_START","timestamp":0,"messageId":"m","role":"reasoning"})"},
      {ReasoningMessageContent("m", "why"),
       R"({"type":"REASONING_MESSAGE_CONTENT","timestamp":0,"messageId":"m","delta":"why"})"},
      {ReasoningMessageEnd("m"), R"({"type":"REASONING_MESSAGE_END","timestamp":0,"messageId":"m"})"},
      {ReasoningEnd("m"), R"({"type":"REASONING_END","timestamp":0,"messageId":"m"})"},
      {ToolCallStart("c", "grep", "", ""),
       R"({"type":"TOOL_CALL_START","timestamp":0,"toolCallId":"c","toolCallName":"grep"})"},
      {ToolCallStart("c", "grep", "m", "s"),
       R"({"type":"TOOL_CALL_START","timestamp":0,"toolCallId":"c","toolCallName":"grep","parentMessageId":"m",)"
       R"("subagentRunId":"s"})"},
      {ToolCallArgs("c", "{\"a\"", "s"),
       R"({"type":"TOOL_CALL_ARGS","timestamp":0,"toolCallId":"c","delta":"{\"a\"","subagentRunId":"s"})"},
      {ToolCallEnd("c", ""), R"({"type":"TOOL_CALL_END","timestamp":0,"toolCallId":"c"})"},
      {ToolCallResult("m", "c", "out", ""),
       R"({"type":"TOOL_CALL_RESULT","timestamp":0,"messageId":"m","toolCallId":"c","content":"out","role":"tool"})"},
      {ToolCallResult("m", "c", "", "s"),
       R"({"type":"TOOL_CALL_RESULT","timestamp":0,"messageId":"m","toolCallId":"c","content":"","role":"tool",)"
       R"("subagentRunId":"s"})"},
      {Custom("run_started", json::Ordered{{"run_id", "r"}, {"kind", "query"}}),
       R"({"type":"CUSTOM","timestamp":0,"name":"run_started","value":{"run_id":"r","kind":"query"}})"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch.
  for (const auto& [event, want] : cases) EXPECT_EQ(text_of(event), want);
}

// Brackets the making of one event between two clock readings, so the stamp needs no fixed clock
// to be checked.
TEST(AguiEvents, TimestampIsTheMomentTheEventWasMade) {
  // Integer division cuts nanoseconds down to whole milliseconds, the unit of the stamp: 5'999'999
  // ns becomes 5 ms.
  const int64_t before = Time::now().unix_nanos() / 1'000'000;
  const Event e = TextMessageEnd("m");
  const int64_t after = Time::now().unix_nanos() / 1'000'000;
  // Both bounds allow equality, because all three readings often fall within the same millisecond.
  EXPECT_GE(e.timestamp, before);
  EXPECT_LE(e.timestamp, after);
  const auto j = e.to_json();
  // Reading keys by position proves the order: type comes first and timestamp second, ahead of the
  // event's own members.
  EXPECT_EQ(j.begin().key(), "type");
  EXPECT_EQ(std::next(j.begin()).key(), "timestamp");
  EXPECT_EQ(j["timestamp"].get<int64_t>(), e.timestamp);
}

}  // namespace
}  // namespace tessarune::agui
