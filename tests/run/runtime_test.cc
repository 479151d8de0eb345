// The runtime over real session folders, the real lease table and turn loop, and an agent on the
// scripted model behind the real approval gate: a query's whole road, approvals stored and resumed,
// and what the runtime answers about sessions.
#include "run/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "run/runtime_fixture.h"

namespace tessarune::run {
namespace {

using namespace testing;
using ::testing::ElementsAre;

using K = contract::RunEventKind;

// Waits at most 30 seconds for the next event on the bus, so a signal that never comes fails the
// test instead of hanging it. Each call takes one event off the bus, so the order of the calls in
// a test is the order of signals it expects.
std::optional<contract::RunEvent> nextOn(const std::shared_ptr<subscription>& bus) {
  return bus->Events().recv(with_timeout(Context(), std::chrono::seconds(30)).first);
}

TEST(Runtime, AQueryRunWritesAndSignalsInOrder) {
  RuntimeFixture fx({.script = {FakeTurn::chunked({"hi ", "there"})}});
  const std::string id = fx.newSession();
  // Subscribed before the submit, so that the run's start signal is already queued on the bus when
  // the test reads it at the end.
  auto bus = fx.rt->Announce(id);
  auto t = fx.submit(id, "hello");
  ASSERT_TRUE(t->Wait(std::chrono::seconds(0)));
  const auto events = fx.finish(t);

  // The kinds as numbers: one opening event, one text event for each of the two scripted chunks,
  // one closing event. The chunks are passed on one by one, so only their joined text makes the
  // answer.
  EXPECT_THAT(kinds(events), ElementsAre(0, 1, 1, 2));
  for (const auto& ev : events) EXPECT_EQ(ev.RunID, t->RunID);
  EXPECT_EQ(events[1].Text + events[2].Text, "hi there");

  // Opened, authorization mode, tree, running, completed.
  EXPECT_THAT(fx.rows(id), ElementsAre("starting", "starting", "starting", "running", "completed"));
  // The raw rows show when each fact reaches the disk. The mode is written before the agent is
  // built; the fingerprint comes out of that build, so row 1 can't hold it yet and row 2 does.
  const auto rows = fx.lines(id, "runs.jsonl");
  EXPECT_EQ(rows[1]["authorization_mode"], "default");
  EXPECT_FALSE(rows[1].contains("tree_fingerprint"));
  EXPECT_EQ(rows[2]["tree_fingerprint"], "tree-1");
  // The five rows share one run ID and read back as a single run, which carries what the separate
  // rows added.
  const storage::Run run = fx.runs(id).at(0);
  EXPECT_EQ(run.RunID, t->RunID);
  EXPECT_EQ(run.Owner, "host:1");
  EXPECT_EQ(run.Epoch, 1u);
  EXPECT_FALSE(run.EndedAt.is_zero());
  EXPECT_THAT(fx.operations(id), ElementsAre("run.started", "run.finished completed"));

  EXPECT_THAT(fx.transcript(id), ElementsAre("user: hello", "assistant: hi there"));
  for (const auto& m : fx.session(id)->Messages(false)) EXPECT_FALSE(message::MessageID(m).empty());
  // The model saw the context block, then the user message.
  const auto calls = fx.agents->model->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].input.front()->role, "system");
  EXPECT_EQ(calls[0].input.back()->content, "hello");

  // Read without waiting: the run is over, so its start signal must have been sent by now.
  auto started = bus->Events().try_recv();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->Kind, K::run_started);
  EXPECT_EQ(started->RunID, t->RunID);
  EXPECT_EQ(started->TurnKind, contract::TurnKind::query);

  // The lease is back; the loop stays idle in the slot.
  EXPECT_FALSE(fx.arbiter->Held(Context(), id));
  // Status lists the loops that sit in slots, not the leases held, so the finished turn still
  // shows up here as one idle entry.
  const auto status = fx.rt->Status();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].Phase, TurnPhase::idle);
  // An idle loop has no live run: the finished run's ID finds nothing, and the run IDs in the
  // status and in the scan are empty.
  EXPECT_EQ(fx.rt->LiveRun(id, t->RunID), nullptr);
  const auto of = fx.rt->StatusOf(Context(), id);
  ASSERT_TRUE(of);
  EXPECT_EQ(of->Phase, TurnPhase::idle);
  EXPECT_EQ(of->RunID, "");
  const auto snap = fx.rt->ScanRuns(Context(), id);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->Runs.size(), 1u);
  EXPECT_EQ(snap->ActiveRunID, "");
}

TEST(Runtime, TheSecondTurnOfASessionSeesTheFirstAndGetsTheNextEpoch) {
  // Each model call takes the next scripted turn, so the first query is answered "one" and the
  // second "two".
  RuntimeFixture fx({.script = {FakeTurn::text("one"), FakeTurn::text("two")}});
  const std::string id = fx.newSession();
  fx.run(id, "first");
  fx.run(id, "second");
  EXPECT_THAT(fx.transcript(id),
              ElementsAre("user: first", "assistant: one", "user: second", "assistant: two"));
  const auto runs = fx.runs(id);
  ASSERT_EQ(runs.size(), 2u);
  // The first run of a session has epoch 1, as the test above checks; the second turn takes the
  // lease anew and gets 2.
  EXPECT_EQ(runs[1].Epoch, 2u);
  // The second call's input ends with the new user message, so the entry before it, at size - 2,
  // is the first turn's answer. This shows the history reaches the model and not only the
  // transcript.
  const auto second = fx.agents->model->calls().at(1).input;
  EXPECT_EQ(second.at(second.size() - 2)->content, "one");
}

TEST(Runtime, AToolRunInFullModeNotesItsMCPServerAndTheMode) {
  RuntimeFixture fx({.script = {FakeTurn::calls({testing::fake_call("c1", "mcp__files__read", "{}")}),
                                FakeTurn::text("read it")}});
  const std::string id = fx.newSession();
  // Set before the run starts, because the run notes the session's mode in its own row. In the
  // default mode this same tool call stops for an approval, as the resume tests below show; in
  // full mode it runs at once.
  ASSERT_TRUE(fx.session(id)->SetAuthorizationMode("full"));
  const auto events = fx.run(id);
  EXPECT_THAT(kinds(events), ::testing::Contains(static_cast<int>(K::tool_result)));
  const storage::Run run = fx.runs(id).at(0);
  EXPECT_EQ(run.State, storage::RunState::completed);
  // The server's name is the middle part of the tool name: mcp__files__read gives "files".
  EXPECT_THAT(run.MCPServers, ElementsAre("files"));
  EXPECT_EQ(run.AuthorizationMode, "full");
}

TEST(Runtime, AnApprovalIsStoredBeforeItsRowClosesAndAnnouncedAfter) {
  RuntimeFixture fx({.script = {deployCall()}});
  const std::string id = fx.newSession();
  auto bus = fx.rt->Announce(id);
  auto t = fx.submit(id);
  // Takes the start signal off the bus first, so that the next event read is the approval's
  // announcement.
  ASSERT_EQ(nextOn(bus)->Kind, K::run_started);
  const auto pending = nextOn(bus);
  ASSERT_TRUE(pending);
  // The announcement follows the row's close, which follows the stored approval.
  EXPECT_EQ(fx.rows(id).back(), "waiting_approval");
  EXPECT_THAT(fx.operations(id),
              ElementsAre("run.started", "approval.requested", "run.finished waiting_approval"));
  EXPECT_EQ(pending->Kind, K::approval_pending);
  EXPECT_EQ(pending->RunID, t->RunID);
  ASSERT_EQ(pending->Pending.size(), 1u);
  ASSERT_TRUE(pending->Pending[0].Detail);
  EXPECT_EQ(pending->Pending[0].Detail->ToolName, "deploy");
  // The announced interrupt ID is the stored one, so a listener can answer the approval with what
  // it got from the bus.
  EXPECT_EQ(pending->Pending[0].InterruptID, fx.pendingID(id));

  // Called only after the checks on the disk. Waiting for the turn's end earlier would let them
  // pass even if the announcement came before the row was closed.
  const auto events = fx.finish(t);
  EXPECT_EQ(events.back().Kind, K::interrupt);
  // What a later resume needs is stored, the tool has not run, and the lease is free while the
  // user decides.
  EXPECT_TRUE(fx.session(id)->HasCheckpoint(Context()).value());
  EXPECT_TRUE(fx.agents->deploys().empty());
  EXPECT_FALSE(fx.arbiter->Held(Context(), id));
  // The slot goes right after the turn was released.
  EXPECT_TRUE(eventually([&] { return fx.rt->Status().empty(); })) << "the ended loop left its slot";
  // No loop is left in a slot, yet the session still answers waiting_approval: the waiting state
  // outlives the turn that asked.
  EXPECT_EQ(fx.rt->StatusOf(Context(), id)->Phase, TurnPhase::waiting_approval);
}

TEST(Runtime, AnApprovingResumeRunsTheToolOnceAndRemovesTheCheckpoint) {
  // The first scripted turn is used up by the query, which stops at the approval; the second
  // answers the resume once the tool's result is in.
  RuntimeFixture fx({.script = {deployCall(), FakeTurn::text("done")}});
  const std::string id = fx.newSession();
  auto first = fx.submit(id);
  fx.finish(first);
  const std::string interrupt = fx.pendingID(id);
  ASSERT_FALSE(interrupt.empty());

  // Subscribed after the first run has ended, so that the bus starts with the signals of the
  // resume.
  auto bus = fx.rt->Announce(id);
  auto t = fx.approve(id, interrupt);
  ASSERT_TRUE(t->Wait(std::chrono::seconds(0)));
  fx.finish(t);

  // The builder's file gets one line per deploy, so exactly one line means the tool ran once over
  // both runs.
  EXPECT_THAT(fx.agents->deploys(), ElementsAre(R"(deploy {"target":"prod"})"));
  EXPECT_FALSE(fx.session(id)->HasCheckpoint(Context()).value());
  EXPECT_FALSE(fx.session(id)->PendingApproval().value());
  EXPECT_THAT(fx.transcript(id),
              ElementsAre("user: hello", "assistant: ->deploy", "tool: deployed", "assistant: done"));

  // The resume is a run of its own that points to the run it continues; it does not reopen the
  // parent's row.
  const auto runs = fx.runs(id);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].Kind, contract::TurnKind::resume);
  EXPECT_EQ(runs[1].ParentRunID, first->RunID);
  EXPECT_EQ(runs[1].State, storage::RunState::completed);
  // One build per run: the query's build gets no pin, the resume's gets the fingerprint noted in
  // the parent's row.
  EXPECT_THAT(fx.agents->pins(), ElementsAre("", "tree-1")) << "a resume is pinned to its parent's tree";

  // The decision is announced before the resumed run's own signal.
  const auto resolved = nextOn(bus);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->Kind, K::approval_resolved);
  EXPECT_EQ(resolved->InterruptID, interrupt);
  EXPECT_TRUE(resolved->Approved);
  EXPECT_EQ(nextOn(bus)->TurnKind, contract::TurnKind::resume);

  // The decision stays on record in the session after the checkpoint and the pending approval are
  // gone.
  const auto decisions = fx.session(id)->Decisions();
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(decisions[0].ToolName, "deploy");
  EXPECT_TRUE(decisions[0].Approved);
  const auto ops = fx.lines(id, "operations.jsonl");
  const auto it =
      std::find_if(ops.begin(), ops.end(), [](const auto& op) { return op["kind"] == "approval.resolved"; });
  ASSERT_NE(it, ops.end());
  EXPECT_EQ((*it)["actor"], "user");
  EXPECT_EQ((*it)["tool_name"], "deploy");
  EXPECT_EQ((*it)["approved"], true);
}

TEST(Runtime, ARejectionRunsNothingAndTellsTheModelWhy) {
  RuntimeFixture fx({.script = {deployCall(), FakeTurn::text("understood")}});
  const std::string id = fx.newSession();
  fx.run(id);
  // A rejection goes through a resume as well: the model gets the reason as the result of its tool
  // call and can answer it, so the run ends completed and not failed.
  auto t = fx.approve(id, fx.pendingID(id), false, "not today");
  fx.finish(t);
  EXPECT_TRUE(fx.agents->deploys().empty());
  EXPECT_THAT(fx.transcript(id),
              ElementsAre("user: hello", "assistant: ->deploy",
                          R"(tool: tool "deploy" was rejected: not today)", "assistant: understood"));
  EXPECT_EQ(fx.runs(id).back().State, storage::RunState::completed);
  EXPECT_EQ(fx.session(id)->Decisions().at(0).Reason, "not today");
}

// An approved call whose tool is not ready (its MCP server still starting) is never answered "not
// available": the resume fails before it claims or takes anything, and the same resume runs later.
TEST(Runtime, AResumeWaitsForTheApprovedCallsToolsAndFailsLeavingTheApprovalPending) {
  RuntimeFixture fx({.script = {FakeTurn::calls({testing::fake_call("c1", "mcp__files__read", "{}")}),
                                FakeTurn::text("read it")}});
  const std::string id = fx.newSession();
  fx.run(id);
  const std::string interrupt = fx.pendingID(id);
  ASSERT_FALSE(interrupt.empty());

  // Makes the wait for the tools fail, as if the server were not up yet.
  fx.agents->await_hook = [](const Context&, const std::vector<std::string>&) -> Result<void> {
    return fail(Error("MCP server \"files\": the server is starting"));
  };
  // The refusal comes back from Resume itself, so there is no turn to wait for and no run to
  // close.
  auto refused = fx.rt->Resume(Context(), id, "", {ApprovalDecision{interrupt, true, ""}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), ErrToolsNotReady));
  EXPECT_EQ(refused.error().message(),
            "the tools of the approved calls are not ready: MCP server \"files\": the server is starting");
  // From here on the test checks that the refusal changed nothing: same interrupt ID, checkpoint
  // kept, no second run, no decision recorded.
  EXPECT_EQ(fx.pendingID(id), interrupt);
  EXPECT_TRUE(fx.session(id)->HasCheckpoint(Context()).value());
  EXPECT_EQ(fx.runs(id).size(), 1u) << "a refused resume wrote a run";
  EXPECT_TRUE(fx.session(id)->Decisions().empty());

  // Without a hook the wait succeeds, so the same interrupt ID is now accepted.
  fx.agents->await_hook = nullptr;
  fx.finish(fx.approve(id, interrupt));
  EXPECT_THAT(fx.transcript(id), ElementsAre("user: hello", "assistant: ->mcp__files__read", "tool: read",
                                             "assistant: read it"));
  // The refused attempt and the accepted one each asked for the approved call's tool, hence two
  // equal entries.
  EXPECT_THAT(fx.agents->awaited(),
              ElementsAre(ElementsAre("mcp__files__read"), ElementsAre("mcp__files__read")));
}

TEST(Runtime, ARejectedCallWaitsForNoTool) {
  RuntimeFixture fx({.script = {FakeTurn::calls({testing::fake_call("c1", "mcp__files__read", "{}")}),
                                FakeTurn::text("fine")}});
  const std::string id = fx.newSession();
  fx.run(id);
  // This hook would fail a resume that waited. The builder records a call before it asks the hook,
  // so an empty list proves that no wait was tried.
  fx.agents->await_hook = [](const Context&, const std::vector<std::string>&) -> Result<void> {
    return fail(Error("never up"));
  };
  fx.finish(fx.approve(id, fx.pendingID(id), false, "no"));
  EXPECT_TRUE(fx.agents->awaited().empty());
  EXPECT_EQ(fx.runs(id).back().State, storage::RunState::completed);
}

TEST(Runtime, AHeldTurnIsRunningUntilAborted) {
  RuntimeFixture fx({.script = {FakeTurn{.hang = true}}});
  const std::string id = fx.newSession();
  auto t = fx.submit(id);
  // Wait succeeds although the model's reply hangs: it reports that the run has started, not that
  // it has ended.
  ASSERT_TRUE(t->Wait(std::chrono::seconds(0)));
  const auto status = fx.rt->Status();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].Phase, TurnPhase::running);
  EXPECT_FALSE(status[0].StartedAt.is_zero());
  const auto of = fx.rt->StatusOf(Context(), id);
  EXPECT_EQ(of->Phase, TurnPhase::running);
  EXPECT_EQ(of->RunID, t->RunID);
  EXPECT_EQ(fx.rt->LiveRun(id, t->RunID), t);
  // An empty run ID matches no run, even while one is live.
  EXPECT_EQ(fx.rt->LiveRun(id, ""), nullptr);
  EXPECT_EQ(fx.rt->ScanRuns(Context(), id)->ActiveRunID, t->RunID);

  fx.rt->Abort(Context(), id);
  // Abort returned after the loop and its end handling: everything is closed.
  EXPECT_EQ(fx.rows(id).back(), "aborted aborted: context canceled");
  // Subscribing to an ended turn gives a stream that is already closed, so a late reader doesn't
  // block.
  EXPECT_TRUE(t->Subscribe()->Events().closed());
  EXPECT_TRUE(fx.rt->Status().empty());
  EXPECT_FALSE(fx.arbiter->Held(Context(), id));
  // The same call that succeeded while the turn was running now reports how it ended.
  auto waited = t->Wait(std::chrono::seconds(0));
  ASSERT_FALSE(waited);
  EXPECT_TRUE(is(waited.error(), ErrCanceled));
}

TEST(Runtime, AbortWithoutATurnDropsThePendingApprovalAndKeepsTheCheckpoint) {
  RuntimeFixture fx({.script = {deployCall()}});
  const std::string id = fx.newSession();
  fx.run(id);
  ASSERT_FALSE(fx.pendingID(id).empty());
  // No loop is running here, so the abort acts on the stored state alone.
  fx.rt->Abort(Context(), id);
  EXPECT_EQ(fx.pendingID(id), "");
  EXPECT_TRUE(fx.session(id)->HasCheckpoint(Context()).value());
}

TEST(Runtime, NewFillsTheDefaults) {
  testing::SessionFixture sessions;
  // Only the session manager is set; the owner and the other settings are left to New.
  auto rt = New(Config{.SessionManager = sessions.manager});
  // Without a builder every turn fails as agent unavailable, and says why.
  auto t = rt->Submit(Context(), sessions.session->ID(), "", "hi", {});
  ASSERT_TRUE(t) << t.error().message();
  auto waited = (*t)->Wait(std::chrono::seconds(0));
  ASSERT_FALSE(waited);
  EXPECT_TRUE(is(waited.error(), ErrAgentUnavailable));
  EXPECT_EQ(waited.error().message(), "tessarunert: no AgentBuilder configured");
  // A failure closes the turn's signals first, then its row.
  ASSERT_TRUE(eventually([&] { return sessions.lines("runs.jsonl").back()["state"] == "failed"; }));
  // The default owner is some text, a colon and a number, the same shape as the fixture's
  // "host:1".
  EXPECT_THAT(sessions.lines("runs.jsonl").back()["owner"].get<std::string>(),
              ::testing::MatchesRegex(".+:[0-9]+"));
  rt->Shutdown(Context());
}

}  // namespace
}  // namespace tessarune::run
