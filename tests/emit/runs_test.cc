// Derivation of real runs: a ChatModelAgent over the scripted model, run by the framework's Runner
// with streaming, its iterator derived as the run runtime derives a turn.
#include <chrono>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "approval/approval.h"
#include "fixture.h"
#include "framework/interrupt.h"
#include "framework/runner.h"
#include "framework/summarize.h"
#include "framework/task.h"
#include "message/message.h"
#include "support/fake_model.h"

namespace tessarune::emit {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::fake_call;
using testing::FakeChatModel;
using testing::FakeTool;
using testing::FakeTurn;

// Ignores its arguments and never fails. The lambda holds its own copy of the answer because the
// tool lives on after this function returns.
std::shared_ptr<FakeTool> answering(std::string name, std::string answer) {
  return FakeTool::invokable(
      std::move(name),
      [answer](const Context&, const std::string&) -> Result<std::string> { return answer; });
}

// Keeps what the deriver made of the events beside how the run itself ended, so a test can check
// one against the other.
struct Turn {
  Derived out;
  fw::RunOutcome outcome;
};

// One turn as the run runtime drives it: derive the run's events, then join the pump, which reads
// them to their end, and wait for the run.
Turn derive_turn(std::shared_ptr<const fw::Agent> agent, Recorder& rec, Options opts,
                 const Context& ctx = Context()) {
  fw::Runner runner({.agent = std::move(agent), .streaming = true});
  fw::RunHandle run = runner.run(ctx, {user("please go on")});
  // The run gets ctx but the deriver gets a fresh Context, so anything both need, such as the tool
  // failures, must also be passed in the options.
  Derived out = Derive(run.events(), &rec, Context(), std::move(opts));
  // The join comes before the return because the pump reads an iterator that belongs to run, and
  // run is destroyed when this function ends.
  out.pump.Join();
  return {std::move(out), run.wait()};
}

TEST(Runs, ReasoningThenTextThenACallIsOneStreamedMessage) {
  auto answer = with_usage(assistant("done"), 100, 20, 120);
  // The first turn is six chunks: two of reasoning, two of text and two fragments of one call.
  // Both fragments have index 0, so their arguments join to {"p":1}. The second turn is the answer
  // to the tool's result.
  auto model = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{
      {.chunks = {reasoning_chunk("let me"), reasoning_chunk(" think"), assistant("I will"),
                  assistant(" list"), calls_chunk({call(0, "call_1", "lister", R"({"p")")}),
                  calls_chunk({call(0, "", "", R"(:1})")})}},
      {.chunks = {answer}}});
  auto agent = must_agent({.name = "main", .model = model, .tools = {answering("lister", "a b")}});
  Recorder rec;
  // A pause inside the reasoning block, so its time is measurable.
  rec.on_publish = [](const RunEvent& e) {
    if (e.Kind == RunEventKind::reasoning_delta) std::this_thread::sleep_for(3ms);
  };
  // Contexts is keyed by agent name. The 8000 given here for main comes back as the ContextWindow
  // of the usage event.
  Turn turn = derive_turn(agent, rec,
                          {.RunID = "r1",
                           .RootAgent = "main",
                           .Contexts = {{"main", {.Window = 8000, .Provider = "p", .Model = "m"}}}});

  ASSERT_EQ(turn.outcome.kind, fw::RunOutcome::Kind::completed);
  EXPECT_FALSE(turn.out.error);
  // The positions used below follow from this list: the first reply fills 0 to 11, with its text
  // block starting at 4 and its call at 8. The tool's result is 12, the answer is 13 to 15 and its
  // usage is 16.
  EXPECT_THAT(rec.kinds(), ElementsAreArray({3, 4, 4, 5, 0, 1, 1, 2, 6, 7, 7, 8,  // the first reply
                                             9,                                   // the tool's result
                                             0, 1, 2, 13}));                      // the answer
  const auto events = rec.events();
  const std::string id = events[0].MsgID;
  std::set<std::string> ids;
  for (size_t i = 0; i < 12; ++i) {
    // Events without a message ID are passed over. The set must then hold exactly the first
    // event's ID, which also fails if that ID is empty.
    if (!events[i].MsgID.empty()) ids.insert(events[i].MsgID);
  }
  EXPECT_THAT(ids, ElementsAre(id));
  EXPECT_EQ(events[4].Role, "assistant");
  EXPECT_EQ(events[4].Owner, "main");
  EXPECT_EQ(events[8].ToolID, "call_1");
  EXPECT_EQ(events[8].ToolName, "lister");
  EXPECT_EQ(events[12].ToolID, "call_1");
  EXPECT_EQ(events[12].Text, "a b");
  // The tokens in use are the reported total of 120, not the 100 of the prompt alone.
  EXPECT_EQ(events[16].Usage.UsedTokens, 120);
  EXPECT_EQ(events[16].Usage.ContextWindow, 8000);

  const auto& kept = turn.out.result.Messages;
  // The reply with its call, the tool's result and the answer, in that order. The size is asserted
  // because the lines below index into the list.
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(message::MessageID(kept[0]), id);
  EXPECT_GT(message::ReasoningMs(kept[0]), 0);
  EXPECT_EQ(kept[0]->content, "I will list");
  EXPECT_EQ(kept[0]->reasoning_content, "let me think");
  EXPECT_THAT(message::ToolCalls(kept[0]),
              ElementsAre(message::ToolCall{"call_1", "lister", R"({"p":1})", 0}));
  EXPECT_EQ(message::MessageAgent(kept[0]), "main");
  EXPECT_EQ(kept[1]->role, "tool");
  EXPECT_EQ(kept[1]->tool_call_id, "call_1");
  EXPECT_EQ(kept[2]->content, "done");
  // Only the answer was scripted with usage, so the turn's usage equals that one report.
  EXPECT_EQ(turn.out.result.Usage,
            (contract::Usage{.PromptTokens = 100, .CompletionTokens = 20, .TotalTokens = 120}));
}

TEST(Runs, AFailingToolBehindTheSafeToolMiddlewareGivesItsResultThenTheFailure) {
  auto model = std::make_shared<FakeChatModel>(
      std::vector<FakeTurn>{FakeTurn::calls({fake_call("c1", "shell", "{}")}), FakeTurn::text("sorry")});
  auto broken = FakeTool::invokable(
      "shell", [](const Context&, const std::string&) -> Result<std::string> { return failf("disk full"); });
  auto agent = must_agent(
      {.name = "main", .model = model, .tools = {broken}, .middlewares = {helpers::NewSafeToolMiddleware()}});
  // One store serves both sides: the context carries it into the run, where the failure is noted,
  // and the options hand it to the deriver, which takes the failure out by call ID. With two
  // separate stores the deriver would find nothing.
  auto failures = helpers::NewToolFailures();
  Recorder rec;
  Turn turn = derive_turn(agent, rec, {.RootAgent = "main", .ToolFailures = failures},
                          helpers::WithToolFailures(Context(), failures));

  // The middleware turns the tool's error into an ordinary result, so the run does not fail and
  // the model gets its second turn, "sorry".
  ASSERT_EQ(turn.outcome.kind, fw::RunOutcome::Kind::completed);
  EXPECT_THAT(rec.kinds(), ElementsAreArray({6, 7, 8, 11, 9, 10, 0, 1, 2}));
  const RunEvent result = rec.first(RunEventKind::tool_result);
  EXPECT_EQ(result.ToolID, "c1");
  // The result text has the prefix "[tool error] ", while the failure event and the kept message
  // give the bare error, "disk full".
  EXPECT_EQ(result.Text, "[tool error] disk full");
  const RunEvent failed = rec.first(RunEventKind::tool_failed);
  EXPECT_EQ(failed.ToolID, "c1");
  EXPECT_EQ(failed.ToolName, "shell");
  EXPECT_EQ(failed.Text, "disk full");
  ASSERT_EQ(turn.out.result.Messages.size(), 3u);
  // Message 1 is the tool's, between the call and "sorry". The error is stored on it, so it can be
  // read back later without parsing the prefixed text.
  EXPECT_EQ(message::ReadToolError(turn.out.result.Messages[1]), std::pair(true, std::string("disk full")));
  EXPECT_FALSE(failures->Take("c1").second);  // taken by the deriver
}

TEST(Runs, ARetryInsideAStreamGivesOneNoticeAndOnlyTheRetriedReply) {
  // The stream delivers "Hel" and then breaks, so part of the reply has already been published
  // when the retry begins.
  FakeTurn broken = FakeTurn::chunked({"Hel"});
  broken.fail_midway = Error("429 Too Many Requests");
  fw::ChatModelAgentConfig cfg{.name = "main",
                               .model = std::make_shared<FakeChatModel>(
                                   std::vector<FakeTurn>{broken, FakeTurn::chunked({"Hello", " world"})})};
  // Changes cfg in place, so it has to run before cfg is moved into must_agent.
  helpers::ApplyModelRetry(cfg, 1);
  Recorder rec;
  Turn turn = derive_turn(must_agent(std::move(cfg)), rec, {.RootAgent = "main"});

  ASSERT_EQ(turn.outcome.kind, fw::RunOutcome::Kind::completed);
  // The broken reply's text block is closed before the notice, which says how long the run waits.
  EXPECT_THAT(rec.kinds(), ElementsAreArray({0, 1, 2, 18, 0, 1, 1, 2}));
  const auto events = rec.events();
  // Events 0 to 2 are the broken reply, 3 is the notice and 4 to 7 are the retried reply with its
  // two deltas.
  EXPECT_EQ(events[2].MsgID, events[0].MsgID);
  EXPECT_EQ(events[3].Text, "429 Too Many Requests");
  EXPECT_EQ(events[3].Wait, std::chrono::seconds(1));
  // The retried reply gets a new ID, so its text is never appended to the "Hel" already sent under
  // the old one.
  EXPECT_NE(events[0].MsgID, events[4].MsgID);
  // The partial reply is published but not kept: the result holds one message, under the ID of the
  // second attempt.
  ASSERT_EQ(turn.out.result.Messages.size(), 1u);
  EXPECT_EQ(turn.out.result.Messages[0]->content, "Hello world");
  EXPECT_EQ(message::MessageID(turn.out.result.Messages[0]), events[4].MsgID);
}

TEST(Runs, ASubAgentsApprovalInterruptNamesTheSubAgent) {
  ASSERT_TRUE(approval::RegisterTypedValues());  // a nested run keeps its interrupts as typed values
  auto gated =
      FakeTool::invokable("write", [](const Context& ctx, const std::string& args) -> Result<std::string> {
        // The interrupt travels as the tool's error, so the tool gives no result and the run stops
        // here. The ApprovalInfo inside it supplies the tool name and arguments checked at the end
        // of the test.
        return fail(fw::interrupt(ctx, fw::TypedValue::of(approval::ApprovalInfo{"write", args})));
      });
  // One scripted turn is enough for each of the two models, because the interrupt ends the run
  // before either is asked again.
  auto sub_model = std::make_shared<FakeChatModel>(
      std::vector<FakeTurn>{FakeTurn::calls({fake_call("w1", "write", R"({"path":"notes.md"})")})});
  auto writer = must_agent({.name = "writer", .description = "writes", .model = sub_model, .tools = {gated}});
  auto task = fw::new_task_tool({writer});
  ASSERT_TRUE(task) << task.error().message();
  // The subagent_type in the arguments has to match the name of an agent given to new_task_tool,
  // here writer.
  auto root_model = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{FakeTurn::calls(
      {fake_call("t1", "task", R"({"subagent_type":"writer","description":"write the notes"})")})});
  // With tools_internal_events the sub-agent's own events come through the root's iterator. The
  // check for write@writer below relies on them.
  auto root =
      must_agent({.name = "main", .model = root_model, .tools = {*task}, .tools_internal_events = true});
  Recorder rec;
  Turn turn = derive_turn(root, rec, {.RootAgent = "main"});

  ASSERT_EQ(turn.outcome.kind, fw::RunOutcome::Kind::interrupted)
      << (turn.outcome.error ? turn.outcome.error->message() : "");
  EXPECT_FALSE(turn.out.error);
  const auto kinds = rec.kinds();
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.back(), 14);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 19), 0);
  // The sub-agent's call is shown as the sub-agent's.
  std::vector<std::string> calls;
  for (const RunEvent& e : rec.events()) {
    // Sub is empty for the root's own calls, hence "task@" with nothing after the sign.
    if (e.Kind == RunEventKind::tool_call_start) calls.push_back(e.ToolName + "@" + e.Sub);
  }
  EXPECT_THAT(calls, ElementsAre("task@", "write@writer"));

  const RunEvent stop = rec.first(RunEventKind::interrupt);
  ASSERT_EQ(stop.Interrupts.size(), 1u);
  const contract::Interrupt& i = stop.Interrupts[0];
  // The framework's interrupt ID is passed on unchanged, and the pending entry below carries it
  // too, so an answer can be matched to the stopped run.
  EXPECT_EQ(i.ID, turn.outcome.interrupts.at(0).id);
  EXPECT_EQ(i.Reason, "tool_call");
  EXPECT_EQ(i.Message, "tool write requires approval");
  EXPECT_EQ(i.SubagentRunID, "writer");
  // The arguments appear here as parsed JSON, whereas the pending detail below keeps them as the
  // raw string the model sent.
  EXPECT_EQ(i.Metadata, (json::Json{{"toolName", "write"}, {"arguments", {{"path", "notes.md"}}}}));
  ASSERT_EQ(turn.out.result.Pending.size(), 1u);
  // The event and the turn's result must carry the same pending list, so a reader of either sees
  // the same open approvals.
  EXPECT_EQ(stop.Pending, turn.out.result.Pending);
  const contract::PendingInterrupt& p = turn.out.result.Pending[0];
  EXPECT_EQ(p.InterruptID, i.ID);
  // Detail may be absent, so it is asserted before the lines below dereference it.
  ASSERT_TRUE(p.Detail);
  EXPECT_EQ(p.Detail->ToolName, "write");
  EXPECT_EQ(p.Detail->Arguments, R"({"path":"notes.md"})");
  EXPECT_EQ(p.Detail->RequestedByAgent, "writer");
  EXPECT_EQ(p.Detail->SubagentRunID, "writer");
  EXPECT_EQ(p.Detail->Message, "tool write requires approval");
}

TEST(Runs, TheRootsSummarisationGivesACompactionAndItsSummary) {
  // The summary has a model of its own, so "the gist" cannot be confused with the agent's reply,
  // "ok".
  auto summarizer = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{FakeTurn::text("the gist")});
  // A threshold of one token is passed by the short user message alone, so the summary is made
  // before the agent's first reply.
  auto mw =
      fw::new_summarization_middleware({.model = summarizer, .trigger_tokens = 1, .internal_events = true});
  ASSERT_TRUE(mw) << mw.error().message();
  auto model = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{FakeTurn::text("ok")});
  Recorder rec;
  Turn turn = derive_turn(must_agent({.name = "main", .model = model, .middlewares = {*mw}}), rec,
                          {.RootAgent = "main"});

  ASSERT_EQ(turn.outcome.kind, fw::RunOutcome::Kind::completed);
  // There is only one text block, that of "ok". The summary's text shows up as the single
  // compaction event, not as a message being streamed.
  EXPECT_THAT(rec.kinds(), ElementsAre(12, 0, 1, 2));
  EXPECT_EQ(rec.first(RunEventKind::compaction).Agent, "main");
  ASSERT_NE(turn.out.result.Compaction, nullptr);
  // The kept summary is the model's text behind a fixed heading line, not the bare "the gist".
  EXPECT_EQ(turn.out.result.Compaction->content, "Summary of the conversation so far:\n\nthe gist");
  ASSERT_EQ(turn.out.result.Messages.size(), 1u);  // the summary is archived apart
  EXPECT_EQ(turn.out.result.Messages[0]->content, "ok");
}

}  // namespace
}  // namespace tessarune::emit
