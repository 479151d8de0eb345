// Runs nested in a turn over HTTP with the real builder and the scripted model: a skill that forks
// the root agent keeps its records apart from the root's (transcript, messages view, the next turn's
// input, approvals, compaction); automatic compaction summarises everything it replaces; and a
// configuration write that says it applied has.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "message/message.h"
#include "run_server.h"

namespace tessarune::api::testing {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kMain = "model: acme/chat\ntools: [execute, skill]\nskills: [review]";

// The root agent, forked by the skill review: no agent and no model of its own.
void putForkSkill(RunServer& s, std::string_view text = "Review the change.") {
  s.tree.put(
      "skills/review/SKILL.md",
      "---\nname: review\ndescription: Reviews a change\ncontext: fork\n---\n" + std::string(text) + "\n");
  s.tree.publish();
}

void callTool(RunServer& s, const std::string& id, const std::string& tool, const json::Json& args) {
  s.tree.llm.push(fake::stream_reply(
      {fake::tool_call_chunk(0, id, tool, args.dump()), fake::finish_chunk("tool_calls")}));
}

// The outcome of the run's RUN_FINISHED, else the whole stream for the failure's message.
std::string outcomeOf(const EventClient& c) {
  for (const auto& e : c.events()) {
    if (e.value("type", "") == "RUN_FINISHED" && e.contains("outcome")) return e["outcome"].value("type", "");
  }
  std::string all;
  for (const auto& p : c.payloads()) all += p + "\n";
  return all;
}

// The stored transcript, a line per message: role, "*" for a nested run's, then its content or its
// calls.
std::vector<std::string> transcript(RunServer& s, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& m : s.session(id)->Messages(false)) {
    std::string line = m->role + (message::IsSubagent(m) ? "*" : "") + ": " + m->content;
    for (const auto& c : m->tool_calls) line += "->" + c.function.name;
    out.push_back(std::move(line));
  }
  return out;
}

// The messages view the same way: role, "*" when its metadata flags a nested run, content or calls.
std::vector<std::string> messagesView(RunServer& s, const std::string& id) {
  const JsonAnswer a = call(*s.server, "GET", "/v2/sessions/" + id + "/messages");
  EXPECT_EQ(a.status, 200) << a.text;
  std::vector<std::string> out;
  for (const auto& m : a.body.value("messages", json::Ordered::array())) {
    const bool nested = m.contains("metadata") && m["metadata"].value("subagent", false);
    std::string line = m.value("role", "") + (nested ? "*" : "") + ": " + m.value("content", "");
    for (const auto& c : m.value("toolCalls", json::Ordered::array()))
      line += "->" + c["function"].value("name", "");
    out.push_back(std::move(line));
  }
  return out;
}

// The messages a model request sent.
json::Json sentMessages(const fake::ReceivedRequest& r) {
  return r.json()["messages"];
}

// The next turn sees the root's own call, its real result and its answer, and nothing of the fork.
void expectNextTurnSeesTheSkillsResult(RunServer& s, const std::string& id, const std::string& result) {
  s.answer("noted");
  auto next = s.runToEnd({{"threadId", id}, {"query", "and now?"}});
  ASSERT_EQ(outcomeOf(*next), "success");
  const fake::ReceivedRequest last = s.tree.llm.requests().back();
  EXPECT_THAT(last.body, Not(HasSubstr("[no result]")));
  std::vector<std::string> seen;
  for (const auto& m : sentMessages(last)) {
    if (m["role"] == "system") continue;
    std::string line = m.value("role", "") + ": " +
                       (m.contains("content") && m["content"].is_string() ? m.value("content", "") : "");
    for (const auto& c : m.value("tool_calls", json::Json::array()))
      line += "->" + c["function"].value("name", "");
    seen.push_back(std::move(line));
  }
  EXPECT_THAT(seen, ElementsAre("user: review it", "assistant: ->skill", "tool: " + result,
                                "assistant: reviewed", "user: and now?"));
}

TEST(RootFork, AnsweringItsMessagesAreFlaggedAndTheNextTurnSeesTheSkillsRealResult) {
  RunServer s(kMain);
  putForkSkill(s);
  const std::string id = s.newSession();
  callTool(s, "call_skill", "skill", {{"skill", "review"}});
  s.answer("two problems");  // the fork
  s.answer("reviewed");
  auto run = s.runToEnd({{"threadId", id}, {"query", "review it"}});
  ASSERT_EQ(outcomeOf(*run), "success");
  // The fork ran on the root's model with the skill's text.
  EXPECT_EQ(sentMessages(s.tree.llm.requests().at(1)).back()["content"], "Review the change.");

  const std::vector<std::string> want{"user: review it", "assistant: ->skill", "assistant*: two problems",
                                      "tool: two problems", "assistant: reviewed"};
  EXPECT_EQ(transcript(s, id), want);
  EXPECT_EQ(messagesView(s, id), want);
  for (const auto& m : s.session(id)->Messages(false)) {
    if (m->role != "user") {
      EXPECT_EQ(message::MessageAgent(m), "main") << m->content;
    }
  }
  expectNextTurnSeesTheSkillsResult(s, id, "two problems");
}

TEST(RootFork, AnApprovalInsideItNamesWhoAskedAndTheResumeKeepsCallResultAnswer) {
  RunServer s(kMain);
  putForkSkill(s);
  const std::string id = s.newSession();
  callTool(s, "call_skill", "skill", {{"skill", "review"}});
  callTool(s, "call_sh", "execute", {{"command", "echo fork-$((40+2))"}});  // the fork
  auto asked = s.runToEnd({{"threadId", id}, {"query", "review it"}});
  ASSERT_EQ(outcomeOf(*asked), "interrupt");

  const JsonAnswer pending = call(*s.server, "GET", "/v2/sessions/" + id);
  ASSERT_EQ(pending.status, 200) << pending.text;
  ASSERT_EQ(pending.body["pendingApprovals"].size(), 1u) << pending.text;
  const json::Ordered& approval = pending.body["pendingApprovals"][0];
  EXPECT_EQ(approval["toolName"], "execute");
  EXPECT_EQ(approval.value("requestedByAgent", ""), "main");
  EXPECT_THAT(transcript(s, id),
              ElementsAre("user: review it", "assistant: ->skill", "assistant*: ->execute"));

  s.answer("it says fork-42");  // the fork, resumed
  s.answer("reviewed");
  auto resumed = s.runToEnd({{"threadId", id},
                             {"resume", json::Ordered::array({{{"interruptId", approval["interruptId"]},
                                                               {"payload", {{"approved", true}}}}})}});
  ASSERT_EQ(outcomeOf(*resumed), "success");

  const auto want =
      ElementsAre("user: review it", "assistant: ->skill", "assistant*: ->execute",
                  AllOf(StartsWith("tool*: "), HasSubstr("fork-42")), "assistant*: it says fork-42",
                  "tool: it says fork-42", "assistant: reviewed");
  EXPECT_THAT(transcript(s, id), want);
  EXPECT_THAT(messagesView(s, id), want);
  expectNextTurnSeesTheSkillsResult(s, id, "it says fork-42");
}

// The pooled root agent carries the compaction middleware, so a fork of it may compact: that
// changes the fork's context, never the session's.
TEST(RootFork, ACompactionInsideItLeavesTheSessionsConversationWhole) {
  RunServer s("model: acme/chat\ntools: [execute, skill]\nskills: [review]\nsummarize_at: 2000");
  putForkSkill(s, "Review the change. " + std::string(12000, 'r'));
  const std::string id = s.newSession();
  s.answer("the first answer");
  ASSERT_EQ(outcomeOf(*s.runToEnd({{"threadId", id}, {"query", "the first question"}})), "success");

  callTool(s, "call_skill", "skill", {{"skill", "review"}});
  s.tree.llm.push(fake::chat_reply("the fork's gist"));  // the fork's summary call, not streamed
  s.answer("two problems");                              // the fork, on its summary
  s.answer("reviewed");
  ASSERT_EQ(outcomeOf(*s.runToEnd({{"threadId", id}, {"query", "review it"}})), "success");
  const auto requests = s.tree.llm.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_THAT(requests[2].body, HasSubstr("You write the summary"));
  EXPECT_THAT(requests[3].body, HasSubstr("the fork's gist"));

  for (const auto& m : s.session(id)->Messages(false)) EXPECT_FALSE(message::ReadCompaction(m));
  s.answer("noted");
  ASSERT_EQ(outcomeOf(*s.runToEnd({{"threadId", id}, {"query", "and now?"}})), "success");
  const std::string next = s.tree.llm.requests().back().body;
  EXPECT_THAT(next, HasSubstr("the first question"));
  EXPECT_THAT(next, HasSubstr("the first answer"));
  EXPECT_THAT(next, Not(HasSubstr("the fork's gist")));
}

// A small window makes the summary of the second turn take two calls; the first question, larger
// than the trigger, is summarised all the same, and the second one is asked again word for word.
TEST(AutomaticCompaction, EveryReplacedMessageReachesTheSummaryAndTheLatestQuestionStays) {
  RunServer s;
  s.tree.put("llm/acme.yaml", "type: openai_compat\nbase_url: " + s.tree.llm.base_url() +
                                  "\nmodels:\n  - id: chat\n    context_window: 128000\n"
                                  "  - id: small\n    context_window: 8000\n");
  s.tree.put("agents/main.md",
             build::testing::agentFile("model: acme/small\nsummarize_at: 60%", "You are main."));
  s.tree.publish();
  const std::string id = s.newSession();
  const std::string first = "FIRST " + std::string(12000, 'a');
  const std::string second = "SECOND " + std::string(16000, 'b');
  s.answer("the first answer");
  ASSERT_EQ(outcomeOf(*s.runToEnd({{"threadId", id}, {"query", first}})), "success");

  s.tree.llm.push(fake::chat_reply("gist one"));  // summary calls are not streamed
  s.tree.llm.push(fake::chat_reply("gist two"));
  s.answer("the second answer");
  ASSERT_EQ(outcomeOf(*s.runToEnd({{"threadId", id}, {"query", second}})), "success");
  const auto requests = s.tree.llm.requests();
  ASSERT_EQ(requests.size(), 4u);
  const std::string summarized = requests[1].body + requests[2].body;
  for (const std::string& text : {first, std::string("the first answer"), second})
    EXPECT_THAT(summarized, HasSubstr(text)) << text.substr(0, 10) << " never reached the summary";
  EXPECT_THAT(requests[2].body, HasSubstr("gist one"));

  const json::Json after = sentMessages(requests[3]);
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(after[after.size() - 2]["content"], "Summary of the conversation so far:\n\ngist two");
  EXPECT_EQ(after.back()["role"], "user");
  EXPECT_EQ(after.back()["content"], second);
  // The root's own compaction is the session's.
  int marked = 0;
  for (const auto& m : s.session(id)->Messages(false)) marked += message::ReadCompaction(m) ? 1 : 0;
  EXPECT_EQ(marked, 1);
}

TEST(ConfigWrite, ANewAgentItAppliedTakesASessionAtOnce) {
  RunServer s("model: acme/chat\ntools: [config_write]");
  s.tree.put("tools/config.yaml", "allows: [config_write]\n");
  s.tree.publish();
  const std::string id = s.newSession();
  callTool(s, "call_w", "config_write",
           {{"path", "agents/fresh.md"}, {"content", build::testing::agentFile("model: acme/chat")}});
  s.answer("written");
  ASSERT_EQ(outcomeOf(*s.runToEnd({{"threadId", id}, {"query", "add an agent"}})), "success");
  ASSERT_THAT(s.tree.llm.requests().at(1).body, HasSubstr(R"(\"applied\": true)"));

  const JsonAnswer created = call(*s.server, "POST", "/v2/sessions", R"({"agentId":"fresh"})");
  EXPECT_EQ(created.status, 201) << created.text;
  EXPECT_EQ(created.body.value("agentId", ""), "fresh") << created.text;
}

}  // namespace
}  // namespace tessarune::api::testing
