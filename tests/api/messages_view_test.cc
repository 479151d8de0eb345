// Stored transcript messages turned into AG-UI messages: ids, roles, content, tool calls, metadata
// and the rule that hides a message with nothing to show.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/messages_view.h"
#include "base/json.h"
#include "message/message.h"

namespace tessarune::api {
namespace {

namespace fw = framework;

// Builds stored messages of many shapes, converts each with toAgUiMessage and compares the result
// with the JSON a client should get. The table's rows hold a function that makes the message and
// the wanted text, where an empty text means that the message must be hidden. Ids are taken out
// before that comparison and have a test of their own, since they may come from a stamp or from
// content and position.
fw::MessagePtr withRole(std::string role, std::string content) {
  auto m = std::make_shared<fw::Message>();
  m->role = std::move(role);
  m->content = std::move(content);
  return m;
}

// The vector parameter gives the rows' braced lists a type, so they can name just the fields they
// need.
fw::MessagePtr assistantWithCalls(std::string text, std::vector<message::ToolCall> calls) {
  return message::NewAssistant(std::move(text), calls);
}

// The half second shows that the two time fields are written differently: createdAt pads to nine
// digits (12.500000000Z), while a compaction's "at" keeps the short form (12.5Z).
const Time kAt = Time::parse_rfc3339("2026-12-27T10:11:12.5Z").value();

struct Case {
  std::string name;
  // A function and not a finished message, so each message is built only when its row is run.
  std::function<fw::MessagePtr()> make;
  // The expected message without its id; "" when none is made.
  std::string want;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"user text", [] { return message::NewUser("hello"); }, R"({"role":"user","content":"hello"})"},
      {"user parts joined by line feeds",
       [] {
         // The content is left empty, so the text can only come from the parts.
         auto m = message::NewUser("");
         m->user_input_multi_content = {{.type = "text", .text = "one"}, {.type = "text", .text = "two"}};
         return m;
       },
       R"({"role":"user","content":"one\ntwo"})"},
      {"assistant parts run together",
       [] {
         auto m = message::NewAssistant("", {});
         m->assistant_output_multi_content = {{.type = "text", .text = "a"}, {.type = "text", .text = "b"}};
         return m;
       },
       R"({"role":"assistant","content":"ab"})"},
      {"empty role reads as assistant", [] { return withRole("", "x"); },
       R"({"role":"assistant","content":"x"})"},
      {"system becomes developer with the stored content only",
       [] {
         // The part set here must not show up in the result: unlike a user message, a system
         // message is read from content alone.
         auto m = withRole("system", "");
         m->user_input_multi_content = {{.type = "text", .text = "ignored"}};
         m->content = "be brief";
         return m;
       },
       R"({"role":"developer","content":"be brief"})"},
      {"an unknown role is an assistant without tool calls",
       [] {
         // The call is complete, with id and name, so only the role can be the reason that it is
         // dropped.
         auto m = withRole("critic", "meh");
         m->tool_calls = {{.id = "c1", .type = "function", .function = {.name = "grep", .arguments = "{}"}}};
         return m;
       },
       R"({"role":"assistant","content":"meh"})"},
      {"tool message answers its call", [] { return message::NewToolResult("c9", "grep", "found"); },
       R"({"role":"tool","content":"found","toolCallId":"c9"})"},
      {"tool calls with ids, an unnamed one left out",
       [] {
         // c2 has an id but no name and is dropped. The arguments of c1 stay a JSON text inside
         // the JSON, hence the escaped quotes in the wanted value.
         return assistantWithCalls("", {{.ID = "c1", .Name = "grep", .Args = R"({"q":"x"})"},
                                        {.ID = "c2", .Name = "", .Args = "{}"}});
       },
       R"({"role":"assistant","content":"","toolCalls":[
           {"id":"c1","type":"function","function":{"name":"grep","arguments":"{\"q\":\"x\"}"}}]})"},
      {"calls without ids share the id made of the text's first eight characters",
       [] {
         // The first eight characters are "Hi, see!"; without the comma, space and exclamation
         // mark they leave "Hisee", and both calls get that id. In the next row the eighth code
         // point is the "a", and the accented letters are not kept, which gives call-a. Eight
         // bytes would cover only four of those letters and never reach the "a".
         return assistantWithCalls("Hi, see! more text",
                                   {{.Name = "grep", .Args = "{}"}, {.Name = "deploy", .Args = "{}"}});
       },
       R"({"role":"assistant","content":"Hi, see! more text","toolCalls":[
           {"id":"call-Hisee","type":"function","function":{"name":"grep","arguments":"{}"}},
           {"id":"call-Hisee","type":"function","function":{"name":"deploy","arguments":"{}"}}]})"},
      {"eight code points, not bytes, for the made id",
       [] { return assistantWithCalls("éééééééab", {{.Name = "grep", .Args = "{}"}}); },
       R"({"role":"assistant","content":"éééééééab","toolCalls":[
           {"id":"call-a","type":"function","function":{"name":"grep","arguments":"{}"}}]})"},
      {"no letter or digit in the text gives call-unknown",
       [] { return assistantWithCalls("", {{.Name = "grep", .Args = "{}"}}); },
       R"({"role":"assistant","content":"","toolCalls":[
           {"id":"call-unknown","type":"function","function":{"name":"grep","arguments":"{}"}}]})"},
      {"only unnamed calls: nothing to show",
       [] { return assistantWithCalls("", {{.ID = "c1", .Args = "{}"}}); }, ""},
      {"provenance gives name and metadata",
       [] {
         auto m = message::NewAssistant("done", {});
         // The agent becomes the top-level name, while the other stamped values go under metadata.
         message::Provenance{
             .Agent = "main", .TS = kAt, .ReasoningMs = 1500, .Model = "acme/chat", .Thinking = "high"}
             .Stamp(m);
         m->reasoning_content = "thought";
         return m;
       },
       R"({"role":"assistant","content":"done","name":"main","metadata":{
           "createdAt":"2026-12-27T10:11:12.500000000Z","reasoning":"thought","reasoningMs":1500,
           "model":"acme/chat","thinking":"high"}})"},
      {"a nested run's message is flagged, under the root's name too",
       [] {
         auto m = message::NewAssistant("forked", {});
         // The name is the same as the root's, so the flag is the only thing that tells the fork's
         // message apart.
         message::Provenance{.Agent = "main", .Subagent = true}.Stamp(m);
         return m;
       },
       R"({"role":"assistant","content":"forked","name":"main","metadata":{"subagent":true}})"},
      {"no reasoningMs without reasoning",
       [] {
         auto m = message::NewAssistant("done", {});
         // The 900 ms are stamped, but with no reasoning text they are dropped, and metadata, then
         // empty, is left out altogether.
         message::StampReasoningMs(m, 900);
         return m;
       },
       R"({"role":"assistant","content":"done"})"},
      {"empty assistant without payload is not shown", [] { return message::NewAssistant("", {}); }, ""},
      {"reasoning alone is shown",
       [] {
         auto m = message::NewAssistant("", {});
         m->reasoning_content = "hmm";
         return m;
       },
       R"({"role":"assistant","content":"","metadata":{"reasoning":"hmm"}})"},
      {"an empty summary with a compaction marker is shown",
       [] {
         auto m = message::NewAssistant("", {});
         message::StampCompaction(m, {.Superseded = 7, .SavedTokens = 1200, .At = kAt});
         return m;
       },
       R"({"role":"assistant","content":"","metadata":{"compaction":{"superseded":7,"savedTokens":1200,
           "at":"2026-12-27T10:11:12.5Z"}}})"},
      {"a user message whose only payload is an attachment",
       [] {
         auto m = message::NewUser("");
         const message::Attachment atts[] = {
             {.Name = "a.png", .Path = "uploads/a.png", .Size = 12, .MIME = "image/png"},
             {.Name = "b", .Path = "uploads/b", .Size = 3}};
         message::StampAttachments(m, atts);
         return m;
       },
       R"({"role":"user","content":"","metadata":{"attachments":[
           {"name":"a.png","path":"uploads/a.png","size":12,"mime":"image/png"},
           {"name":"b","path":"uploads/b","size":3}]}})"},
      {"tool error true reads as the empty text",
       [] {
         auto m = message::NewToolResult("c1", "grep", "boom");
         // Set by hand because StampToolError stores a text. The key then appears with an empty
         // value, so its presence marks the error and its text may say nothing.
         m->extra = json::Json{{"tessarune_tool_error", true}};
         return m;
       },
       R"({"role":"tool","content":"boom","toolCallId":"c1","metadata":{"toolError":""}})"},
      {"tool error text",
       [] {
         auto m = message::NewToolResult("c1", "grep", "boom");
         message::StampToolError(m, "exit status 2");
         return m;
       },
       R"({"role":"tool","content":"boom","toolCallId":"c1","metadata":{"toolError":"exit status 2"}})"},
      {"tool error false or a number is left out",
       [] {
         auto m = message::NewToolResult("c1", "grep", "ok");
         // False removes the key, and with it the whole metadata object.
         m->extra = json::Json{{"tessarune_tool_error", false}};
         return m;
       },
       R"({"role":"tool","content":"ok","toolCallId":"c1"})"},
      {"metadata without reasoning, compaction or attachments does not make an empty message shown",
       [] {
         auto m = message::NewAssistant("", {});
         // Time and model would fill metadata, yet they only describe a message and give the
         // reader nothing to see, so the result is none.
         message::StampTS(m, kAt);
         message::StampModel(m, "acme/chat", "");
         return m;
       },
       ""},
  };
  return all;
}

TEST(MessagesView, ConvertsEachKindOfStoredMessage) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const auto got = toAgUiMessage(c.make(), 0);
    if (c.want.empty()) {
      // The streamed part is evaluated only when the check fails, that is when got holds a
      // message, so an empty result is not dereferenced.
      EXPECT_FALSE(got) << got->dump();
      continue;
    }
    ASSERT_TRUE(got);
    // Written out and parsed again so that both sides of the comparison have the same JSON type.
    json::Json body = json::Json::parse(got->dump());
    ASSERT_TRUE(body.contains("id"));
    body.erase("id");
    EXPECT_EQ(body, json::Json::parse(c.want));
  }
}

TEST(MessagesView, NoMessageGivesNone) {
  EXPECT_FALSE(toAgUiMessage(nullptr, 0));
}

TEST(MessagesView, IdsAreStoredOrStableByContentAndPosition) {
  auto stamped = message::NewUser("hi");
  message::StampMessageID(stamped, "m-42");
  EXPECT_EQ(messageIDOf(stamped, 3), "m-42");
  // A stamped id wins over the position: 3 above and 9 here give the same one.
  EXPECT_EQ((*toAgUiMessage(stamped, 9))["id"], "m-42");

  // FNV-1a 64 of "user\0hi\0\0" and the position.
  const auto a = message::NewUser("hi");
  // The ids are pinned as literals, so a change to the hashed bytes or their order fails here even
  // if ids still differ from one another.
  EXPECT_EQ(stableID(a, 3), "msg-3edeff37e48823a6");
  EXPECT_EQ(stableID(message::NewUser("hi"), 4), "msg-3edf0237e48828bf");
  EXPECT_EQ(messageIDOf(a, 3), stableID(a, 3)) << "the same message at the same position";
  EXPECT_EQ(stableID(message::NewToolResult("c1", "grep", "ok"), 0), "msg-33a22bb578bdbb89");

  // Text and position are equal in both pairs; the role alone, and then the tool call id alone,
  // must change the id.
  EXPECT_NE(stableID(message::NewUser("hi"), 3), stableID(message::NewAssistant("hi", {}), 3));
  EXPECT_NE(stableID(message::NewToolResult("c1", "t", "x"), 0),
            stableID(message::NewToolResult("c2", "t", "x"), 0));
}

}  // namespace
}  // namespace tessarune::api
