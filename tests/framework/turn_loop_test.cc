// The turn loop as the run runtime drives it: items pushed before start, query and resume turns,
// preemption after tool calls, stops, exit states, and its checkpoints over a real session store.
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/ids.h"
#include "framework/turn_loop.h"
#include "interrupt_fixture.h"
#include "storage/filestore/checkpoint.h"
#include "support/temp_dir.h"

namespace tessarune::framework {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What the run runtime pushes: a query, or the decisions of a resume.
struct Item {
  // A resume item leaves this empty, which is how the input callback tells the two kinds apart.
  std::string query;
  // Decisions by interrupt id, true for approved.
  std::map<std::string, bool> approvals;
};

ItemCodec<Item> codec() {
  // The form in which items wait in a checkpoint. Both keys are written even when there are no
  // approvals, as in {"query":"hi","approvals":{}}, and decoding refuses a value that is no object
  // or has no query.
  return {.encode = [](const Item& i) -> Result<json::Ordered> {
            json::Ordered approvals = json::Ordered::object();
            for (const auto& [id, yes] : i.approvals) approvals[id] = yes;
            return json::Ordered{{"query", i.query}, {"approvals", approvals}};
          },
          .decode = [](const json::Ordered& j) -> Result<Item> {
            if (!j.is_object() || !j.contains("query")) return failf("not an item");
            Item i{.query = j["query"].get<std::string>()};
            for (const auto& [id, yes] : j["approvals"].items()) i.approvals[id] = yes.get<bool>();
            return i;
          }};
}

using Loop = TurnLoop<Item>;

// The runtime's callbacks in miniature, recording what each turn saw.
struct Harness {
  std::shared_ptr<const Agent> agent;
  // Left null, the loop is made without a checkpoint id as well, and nothing is saved or resumed.
  std::shared_ptr<CheckpointStore> store;
  std::string id = "session";
  std::function<Result<void>(std::vector<AgentEvent>&)> after_events;  // the callback's answer

  // Guards log and turns, which the callbacks fill on the loop's worker while the test polls them.
  // The readers below return copies for the same reason.
  std::mutex mu;
  std::vector<std::string> log;
  std::vector<std::vector<AgentEvent>> turns;
  bool preempted_seen = false;

  void note(std::string line) {
    std::lock_guard lock(mu);
    log.push_back(std::move(line));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu);
    return log;
  }
  std::vector<std::vector<AgentEvent>> recorded_turns() {
    std::lock_guard lock(mu);
    return turns;
  }

  // The callbacks keep a plain pointer to the harness, so it must outlive the loop. The tests
  // declare it first, which destroys it last.
  std::shared_ptr<Loop> make() {
    Loop::Callbacks cb;
    // Takes the first item with a query as the whole turn and leaves the others queued in their
    // order. From [approval, "a", "b"] it consumes "a" and hands back [approval, "b"].
    cb.gen_input = [this](const Context&, Loop& loop, std::vector<Item> queued) -> Result<Loop::GenInput> {
      Loop::GenInput in;
      for (auto& item : queued) {
        if (in.consumed.empty() && !item.query.empty()) {
          in.messages = {user_message(item.query)};
          in.consumed.push_back(std::move(item));
        } else {
          in.remaining.push_back(std::move(item));
        }
      }
      if (in.consumed.empty()) {
        note("input: no query");
        // The stop is called from inside the callback, and it outweighs the input returned after
        // it: no agent is prepared for the messages set on the next line.
        loop.stop("no query items");
        in.messages = {user_message("done")};
        return in;
      }
      note("input: " + in.consumed[0].query);
      return in;
    };
    // Runs instead of gen_input when a checkpoint is waiting. The interrupted items are consumed
    // again, the unhandled ones stay queued for later turns, and the fresh ones supply the
    // decisions, keyed by interrupt id. If two fresh items name the same id, the later one wins.
    cb.gen_resume = [this](const Context&, Loop&, std::vector<Item> interrupted, std::vector<Item> unhandled,
                           std::vector<Item> fresh) -> Result<Loop::GenResume> {
      Loop::GenResume r{.consumed = std::move(interrupted), .remaining = std::move(unhandled)};
      for (const Item& item : fresh) {
        for (const auto& [iid, yes] : item.approvals) r.targets[iid] = TypedValue::of(Decision{yes, ""});
      }
      note("resume: " + std::to_string(r.targets.size()) + " decisions, " + std::to_string(fresh.size()) +
           " fresh");
      if (r.targets.empty()) return failf("no pending interrupt");
      return r;
    };
    cb.prepare_agent = [this](const Context&, Loop&,
                              const std::vector<Item>& consumed) -> Result<std::shared_ptr<const Agent>> {
      note("agent for " + (consumed.empty() ? std::string("nothing") : consumed[0].query));
      return agent;
    };
    cb.on_agent_events = [this](const Context&, Loop::TurnContext& tc,
                                AgentEventIterator& events) -> Result<void> {
      std::vector<AgentEvent> seen = drain(events);
      // The hook gets the whole turn, since the events were read to their end first. It is called
      // before the lock is taken, as a hook that used note() or lines() would otherwise deadlock.
      Result<void> answer = after_events ? after_events(seen) : ok();
      // The line and the turn land together, so a test that saw the line also sees the turn.
      std::lock_guard lock(mu);
      log.push_back(tc.resume ? "events of a resume" : "events of a query");
      turns.push_back(std::move(seen));
      return answer;
    };
    return Loop::make({.cb = cb, .store = store, .checkpoint_id = store ? id : "", .codec = codec()});
  }
};

std::shared_ptr<FakeTool> plain_tool(std::string name) {
  return FakeTool::invokable(name, [name](const Context&, const std::string&) { return name + " ran"; });
}

// Only the tool named "write" waits for approval; the tools with other names in these tests run
// straight away.
std::shared_ptr<ChatModelAgent> agent_with(std::shared_ptr<FakeChatModel> model,
                                           std::vector<std::shared_ptr<const Tool>> tools = {}) {
  return must_agent({.name = "main",
                     .model = std::move(model),
                     .tools = std::move(tools),
                     .middlewares = {std::make_shared<ApprovalGate>(std::set<std::string>{"write"})}});
}

// Checks up to 500 times, 2 ms apart, so for about a second, and once more after the last sleep.
// It returns as soon as the condition holds, so a passing test doesn't wait the full time.
bool wait_until(const std::function<bool()>& f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return f();
}

TEST(TurnLoop, AnItemPushedBeforeStartRunsAndTheLoopThenIdlesUntilStopped) {
  auto model = std::make_shared<FakeChatModel>(
      std::vector<FakeTurn>{FakeTurn::text("hello"), FakeTurn::text("again")});
  Harness h{.agent = agent_with(model)};
  auto loop = h.make();
  ASSERT_TRUE(loop->push({.query = "hi"}));
  loop->start(Context());
  // A query turn logs three lines, for input, agent and events, so 3 lines mean one turn has been
  // read to its end and 6 mean two.
  ASSERT_TRUE(wait_until([&] { return h.lines().size() == 3; }));
  EXPECT_THAT(h.lines(), ElementsAre("input: hi", "agent for hi", "events of a query"));
  EXPECT_FALSE(loop->done().wait_for(50ms));  // idle, not ended

  ASSERT_TRUE(loop->push({.query = "more"}));  // wakes the idle loop
  ASSERT_TRUE(wait_until([&] { return h.lines().size() == 6; }));
  ASSERT_EQ(model->calls().size(), 2u);
  EXPECT_EQ(model->calls()[1].input.back()->content, "more");

  loop->stop("session closed");
  ASSERT_TRUE(loop->done().wait_for(1s));
  ExitState exit = loop->exit_state();
  ASSERT_TRUE(exit.reason);
  // The reason can be matched as ErrLoopStopped, while its message carries the text given to stop.
  EXPECT_TRUE(is(*exit.reason, ErrLoopStopped));
  EXPECT_EQ(exit.reason->message(), "turn loop stopped: session closed");
  EXPECT_FALSE(loop->push({.query = "late"}));
}

TEST(TurnLoop, AStopThatRacesTheLoopGoingIdleStillEndsIt) {
  // The stop lands anywhere between the end of the events callback and the worker's exit.
  for (int i = 0; i < 50; ++i) {
    auto model = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{FakeTurn::text("x")});
    Harness h{.agent = agent_with(model)};
    Signal read;
    // The signal is closed inside the callback, so the stop is released while the worker still has
    // to leave the callback and look for more items.
    h.after_events = [&](std::vector<AgentEvent>&) -> Result<void> {
      read.close();
      return ok();
    };
    auto loop = h.make();
    loop->push({.query = "q"});
    loop->start(Context());
    ASSERT_TRUE(read.wait_for(2s));
    loop->stop("closing");
    ASSERT_TRUE(loop->done().wait_for(1s)) << "round " << i;
    EXPECT_EQ(loop->exit_state().reason->message(), "turn loop stopped: closing");
  }
}

TEST(TurnLoop, APreemptingPushStopsTheAgentAfterItsToolCallsAndStartsTheNextTurn) {
  // The two signals fix the order: the tool is running before the push is made, and it can't
  // return until the push is in. Without them the first run could reach its next model call before
  // it was preempted.
  Signal entered, release;
  auto slow = FakeTool::invokable("slow", [&](const Context&, const std::string&) -> Result<std::string> {
    entered.close();
    release.wait();
    return std::string("slow ran");
  });
  // The second reply is meant for the second query, because the first run must end without asking
  // the model again after its tool call.
  auto model = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{
      FakeTurn::calls({fake_call("c1", "slow", "{}")}),
      FakeTurn::text("answer to the second"),
  });
  Harness h{.agent = agent_with(model, {slow})};
  auto loop = h.make();
  loop->push({.query = "first"});
  loop->start(Context());
  ASSERT_TRUE(entered.wait_for(2s));
  ASSERT_TRUE(loop->push({.query = "second"}, {.preempt = Preempt::after_tool_calls}));
  release.close();
  ASSERT_TRUE(wait_until([&] { return h.lines().size() == 6; }));

  EXPECT_THAT(h.lines(), ElementsAre("input: first", "agent for first", "events of a query", "input: second",
                                     "agent for second", "events of a query"));
  const auto turns = h.recorded_turns();
  const auto& first = turns[0];
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(first.back().error);  // the preempted run ends as stopped, after its tool's result
  EXPECT_TRUE(is(*first.back().error, ErrPreempted));
  // A preemption also counts as a cancellation, so a caller that checks only for ErrCanceled
  // catches it too.
  EXPECT_TRUE(is(*first.back().error, ErrCanceled));
  EXPECT_EQ(first[first.size() - 2].output->role, "tool");
  // No model call between the tool round and the preemption.
  ASSERT_EQ(model->calls().size(), 2u);
  EXPECT_EQ(model->calls()[1].input.back()->content, "second");
  loop->stop_now();
  EXPECT_TRUE(loop->done().wait_for(1s));
}

TEST(TurnLoop, APreemptingPushWithNoAgentRunningChangesNothing) {
  auto model = std::make_shared<FakeChatModel>(
      std::vector<FakeTurn>{FakeTurn::calls({fake_call("c1", "t", "{}")}), FakeTurn::text("done")});
  Harness h{.agent = agent_with(model, {plain_tool("t")})};
  auto loop = h.make();
  // This item starts the turn itself. If its preemption were kept for later, the run would stop
  // after the tool round and the second model call counted below would be missing.
  loop->push({.query = "go"}, {.preempt = Preempt::after_tool_calls});
  loop->start(Context());
  ASSERT_TRUE(wait_until([&] { return h.lines().size() == 3; }));
  EXPECT_EQ(model->calls().size(), 2u);  // the run went on after its tool call
  EXPECT_FALSE(h.recorded_turns()[0].back().error);
  loop->stop_now();
}

TEST(TurnLoop, AStopInsideTheInputCallbackRunsNoAgent) {
  // The model has no reply scripted, as the turn must end before an agent is asked for. The log
  // below accordingly has neither an agent line nor an events line.
  Harness h{.agent = agent_with(std::make_shared<FakeChatModel>())};
  auto loop = h.make();
  loop->push({.approvals = {{"int_x", true}}});  // a resume item on a loop with nothing to resume
  loop->start(Context());
  ASSERT_TRUE(loop->done().wait_for(1s));
  EXPECT_THAT(h.lines(), ElementsAre("input: no query"));
  ASSERT_TRUE(loop->exit_state().reason);
  EXPECT_EQ(loop->exit_state().reason->message(), "turn loop stopped: no query items");
}

TEST(TurnLoop, StopNowCancelsTheRunningAgentAtOnce) {
  // The reply gives one chunk and then doesn't finish by itself, so it takes the cancellation to
  // end the turn.
  FakeTurn hanging = FakeTurn::chunked({"thinking"});
  hanging.hang = true;
  auto model = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{hanging});
  Harness h{.agent = agent_with(model)};
  auto loop = h.make();
  loop->push({.query = "go"});
  loop->start(Context());
  // Without this wait the stop could come before the agent had started, and the test would say
  // nothing about cancelling a running one.
  ASSERT_TRUE(wait_until([&] { return model->calls().size() == 1; }));
  const auto stopped_at = std::chrono::steady_clock::now();
  loop->stop_now();
  ASSERT_TRUE(loop->done().wait_for(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 1s);
  EXPECT_FALSE(loop->exit_state().reason);  // stopped without a cause
  // The loop is done by now, so the turn has been recorded: a cancelled run still goes through the
  // events callback. Its last event carries an error that matches both the cancellation and the
  // stop behind it.
  const auto turns = h.recorded_turns();
  ASSERT_EQ(turns.size(), 1u);
  ASSERT_TRUE(turns[0].back().error);
  EXPECT_TRUE(is(*turns[0].back().error, ErrCanceled));
  EXPECT_TRUE(is(*turns[0].back().error, ErrLoopStopped));
}

TEST(TurnLoop, ExitStates) {
  {  // the callback's error ends the loop
    auto model = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{FakeTurn::text("x")});
    Harness h{.agent = agent_with(model)};
    h.after_events = [](std::vector<AgentEvent>&) -> Result<void> { return failf("publisher gone"); };
    auto loop = h.make();
    loop->push({.query = "a"});
    // Pushed before start, so it is surely in the queue when the first turn's callback fails.
    loop->push({.query = "b"});
    loop->start(Context());
    ASSERT_TRUE(loop->done().wait_for(1s));
    EXPECT_EQ(loop->exit_state().reason->message(), "publisher gone");
    EXPECT_EQ(model->calls().size(), 1u);  // the second item never ran
  }
  {  // the loop's context ends while it idles
    Harness h{.agent =
                  agent_with(std::make_shared<FakeChatModel>(std::vector<FakeTurn>{FakeTurn::text("x")}))};
    auto loop = h.make();
    auto [ctx, cancel] = with_cancel(Context());
    loop->push({.query = "a"});
    loop->start(ctx);
    // The third line is logged only after the turn's events were read to their end, so the
    // cancellation finds no agent at work.
    ASSERT_TRUE(wait_until([&] { return h.lines().size() == 3; }));
    cancel(Error("server stopping"));
    ASSERT_TRUE(loop->done().wait_for(1s));
    EXPECT_TRUE(is(*loop->exit_state().reason, ErrCanceled));
  }
  {  // stopped before start: done at the stop, and start runs nothing
    Harness h{.agent = agent_with(std::make_shared<FakeChatModel>())};
    auto loop = h.make();
    loop->push({.query = "a"});
    loop->stop_now();
    // No worker has been started that could close done later, so the stop has to do it before it
    // returns.
    EXPECT_TRUE(loop->done().is_closed());
    loop->start(Context());
    // Gives a worker that was started after all the time to log something before the check.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(h.lines().empty());
    EXPECT_FALSE(loop->exit_state().reason);
  }
  {  // a callback that throws ends the loop with the exception's text
    Loop::Callbacks cb;
    cb.gen_input = [](const Context&, Loop&, std::vector<Item>) -> Result<Loop::GenInput> {
      throw std::runtime_error("boom");
    };
    auto loop = Loop::make({.cb = cb});
    loop->push({.query = "a"});
    loop->start(Context());
    ASSERT_TRUE(loop->done().wait_for(1s));
    EXPECT_EQ(loop->exit_state().reason->message(), "turn loop: unexpected exception: boom");
  }
  {  // a full queue refuses
    Harness h{.agent = agent_with(std::make_shared<FakeChatModel>())};
    Loop::Callbacks none;
    // The loop is never started, so nothing takes items out: two fill the queue and the third is
    // refused. The callbacks can stay unset for the same reason.
    auto loop = Loop::make({.cb = none, .capacity = 2});
    EXPECT_TRUE(loop->push({.query = "a"}));
    EXPECT_TRUE(loop->push({.query = "b"}));
    EXPECT_FALSE(loop->push({.query = "c"}));
  }
}

class LoopCheckpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    register_approval_types();
    // The session's folder: the store writes its checkpoints in it, and never makes it.
    ASSERT_TRUE(fs::make_dirs(dir_ / key_));
  }
  // Each call makes a new store object over the same folder, so two of them share only what is on
  // disk. A test can thus resume as a fresh process would.
  std::shared_ptr<CheckpointStore> open_store() {
    return std::make_shared<filestore::fileCheckpointStore>(dir_.path(), key_, "", logging::Logger());
  }
  testing::TempDir dir_;
  // Serves both as the name of the session's folder and as the checkpoint id.
  const std::string key_ = new_uuid();
};

TEST_F(LoopCheckpoints, AnInterruptedTurnIsResumedByTheNextLoopOverTheSameStore) {
  std::atomic<int> writes = 0;
  auto write = FakeTool::invokable("write", [&](const Context&, const std::string&) -> Result<std::string> {
    ++writes;
    return std::string("written");
  });
  auto first_model = std::make_shared<FakeChatModel>(
      std::vector<FakeTurn>{FakeTurn::calls({fake_call("c1", "write", "{}")})});
  Harness h{.agent = agent_with(first_model, {write}), .store = open_store(), .id = key_};
  std::string asked;
  bool stored_when_seen = false;
  h.after_events = [&](std::vector<AgentEvent>& seen) -> Result<void> {
    auto ints = interrupts_of(seen);
    if (!ints.empty()) asked = ints[0].id;
    // Asked inside the callback to hold the order: once the turn's events have been read to their
    // end, the checkpoint is already in the store. Whoever learns of the interrupt from them can
    // resume at once.
    stored_when_seen = h.store->get(Context(), key_).value().has_value();
    return failf("interrupted");  // as the runtime answers a turn that waits for approval
  };
  auto loop = h.make();
  loop->push({.query = "write it"});
  // Gets no turn in this loop, which ends with the first one. It has to come back from the
  // checkpoint as an unhandled item.
  loop->push({.query = "queued meanwhile"});
  loop->start(Context());
  ASSERT_TRUE(loop->done().wait_for(2s));
  EXPECT_EQ(loop->exit_state().reason->message(), "interrupted");
  EXPECT_TRUE(stored_when_seen);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(writes, 0);

  // The next turn: a new loop over a new store object, with the decision pushed before start.
  auto model = std::make_shared<FakeChatModel>(
      std::vector<FakeTurn>{FakeTurn::text("done writing"), FakeTurn::text("and the rest")});
  Harness next{.agent = agent_with(model, {write}), .store = open_store(), .id = key_};
  auto resumed = next.make();
  // Only the decision is pushed. The queries "write it" and "queued meanwhile" in the log below
  // can have come only from the checkpoint.
  resumed->push({.approvals = {{asked, true}}});
  resumed->start(Context());
  ASSERT_TRUE(wait_until([&] { return next.lines().size() == 6; }));
  EXPECT_THAT(next.lines(),
              ElementsAre("resume: 1 decisions, 1 fresh", "agent for write it", "events of a resume",
                          "input: queued meanwhile", "agent for queued meanwhile", "events of a query"));
  // One write over both loops: none before the approval, and no repeat after it.
  EXPECT_EQ(writes, 1);
  EXPECT_FALSE(next.store->get(Context(), key_).value().has_value());  // deleted after the clean resume
  resumed->stop("");
  ASSERT_TRUE(resumed->done().wait_for(1s));
  EXPECT_FALSE(resumed->exit_state().reason);
}

TEST_F(LoopCheckpoints, AReInterruptReplacesTheCheckpointAndTheUnansweredCallWaitsOn) {
  // One round with two gated calls, so the turn ends on two interrupts. It is the only scripted
  // reply, and the second loop needs no other, since its turn is interrupted again with one call
  // still unanswered.
  auto model = std::make_shared<FakeChatModel>(
      std::vector<FakeTurn>{FakeTurn::calls({fake_call("c1", "write", "1"), fake_call("c2", "write", "2")})});
  auto store = open_store();
  Harness h{.agent = agent_with(model, {plain_tool("write")}), .store = store, .id = key_};
  std::vector<InterruptContext> asked;
  h.after_events = [&](std::vector<AgentEvent>& seen) -> Result<void> {
    asked = interrupts_of(seen);
    return ok();
  };
  auto loop = h.make();
  loop->push({.query = "two writes"});
  loop->start(Context());
  // No test code calls stop here: the interrupts end the loop by themselves, even though the
  // callback answers ok.
  ASSERT_TRUE(loop->done().wait_for(2s));
  EXPECT_FALSE(loop->exit_state().reason);  // ended on interrupts, the callback gave no error
  ASSERT_EQ(asked.size(), 2u);
  const auto first_payload = store->get(Context(), key_).value();

  Harness again{.agent = h.agent, .store = store, .id = key_};
  std::vector<InterruptContext> still;
  again.after_events = [&](std::vector<AgentEvent>& seen) -> Result<void> {
    still = interrupts_of(seen);
    return ok();
  };
  auto second = again.make();
  second->push({.approvals = {{asked[0].id, true}}});
  second->start(Context());
  ASSERT_TRUE(second->done().wait_for(2s));
  ASSERT_EQ(still.size(), 1u);
  // The call left unanswered keeps its id through the resume, so a decision made from the first
  // list of interrupts still finds it.
  EXPECT_EQ(still[0].id, asked[1].id);
  auto replaced = store->get(Context(), key_).value();
  ASSERT_TRUE(replaced);
  // Different bytes show that the checkpoint was written anew, not left over from the first loop.
  EXPECT_NE(*replaced, *first_payload);
}

// Calls back while a checkpoint is being written: after the loop took its items, before done.
class CallingBackStore : public CheckpointStore {
 public:
  explicit CallingBackStore(std::shared_ptr<CheckpointStore> inner) : inner_(std::move(inner)) {}
  // Runs before the payload goes to the inner store, so whatever it does happens in the middle of
  // the loop's save.
  std::function<void()> on_set;

  Result<std::optional<std::vector<std::byte>>> get(const Context& ctx, const std::string& key) override {
    return inner_->get(ctx, key);
  }
  Result<void> set(const Context& ctx, const std::string& key, std::span<const std::byte> payload) override {
    if (on_set) on_set();
    return inner_->set(ctx, key, payload);
  }
  Result<void> del(const Context& ctx, const std::string& key) override { return inner_->del(ctx, key); }

 private:
  std::shared_ptr<CheckpointStore> inner_;
};

TEST_F(LoopCheckpoints, APushWhileTheCheckpointIsWrittenIsRefusedRatherThanLost) {
  auto model = std::make_shared<FakeChatModel>(
      std::vector<FakeTurn>{FakeTurn::calls({fake_call("c1", "write", "{}")})});
  auto store = std::make_shared<CallingBackStore>(open_store());
  Harness h{.agent = agent_with(model, {plain_tool("write")}), .store = store, .id = key_};
  auto loop = h.make();
  // Stays empty if the hook did not run, which keeps that case apart from a push that was refused.
  std::optional<bool> accepted;
  // The push comes from within the loop's own save. It has to answer without waiting for that save
  // to end, or the loop would hang and done would stay open.
  store->on_set = [&] { accepted = loop->push({.query = "late"}); };
  loop->push({.query = "write it"});
  loop->start(Context());
  ASSERT_TRUE(loop->done().wait_for(30s));
  ASSERT_TRUE(accepted.has_value());
  EXPECT_FALSE(*accepted);
  auto stored = load_checkpoint(Context(), *store, key_);
  ASSERT_TRUE(stored && *stored);
  // The refused item isn't in the checkpoint either, so the false from push is what tells the
  // caller that the item will not be run.
  EXPECT_TRUE((*stored)->unhandled.empty());
  EXPECT_THAT(h.lines(), ElementsAre("input: write it", "agent for write it", "events of a query"));
}

TEST_F(LoopCheckpoints, ADamagedCheckpointEndsTheLoopWithItsError) {
  auto store = open_store();
  // The first payload breaks off in the middle of its JSON. The second is well formed but carries
  // version 9, which is refused as well, so a checkpoint that parses is not yet one that is
  // accepted.
  const std::string damaged[] = {"{\"format\":\"tessarune-checkpoint\",\"version\":1,\"run\":{\"agent\":",
                                 R"({"format":"tessarune-checkpoint","version":9,"run":{}})", ""};
  for (const std::string& payload : damaged) {
    const auto* p = reinterpret_cast<const std::byte*>(payload.data());
    ASSERT_TRUE(store->set(Context(), key_, std::span<const std::byte>(p, payload.size())));
    Harness h{.agent = agent_with(std::make_shared<FakeChatModel>()), .store = store, .id = key_};
    auto loop = h.make();
    // The checkpoint is read before the first callback, so the damage ends the loop even though an
    // item is waiting. The loop doesn't fall back to a new query turn.
    loop->push({.approvals = {{"int_x", true}}});
    loop->start(Context());
    ASSERT_TRUE(loop->done().wait_for(2s)) << payload;
    ASSERT_TRUE(loop->exit_state().reason) << payload;
    EXPECT_TRUE(is(*loop->exit_state().reason, ErrBadCheckpoint)) << loop->exit_state().reason->message();
    EXPECT_TRUE(h.lines().empty()) << payload;  // no callback ran
  }
}

}  // namespace
}  // namespace tessarune::framework
