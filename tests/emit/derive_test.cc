// Derivation over scripted sources: which run events each kind of agent event gives, what the turn
// keeps, and the error codes and context usage the package computes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "approval/approval.h"
#include "fixture.h"
#include "message/message.h"
#include "support/log_records.h"

namespace tessarune::emit {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogRecords;

fw::MessagePtr msg(std::string role, std::string content) {
  return std::make_shared<fw::Message>(fw::Message{.role = std::move(role), .content = std::move(content)});
}

// The shape in which the framework reports a compaction: a custom action carrying the messages
// that remain after the summary.
fw::AgentAction summary_action(std::vector<fw::MessagePtr> after) {
  return {.customized = fw::CustomizedAction{.type = "after_summarize", .after_messages = std::move(after)}};
}

// The events of one kind, in order.
std::vector<RunEvent> of_kind(const Recorder& rec, RunEventKind kind) {
  std::vector<RunEvent> out;
  for (const RunEvent& e : rec.events()) {
    if (e.Kind == kind) out.push_back(e);
  }
  return out;
}

// The Sub of each event of one kind, in order.
std::vector<std::string> subs_of(const Recorder& rec, RunEventKind kind) {
  std::vector<std::string> out;
  for (const RunEvent& e : of_kind(rec, kind)) out.push_back(e.Sub);
  return out;
}

// Holds references to the locals of the test body, so it is valid only while a check runs and must
// not be stored.
struct Seen {
  const Derived& out;
  const Recorder& rec;
  const LogRecords& logs;
};

struct Case {
  std::string name;
  std::function<std::vector<fw::AgentEvent>()> events;  // made afresh: a stream is read once
  // The numeric RunEventKind values in exact order. As the cases show, 0, 1, 2 are a text block's
  // start, delta and end, 3, 4, 5 the same for reasoning and 6, 7, 8 for a tool call; 9 is a tool
  // result, 10 its failure, 11 an announced message, 12 a compaction, 13 context usage, 14 an
  // interrupt, 18 a retry and 19 a run error. Renumbering the enum breaks every list.
  std::vector<int> kinds;
  std::function<void(const Seen&)> check;
  // Put on record before the derivation starts, as the tools would have done by the time their
  // results arrive.
  std::vector<helpers::ToolFailure> failures = {};
};

// Only the root has an entry, so usage of any other agent is reported with a window of 0 and no
// provider.
const std::map<std::string, contract::AgentContext> kContexts{
    {"main", {.Window = 1000, .SummarizeAt = 800, .Provider = "prov", .Model = "model-x"}}};

const std::vector<Case> kCases = {
    {"ASubAgentsCompactionIsIgnored",
     [] { return std::vector{action_event("helper", summary_action({msg("user", "gist")}))}; },
     {},
     [](const Seen& s) { EXPECT_EQ(s.out.result.Compaction, nullptr); }},
    {"TheRootsCompactionKeepsItsLastNonSystemMessage",
     [] {
       // The event names no agent, which counts as the root: the compaction below is reported for
       // "main". Two messages are left once the system one is set aside, so the last is kept and
       // the surplus is logged.
       return std::vector{action_event(
           "", summary_action({msg("system", "rules"), msg("user", "first"), msg("user", "last")}))};
     },
     {12},
     [](const Seen& s) {
       ASSERT_NE(s.out.result.Compaction, nullptr);
       EXPECT_EQ(s.out.result.Compaction->content, "last");
       const RunEvent e = s.rec.first(RunEventKind::compaction);
       EXPECT_EQ(e.Agent, "main");
       EXPECT_FALSE(e.At.is_zero());
       EXPECT_EQ(s.logs.with_message("[emit] compaction carried more than one message; keeping the last one")
                     .size(),
                 1u);
     }},
    {"AnIdlessCallTakesTheStreamsIdAndARebuiltMessageTheIdTheModelSentLater",
     [] {
       // Two roles: the chunks cannot be joined, so the message is rebuilt from the buffers.
       return std::vector{stream_event("main", {calls_chunk({call(0, "", "shell", R"({"cmd":)")}),
                                                calls_chunk({call(0, "call_9", "", R"("ls"})")}, "user")})};
     },
     {6, 7, 7, 8, 11},
     [](const Seen& s) {
       const RunEvent start = s.rec.first(RunEventKind::tool_call_start);
       // The start event goes out before the model has sent an id, so one is made from the message
       // id and the call's index, here 0. When call_9 arrives with the second chunk the events
       // keep the made id, because a reader has already seen the call start under it.
       EXPECT_EQ(start.ToolID, start.MsgID + ":tc0");
       EXPECT_EQ(start.ToolName, "shell");
       for (const RunEvent& e : s.rec.events()) {
         if (e.Kind != RunEventKind::message_announce) {
           EXPECT_EQ(e.ToolID, start.ToolID);
         }
       }
       ASSERT_EQ(s.out.result.Messages.size(), 1u);
       const fw::MessagePtr& m = s.out.result.Messages[0];
       EXPECT_EQ(m->role, "assistant");
       // The kept message, unlike the events, takes the model's own id, and the arguments are
       // joined across the chunks: {"cmd": and "ls"} give {"cmd":"ls"}.
       EXPECT_THAT(message::ToolCalls(m),
                   ElementsAre(message::ToolCall{"call_9", "shell", R"({"cmd":"ls"})", 0}));
       EXPECT_EQ(message::MessageID(m), start.MsgID);
     }},
    {"AChunkWithReasoningAndTextStreamsOnlyTheReasoning",
     [] {
       // The first chunk carries both reasoning and text. Its text "shown" gets no delta of its
       // own, yet it must not be lost: the kept content is "shown more".
       return std::vector{stream_event("main", {reasoning_chunk("think", "shown"), assistant(" more")})};
     },
     {3, 4, 5, 0, 1, 2},
     [](const Seen& s) {
       EXPECT_EQ(s.rec.first(RunEventKind::reasoning_delta).Text, "think");
       EXPECT_EQ(s.rec.first(RunEventKind::text_delta).Text, " more");
       ASSERT_EQ(s.out.result.Messages.size(), 1u);
       EXPECT_EQ(s.out.result.Messages[0]->content, "shown more");
       EXPECT_EQ(s.out.result.Messages[0]->reasoning_content, "think");
     }},
    {"AFinishedMessageWithReasoningAndTwoCallsAnnouncesBothIds",
     [] {
       auto m = reasoning_chunk("plan");
       // The first call has no arguments and so gives 6, 8 without a 7, while the second gives 6,
       // 7, 8. That is why the first arguments event belongs to c2.
       m->tool_calls = {call(0, "c1", "ls", ""), call(1, "c2", "cat", R"({"f":1})")};
       return std::vector{message_event("main", m)};
     },
     {3, 4, 5, 6, 8, 6, 7, 8, 11, 11},
     [](const Seen& s) {
       const std::string r = s.rec.first(RunEventKind::reasoning_start).MsgID;
       const std::string m = s.rec.first(RunEventKind::tool_call_start).MsgID;
       EXPECT_NE(r, m);
       auto announced = of_kind(s.rec, RunEventKind::message_announce);
       // Reasoning and calls run under two message ids, and no text block introduces either, so
       // both are announced. The kept message takes the id of the calls.
       ASSERT_EQ(announced.size(), 2u);
       EXPECT_EQ(announced[0].MsgID, r);
       EXPECT_EQ(announced[1].MsgID, m);
       EXPECT_EQ(announced[1].Role, "assistant");
       EXPECT_EQ(announced[1].Owner, "main");
       EXPECT_EQ(s.rec.first(RunEventKind::tool_call_args).ToolID, "c2");
       ASSERT_EQ(s.out.result.Messages.size(), 1u);
       EXPECT_EQ(message::MessageID(s.out.result.Messages[0]), m);
     }},
    {"EventsAfterAnExitProduceNothing",
     [] {
       // The exit gives no event of its own; it just ends the reading, so "b" is neither shown nor
       // kept.
       return std::vector{message_event("main", assistant("a")), action_event("main", {.exit = true}),
                          message_event("main", assistant("b"))};
     },
     {0, 1, 2},
     [](const Seen& s) {
       ASSERT_EQ(s.out.result.Messages.size(), 1u);
       EXPECT_EQ(s.out.result.Messages[0]->content, "a");
     }},
    {"ARetryInAStreamEndsItsBlocksThenGivesOneNoticeWithTheWaitAndNoMessage",
     [] {
       using namespace std::chrono_literals;
       // The first stream breaks off with a text and a call half sent. Their blocks are closed, 0,
       // 1, 2 and 6, 7, 8, so that a reader is left with no open block, and then the notice 18
       // comes. Neither "Hel" nor the call is kept, as the retry sends the whole answer again.
       return std::vector{stream_event("main", {assistant("Hel"), calls_chunk({call(0, "c1", "ls", "{")})},
                                       fw::will_retry(Error("429 rate_limit"), 2s)),
                          stream_event("main", {assistant("Hello")})};
     },
     {0, 1, 2, 6, 7, 8, 18, 0, 1, 2},
     [](const Seen& s) {
       const RunEvent retry = s.rec.first(RunEventKind::model_retry);
       EXPECT_EQ(retry.Text, "429 rate_limit");
       // A retry inside the root's stream names no agent.
       EXPECT_EQ(retry.Agent, "");
       EXPECT_EQ(retry.Wait, std::chrono::seconds(2));
       EXPECT_EQ(s.logs.with_message("[emit] model retry").size(), 1u);
       ASSERT_EQ(s.out.result.Messages.size(), 1u);
       EXPECT_EQ(s.out.result.Messages[0]->content, "Hello");
     }},
    // The run's own error, if it fails, comes as its own event: the stream's is no second one.
    {"AStreamThatFailsEndsItsBlocksKeepsWhatArrivedAndTheTurnGoesOn",
     [] {
       // Without a retry ahead, nothing will replace the partial text, so "par" is kept as a
       // message. The failure goes to the log only: no error event is sent and the next message is
       // still read.
       return std::vector{stream_event("main", {assistant("par")}, Error("connection reset")),
                          message_event("main", assistant("next"))};
     },
     {0, 1, 2, 0, 1, 2},
     [](const Seen& s) {
       EXPECT_EQ(s.logs.with_message("[emit] stream recv failed").size(), 1u);
       EXPECT_FALSE(s.out.error);
       ASSERT_EQ(s.out.result.Messages.size(), 2u);
       EXPECT_EQ(s.out.result.Messages[0]->content, "par");
     }},
    {"AStoppedStreamEndsItsTextAndCallsQuietly",
     [] {
       // A cancel reaches the derivation twice, from inside the stream and as the run's own error.
       // The first is not logged as a failure, and the turn ends as stopped with the partial text
       // kept.
       return std::vector{stream_event("main", {assistant("par"), calls_chunk({call(0, "c1", "shell", "{")})},
                                       wrap("turn loop stopped", ErrCanceled)),
                          error_event("main", wrap("turn loop stopped", ErrCanceled))};
     },
     {0, 1, 2, 6, 7, 8},
     [](const Seen& s) {
       EXPECT_TRUE(s.logs.with_message("[emit] stream recv failed").empty());
       EXPECT_TRUE(s.out.result.Stopped);
       ASSERT_EQ(s.out.result.Messages.size(), 1u);
       EXPECT_EQ(s.out.result.Messages[0]->content, "par");
     }},
    {"AToolResultBringsItsRecordedFailure",
     [] {
       // The failure record made for c1 adds event 10 right after its result, and its text is the
       // recorded "boom", without the prefix the content has. c2 has no record, so its result
       // stands alone.
       return std::vector{tool_event("main", "c1", "shell", "[tool error] boom"),
                          tool_event("main", "c2", "shell", "fine")};
     },
     {9, 10, 9},
     [](const Seen& s) {
       // The id the result shows is the one the kept message carries.
       const std::vector<RunEvent> results = of_kind(s.rec, RunEventKind::tool_result);
       ASSERT_EQ(results.size(), 2u);
       EXPECT_FALSE(results[0].MsgID.empty());
       const RunEvent failed = s.rec.first(RunEventKind::tool_failed);
       EXPECT_EQ(failed.ToolID, "c1");
       EXPECT_EQ(failed.ToolName, "shell");
       EXPECT_EQ(failed.Text, "boom");
       ASSERT_EQ(s.out.result.Messages.size(), 2u);
       EXPECT_EQ(message::ReadToolError(s.out.result.Messages[0]), std::pair(true, std::string("boom")));
       EXPECT_EQ(message::ReadToolError(s.out.result.Messages[1]), std::pair(false, std::string()));
       EXPECT_EQ(s.out.result.Messages[1]->tool_call_id, "c2");
       EXPECT_EQ(message::MessageID(s.out.result.Messages[0]), results[0].MsgID);
       EXPECT_EQ(message::MessageID(s.out.result.Messages[1]), results[1].MsgID);
       EXPECT_NE(results[0].MsgID, results[1].MsgID);
     },
     {{.ToolID = "c1", .ToolName = "shell", .Error = "boom"}}},
    {"ASubAgentsMessageNamesItAndASystemMessageShowsAsDeveloper",
     [] {
       // The events show the system role as "developer". The first message comes from an agent
       // other than the root, which fills in Sub, while the root's own message leaves Sub empty.
       return std::vector{message_event("writer", assistant("hi")),
                          message_event("main", msg("system", "x"))};
     },
     {0, 1, 2, 0, 1, 2},
     [](const Seen& s) {
       auto starts = of_kind(s.rec, RunEventKind::text_start);
       ASSERT_EQ(starts.size(), 2u);
       EXPECT_EQ(starts[0].Owner, "writer");
       EXPECT_EQ(starts[1].Role, "developer");
       auto deltas = of_kind(s.rec, RunEventKind::text_delta);
       EXPECT_EQ(deltas[0].Sub, "writer");
       EXPECT_EQ(deltas[1].Sub, "");
       ASSERT_EQ(s.out.result.Messages.size(), 2u);
       EXPECT_EQ(message::MessageAgent(s.out.result.Messages[0]), "writer");
       EXPECT_TRUE(message::IsSubagent(s.out.result.Messages[0]));
       EXPECT_FALSE(message::IsSubagent(s.out.result.Messages[1]));
       EXPECT_TRUE(message::MessageTS(s.out.result.Messages[1]));
     }},
    // A skill fork of the root agent runs under the root's own name: its nesting decides.
    {"AForkOfTheRootAgentIsNestedByItsAddress",
     [] {
       // All five events bear the name "main", so names cannot tell the fork from the root; only
       // the address can, by an agent nested inside a tool call. The fork's events get Sub "main"
       // and its messages are kept as a sub-agent's, while its compaction gives no event at all.
       return std::vector{at({{"main", "agent"}}, message_event("main", assistant("calling the skill"))),
                          at(root_fork(), message_event("main", assistant("the fork's answer"))),
                          at(root_fork(), tool_event("main", "f1", "ls", "x")),
                          at(root_fork(), action_event("main", summary_action({msg("user", "fork gist")}))),
                          at({{"main", "agent"}}, tool_event("main", "c1", "skill", "the fork's answer"))};
     },
     {0, 1, 2, 0, 1, 2, 9, 9},
     [](const Seen& s) {
       EXPECT_THAT(subs_of(s.rec, RunEventKind::text_delta), ElementsAre("", "main"));
       EXPECT_THAT(subs_of(s.rec, RunEventKind::tool_result), ElementsAre("main", ""));
       const auto& kept = s.out.result.Messages;
       ASSERT_EQ(kept.size(), 4u);
       std::vector<bool> nested;
       for (const auto& m : kept) {
         EXPECT_EQ(message::MessageAgent(m), "main");
         nested.push_back(message::IsSubagent(m));
       }
       EXPECT_THAT(nested, ElementsAre(false, true, true, false));
       // The fork's compaction changed the fork's context only.
       EXPECT_EQ(s.out.result.Compaction, nullptr);
     }},
    {"AnInterruptInsideAForkOfTheRootNamesWhoAsked",
     [] {
       // The first address runs from the root agent straight to a tool, so the root asked. The
       // second passes through a tool call into another agent before it reaches f1, so that inner
       // agent is named as the one that asked, although it too is called "main".
       fw::AgentAction stop{
           .interrupts = {
               {.id = "int_root",
                .address = {{"main", "agent"}, {"c2", "tool"}},
                .info = fw::TypedValue::of(approval::ApprovalInfo{"edit", "{}"})},
               {.id = "int_fork",
                .address = {{"main", "agent"}, {"c1", "tool"}, {"main", "agent"}, {"f1", "tool"}},
                .info = fw::TypedValue::of(approval::ApprovalInfo{"execute", "{}"})},
           }};
       return std::vector{at({{"main", "agent"}}, action_event("main", stop))};
     },
     {14},
     [](const Seen& s) {
       const RunEvent e = s.rec.first(RunEventKind::interrupt);
       ASSERT_EQ(e.Interrupts.size(), 2u);
       EXPECT_EQ(e.Interrupts[0].SubagentRunID, "");
       EXPECT_EQ(e.Interrupts[1].SubagentRunID, "main");
       ASSERT_EQ(s.out.result.Pending.size(), 2u);
       EXPECT_EQ(s.out.result.Pending[0].Detail->RequestedByAgent, "");
       EXPECT_EQ(s.out.result.Pending[0].Detail->SubagentRunID, "");
       EXPECT_EQ(s.out.result.Pending[1].Detail->RequestedByAgent, "main");
       EXPECT_EQ(s.out.result.Pending[1].Detail->SubagentRunID, "main");
     }},
    {"AnErrorEndsTheTurnWithItsCode",
     [] {
       // The text matches several rows: "503", "timeout" and "upstream". The overload row comes
       // first and gives the code. The message after the error is not read.
       return std::vector{error_event("main", Error("upstream timeout 503")),
                          message_event("main", assistant("never"))};
     },
     {19},
     [](const Seen& s) {
       const RunEvent err = s.rec.first(RunEventKind::run_error);
       EXPECT_EQ(err.Text, "upstream timeout 503");
       EXPECT_EQ(err.Code, "model_overload");
       EXPECT_EQ(err.Agent, "main");
       ASSERT_TRUE(s.out.error);
       EXPECT_EQ(s.out.error->message(), "upstream timeout 503");
       EXPECT_THAT(s.out.result.Messages, IsEmpty());
     }},
    {"ACancellationStopsTheTurnSilently",
     [] {
       return std::vector{message_event("main", assistant("a")),
                          error_event("main", wrap("run", ErrCanceled))};
     },
     {0, 1, 2},
     [](const Seen& s) {
       EXPECT_TRUE(s.out.result.Stopped);
       // A cancel sends no error event, but the error is still returned, so a caller can tell a
       // stopped turn from a finished one.
       EXPECT_TRUE(is(s.out.error, ErrCanceled));
       EXPECT_EQ(s.out.result.Messages.size(), 1u);
     }},
    {"ARetryEventNamesItsAgentAndTheTurnGoesOn",
     [] {
       // An error event that announces a retry does not end the turn: it becomes one notice, and
       // the message after it is read as usual. Here the notice names the agent, as it is not the
       // root.
       return std::vector{error_event("helper", fw::will_retry(Error("429 rate_limit"))),
                          message_event("main", assistant("ok"))};
     },
     {18, 0, 1, 2},
     [](const Seen& s) {
       EXPECT_EQ(s.rec.first(RunEventKind::model_retry).Agent, "helper");
       EXPECT_FALSE(s.out.error);
     }},
    {"AnInterruptEndsTheTurnWithItsPendingApprovals",
     [] {
       // The first interrupt carries plain text, which becomes its message as it is. The second
       // carries an approval request, whose message is composed from the tool's name. Its
       // arguments are cut off after the colon and do not parse, so just the tool's name reaches
       // the detail.
       fw::AgentAction stop{.interrupts = {
                                {.id = "int_1",
                                 .address = {{"main", "agent"}, {"c1", "tool"}},
                                 .info = fw::TypedValue::of("please confirm")},
                                {.id = "int_2",
                                 .address = {{"main", "agent"}, {"c2", "tool"}},
                                 .info = fw::TypedValue::of(approval::ApprovalInfo{"edit", R"({"a":)"})},
                            }};
       return std::vector{action_event("main", stop), message_event("main", assistant("never"))};
     },
     {14},
     [](const Seen& s) {
       const RunEvent e = s.rec.first(RunEventKind::interrupt);
       ASSERT_EQ(e.Interrupts.size(), 2u);
       EXPECT_EQ(e.Interrupts[0], (contract::Interrupt{"int_1", "tool_call", "please confirm", nullptr, ""}));
       // Arguments that are not JSON are left out.
       EXPECT_EQ(e.Interrupts[1], (contract::Interrupt{"int_2", "tool_call", "tool edit requires approval",
                                                       json::Json{{"toolName", "edit"}}, ""}));
       // The event and the returned result must agree, since one is shown and the other is what
       // the turn hands back.
       EXPECT_EQ(e.Pending, s.out.result.Pending);
       ASSERT_EQ(s.out.result.Pending.size(), 2u);
       const contract::InterruptDetail& d = *s.out.result.Pending[1].Detail;
       EXPECT_EQ(s.out.result.Pending[1].InterruptID, "int_2");
       EXPECT_EQ(d.ToolName, "edit");
       EXPECT_EQ(d.Arguments, "");
       EXPECT_EQ(d.Message, "tool edit requires approval");
       EXPECT_EQ(d.RequestedByAgent, "");
       EXPECT_EQ(d.ToolCallID, "");
       EXPECT_FALSE(d.CreatedAt.is_zero());
       EXPECT_EQ(s.out.result.Pending[0].Detail->Message, "please confirm");
       EXPECT_FALSE(s.out.error);
     }},
    {"ContextUsageFollowsTheLastKeptMessage",
     [] {
       // Usage is reported from the last kept message. After "a" it is, and the empty action
       // reports the same figure again. After the tool event the last kept message is a result
       // without usage, so no 13 follows the 9. "b" then reports its own.
       return std::vector{message_event("main", with_usage(assistant("a"), 100, 20, 0)),
                          action_event("main", {}), tool_event("main", "c1", "ls", "x"),
                          message_event("main", with_usage(assistant("b"), 7, 3, 11))};
     },
     {0, 1, 2, 13, 13, 9, 0, 1, 2, 13},
     [](const Seen& s) {
       auto usages = of_kind(s.rec, RunEventKind::context_usage);
       ASSERT_EQ(usages.size(), 3u);
       const contract::ContextUsage& u = usages[0].Usage;
       EXPECT_EQ(u.Agent, "main");
       EXPECT_EQ(u.UsedTokens, 120);  // no total: prompt + completion
       EXPECT_EQ(u.ContextWindow, 1000);
       EXPECT_EQ(u.SummarizeAt, 800);
       EXPECT_EQ(u.Provider, "prov");
       EXPECT_EQ(u.Model, "model-x");
       EXPECT_FALSE(u.UpdatedAt.is_zero());
       // The reported total of 11 is taken as it stands, although prompt and completion add up to
       // 10.
       EXPECT_EQ(usages[2].Usage.UsedTokens, 11);
       // The total is the sum of the reported totals, never recomputed.
       EXPECT_EQ(s.out.result.Usage,
                 (contract::Usage{.PromptTokens = 107, .CompletionTokens = 23, .TotalTokens = 11}));
     }},
};

class Derivation : public ::testing::TestWithParam<Case> {};

TEST_P(Derivation, GivesItsEventsAndKeepsWhatTheTurnProduced) {
  const Case& c = GetParam();
  Script script(c.events());
  Recorder rec;
  auto logs = std::make_shared<LogRecords>();
  auto failures = helpers::NewToolFailures();
  for (const auto& f : c.failures) failures->Record(f);
  Derived out = Derive(script.source(), &rec, Context(),
                       {.RunID = "run-1",
                        .RootAgent = "main",
                        .Contexts = kContexts,
                        .ToolFailures = failures,
                        .Logger = logging::Logger(logs)});
  // Joined before the recorder and the logs are read, so that all events have been handed over by
  // then.
  out.pump.Join();

  EXPECT_EQ(rec.kinds(), c.kinds);
  for (const RunEvent& e : rec.events()) EXPECT_EQ(e.RunID, "run-1");
  c.check({out, rec, *logs});
}

// The case names become test names, so they must be unique and made of letters, digits and
// underscores, without spaces.
INSTANTIATE_TEST_SUITE_P(Scripted, Derivation, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

// Each message is handed on as it completes, in order, stamped and with the id its events used,
// before its event is let go (the framework runs a kept reply's calls only then); a summary as it
// arrives.
TEST(Derive, KeepsEachMessageAsItCompletesBeforeItsEventGoes) {
  std::vector<std::string> order;
  const auto held = [&](fw::AgentEvent e, std::string name) {
    // A shared pointer to null still counts its owners and calls its deleter when the last copy
    // goes. The deleter therefore notes the moment at which the derivation lets go of the event.
    e.hold = std::shared_ptr<const void>(nullptr,
                                         [&order, name](const void*) { order.push_back("let go " + name); });
    return e;
  };
  Script script(
      {held(stream_event("main", {assistant("He"), calls_chunk({call(0, "c1", "ls", "{}")})}), "reply"),
       tool_event("main", "c1", "ls", "x"), action_event("main", summary_action({msg("user", "gist")})),
       held(message_event("main", assistant("done")), "answer")});
  Recorder rec;
  Derived out =
      Derive(script.source(), &rec, Context(),
             {.RootAgent = "main",
              .OnMessage =
                  [&](const fw::MessagePtr& m) {
                    // The agent has to be stamped before the callback runs, because the receiver
                    // may store the message right away.
                    EXPECT_EQ(message::MessageAgent(m), "main");
                    order.push_back(m->role + " " + message::MessageID(m));
                  },
              .OnCompaction = [&](const fw::MessagePtr& m) { order.push_back("summary " + m->content); }});
  out.pump.Join();
  ASSERT_FALSE(out.error);
  const std::string reply_id = rec.first(RunEventKind::text_start).MsgID;
  const std::string result_id = rec.first(RunEventKind::tool_result).MsgID;
  // The second text block is the answer's; the first belongs to the streamed reply.
  const std::string answer_id = of_kind(rec, RunEventKind::text_start).at(1).MsgID;
  // Each message comes before its own "let go", and its id equals the one seen in the events. If
  // the two steps were swapped, the framework could start a reply's calls before the reply was
  // stored.
  EXPECT_THAT(order, ElementsAre("assistant " + reply_id, "let go reply", "tool " + result_id, "summary gist",
                                 "assistant " + answer_id, "let go answer"));
}

TEST(Derive, WithoutASinkTheTurnIsStillCollected) {
  Script script({stream_event("main", {reasoning_chunk("think"), assistant("said")}),
                 tool_event("main", "c1", "ls", "x")});
  // With a null sink there is nowhere to send events, but the messages must be gathered the same
  // way, both from a stream and from a tool.
  Derived out = Derive(script.source(), nullptr, Context(), {.RootAgent = "main"});
  out.pump.Join();
  EXPECT_FALSE(out.error);
  ASSERT_EQ(out.result.Messages.size(), 2u);
  EXPECT_EQ(out.result.Messages[0]->content, "said");
  EXPECT_EQ(out.result.Messages[1]->tool_call_id, "c1");
}

TEST(ErrorCode, TheFirstRowWithAMatchWins) {
  // The order of the rows shows in texts that match several: "insufficient_quota (429)" is quota
  // before rate limit, "429 rate_limit and 503" is rate limit before overload, and "timeout: 503"
  // is overload before timeout. No error and an unmatched text both give model_unknown. A wrapped
  // error is matched by its full text, so the 529 inside it is still found.
  const std::vector<std::pair<std::optional<Error>, std::string>> cases = {
      {std::nullopt, "model_unknown"},
      {Error("something odd"), "model_unknown"},
      {Error("request timeout: 503 Service Unavailable"), "model_overload"},
      {Error("insufficient_quota (429)"), "model_quota"},
      {Error("401 Unauthorized"), "model_auth"},
      {Error("Too Many Requests"), "model_rate_limit"},
      {Error("429 rate_limit and 503"), "model_rate_limit"},
      {Error("model overloaded"), "model_overload"},
      {Error("dial tcp 127.0.0.1:9: connection refused"), "model_network"},
      {Error("context DeadlineExceeded"), "model_timeout"},
      {Error("the request timed out"), "model_timeout"},
      {Error("400 bad_request"), "model_bad_request"},
      {Error("upstream closed"), "model_upstream"},
      {Error("Quota exceeded"), "model_unknown"},  // case-sensitive
      {wrap("openai: chat", Error("HTTP 529")), "model_overload"},
  };
  for (const auto& [err, code] : cases) {
    EXPECT_EQ(ErrorCode(err), code) << (err ? err->message() : "no error");
  }
}

TEST(ContextUsageOf, EachAgentEndsWithItsLatestCountedMessage) {
  // Stamps the shared message itself and returns it, so that it can be written inline in the list.
  auto stamped = [](fw::MessagePtr m, std::string agent) {
    message::StampAgent(m, std::move(agent));
    return m;
  };
  // For "main" the last message that counts is "c": it has no total, so 30 + 2 = 32 replaces the
  // earlier 15, and the "zero" message after it does not reset that. "helper" stays at 40, because
  // its later message carries no usage.
  const std::vector<fw::MessagePtr> transcript = {
      stamped(with_usage(assistant("a"), 10, 5, 15), "main"),
      stamped(with_usage(assistant("b"), 1, 1, 40), "helper"),
      stamped(with_usage(assistant("c"), 30, 2, 0), "main"),
      stamped(with_usage(assistant("zero"), 0, 0, 0), "main"),   // 0 tokens: not counted
      with_usage(assistant("nobody"), 9, 9, 99),                 // no agent: not counted
      stamped(with_usage(msg("user", "q"), 50, 0, 50), "main"),  // not an assistant message
      stamped(assistant("no usage"), "helper"),
  };
  auto usage = ContextUsageOf(transcript, kContexts);
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_EQ(usage["main"].UsedTokens, 32);
  EXPECT_EQ(usage["main"].ContextWindow, 1000);
  EXPECT_EQ(usage["main"].Agent, "main");
  EXPECT_EQ(usage["helper"].UsedTokens, 40);
  EXPECT_EQ(usage["helper"].ContextWindow, 0);  // not in the map
  EXPECT_EQ(usage["helper"].Provider, "");
  EXPECT_TRUE(ContextUsageOf({}, kContexts).empty());
}

TEST(SumUsage, NegativeAndImplausibleCountsAreIgnoredAndSumsSaturate) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Needs a message that already has its usage, as with_usage gives it, because it writes straight
  // through the pointers.
  auto reasoning = [](fw::MessagePtr m, int64_t reasoning, int64_t cached) {
    m->response_meta->usage->completion_token_details.reasoning_tokens = reasoning;
    m->response_meta->usage->prompt_token_details.cached_tokens = cached;
    return m;
  };
  const std::vector<fw::MessagePtr> transcript = {
      reasoning(with_usage(assistant("a"), 100, 20, 120), 5, 50),
      // A provider that sends nonsense: near the largest value, and below zero.
      reasoning(with_usage(assistant("b"), kMax - 1, -7, kMax), kMax, -1),
      reasoning(with_usage(assistant("c"), 1, 2, 3), 1, 1),
  };
  const contract::Usage sum = SumUsage(transcript);
  // Every count of "b" is below zero or near the largest value, so only "a" and "c" add up: 100 +
  // 1, 20 + 2, 120 + 3, 5 + 1 and 50 + 1.
  EXPECT_EQ(sum.PromptTokens, 101);
  EXPECT_EQ(sum.CompletionTokens, 22);
  EXPECT_EQ(sum.TotalTokens, 123);
  EXPECT_EQ(sum.ReasoningTokens, 6);
  EXPECT_EQ(sum.CachedTokens, 51);

  // The context figure of one answer follows the same rule.
  auto stamped = with_usage(assistant("d"), kMax, kMax, 0);
  message::StampAgent(stamped, "main");
  EXPECT_TRUE(ContextUsageOf(std::vector<fw::MessagePtr>{stamped}, kContexts).empty());
  // Each count is judged by itself. The negative total is ignored, so the figure falls back to
  // prompt plus completion; the huge completion is dropped too, and the prompt's 70 remains.
  auto fair = with_usage(assistant("e"), 70, kMax, -5);
  message::StampAgent(fair, "main");
  EXPECT_EQ(ContextUsageOf(std::vector<fw::MessagePtr>{fair}, kContexts)["main"].UsedTokens, 70);
}

}  // namespace
}  // namespace tessarune::emit
