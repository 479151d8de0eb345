// Interrupts raised in tool calls: the run stops with its checkpoint stored, and resumes from it in
// a fresh runner (over a real session store) as a restarted process would.
#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/ids.h"
#include "interrupt_fixture.h"
#include "storage/filestore/checkpoint.h"
#include "storage/filestore/filestore.h"
#include "support/temp_dir.h"

namespace tessarune::framework {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A tool that records the arguments of each run.
struct Recorder {
  // Guards args: the tool body and seen() both take it, so a run that calls the tool on another
  // thread cannot push while the test reads.
  std::mutex mu;
  std::vector<std::string> args;
  // The tool keeps a pointer to this recorder, so the recorder must outlive each agent that holds
  // the tool. Tools made from one recorder share args, which shows the order of runs across tools
  // but not which tool ran; tests that care give each call its own argument text.
  std::shared_ptr<FakeTool> tool(std::string name) {
    return FakeTool::invokable(name,
                               [this, name](const Context&, const std::string& a) -> Result<std::string> {
                                 std::lock_guard lock(mu);
                                 args.push_back(a);
                                 return name + " done";
                               });
  }
  // Returns a copy made under the lock, so a matcher works on a list that no longer changes.
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return args;
  }
};

// The gate names only write and delete, so a tool called "read" passes through it unasked. The
// agent name is part of each interrupt's address and is checked on resume, so a rebuilt agent must
// keep "main" to take up a stored run.
std::shared_ptr<ChatModelAgent> gated_agent(std::shared_ptr<FakeChatModel> model,
                                            std::vector<std::shared_ptr<const Tool>> tools) {
  return must_agent(
      {.name = "main",
       .model = std::move(model),
       .tools = std::move(tools),
       .middlewares = {std::make_shared<ApprovalGate>(std::set<std::string>{"write", "delete"})}});
}

// What is left of a run once it is over; it holds no reference to the runner, so a test can use it
// after the runner is gone.
struct Finished {
  RunOutcome outcome;
  std::vector<AgentEvent> events;
};

// Drains the events before it waits, so that the run is not waited for with events or streams
// still unread. The braces evaluate left to right, and the events are already complete by then.
Finished finish(RunHandle& run) {
  auto events = drain(run.events());
  return {run.wait(), std::move(events)};
}

// Gives each test a temporary folder and a key that serves twice: as the name of the session's
// folder and as the checkpoint key. Whatever passes from the first runner to the second through a
// store has to go through this folder.
class Restart : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs again for each test of the process, so registering the same types a second time has to
    // succeed as well.
    register_approval_types();
    // The session's folder: the store writes its checkpoints in it, and never makes it.
    ASSERT_TRUE(fs::make_dirs(dir_ / key_));
  }

  // Each call builds a new store object over the same folder, so a resumed run cannot lean on
  // anything an earlier store held in memory.
  std::shared_ptr<filestore::fileCheckpointStore> open_store() {
    return std::make_shared<filestore::fileCheckpointStore>(dir_.path(), key_, "", logging::Logger());
  }

  testing::TempDir dir_;
  // A fixture object is built anew for each test, so no two tests share a key.
  const std::string key_ = new_uuid();
};

// The inner block plays the first process: its model, store and runner are destroyed at its end,
// and only the files and the copied outcome remain for the second half.
TEST_F(Restart, AnApprovedCallRunsAfterARestartWithItsStoredArguments) {
  const std::string args = R"({"file_path":"/tmp/x","content":"hello"})";
  Recorder first_process;
  // Declared outside the block because the interrupt's id is needed to approve the call after the
  // first runner is gone.
  Finished stopped;
  {
    // The script has a single turn, as the run must stop at the gate before it would ask the model
    // again.
    auto model = std::make_shared<FakeChatModel>(
        std::vector<FakeTurn>{FakeTurn::calls({fake_call("c1", "write", args)})});
    auto store = open_store();
    Runner runner(
        {.agent = gated_agent(model, {first_process.tool("write")}), .store = store, .checkpoint_key = key_});
    RunHandle run = runner.run(Context(), {user_message("write it")});
    // The checkpoint is there by the time the interrupt is seen.
    std::vector<AgentEvent> events;
    // Loops by hand instead of calling drain(), because the store has to be looked at when the
    // interrupt event arrives, before the next event is asked for. A check after the run could not
    // tell which of the two came first.
    while (auto ev = run.events().next()) {
      if (ev->action && !ev->action->interrupts.empty()) {
        EXPECT_TRUE(store->get(Context(), key_).value().has_value());
      }
      if (ev->output && ev->output->stream) drain_stream(*ev->output->stream);
      events.push_back(std::move(*ev));
    }
    stopped = {run.wait(), std::move(events)};
  }
  ASSERT_EQ(stopped.outcome.kind, RunOutcome::Kind::interrupted);
  // The gate interrupts before it calls the wrapped endpoint, so the tool body has not been
  // entered.
  EXPECT_TRUE(first_process.seen().empty());
  ASSERT_EQ(stopped.outcome.interrupts.size(), 1u);
  const InterruptContext& asked = stopped.outcome.interrupts[0];
  // The address goes from the agent to the call and uses the call's id, c1, not the tool's name;
  // two calls of one tool in a reply thus stay apart.
  EXPECT_EQ(asked.address, (Address{{"main", "agent"}, {"c1", "tool"}}));
  // The id follows from the address alone, so a later process that reaches the same call arrives
  // at the same id and can match the approval to it.
  EXPECT_EQ(asked.id, interrupt_id(asked.address));
  ASSERT_TRUE(asked.info.get<ApprovalInfo>());
  EXPECT_EQ(*asked.info.get<ApprovalInfo>(), (ApprovalInfo{"write", args}));
  // The interrupt event is the run's last.
  ASSERT_FALSE(stopped.events.empty());
  ASSERT_TRUE(stopped.events.back().action);
  EXPECT_EQ(stopped.events.back().action->interrupts[0].id, asked.id);

  // A new process: a new store object over the same folder, a new agent, a new runner.
  Recorder second_process;
  // This model is scripted only with the closing answer. The write call itself must come from the
  // checkpoint, since no turn here asks for it.
  auto model = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{FakeTurn::text("written")});
  auto store = open_store();
  auto loaded = load_checkpoint(Context(), *store, key_);
  // Two things can go wrong and are told apart: an error while loading, and a load that works but
  // finds no checkpoint.
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "no checkpoint" : loaded.error().message());
  Runner runner(
      {.agent = gated_agent(model, {second_process.tool("write")}), .store = store, .checkpoint_key = key_});
  // The approval names the interrupt by id and carries a Decision, so the gate finds itself the
  // target with data and passes the stored arguments on to the tool.
  auto resumed = runner.resume(Context(), (*loaded)->run, approve(asked.id));
  ASSERT_TRUE(resumed) << resumed.error().message();
  Finished done = finish(*resumed);

  ASSERT_EQ(done.outcome.kind, RunOutcome::Kind::completed)
      << (done.outcome.error ? done.outcome.error->message() : "");
  // Exactly one run, with the same text the first model sent; the arguments were not given again
  // anywhere in the second half.
  EXPECT_THAT(second_process.seen(), ElementsAre(args));
  // A single model call shows that the resume went straight to the waiting tool call and asked the
  // model only once it had the result.
  ASSERT_EQ(model->calls().size(), 1u);
  EXPECT_THAT(tool_results_in(model->calls()[0]), ElementsAre("write=write done"));
  // The resumed run deleted the checkpoint it came from.
  EXPECT_FALSE(store->get(Context(), key_).value().has_value());
}

// What the user approves is byte for byte what runs: the model's argument text passes the gate, the
// pending approval in the session's state file and a resume after a restart unchanged, also where
// decoding would change it (a whole float, a 30-digit integer, a repeated key, a number beyond a
// double, escapes and blanks).
TEST_F(Restart, TheArgumentsTheUserApprovesAreTheArgumentsThatRun) {
  const std::string texts[] = {
      R"({"offset": 1.0})", R"({"id":123456789012345678901234567890})",          R"({"k":1,"k":2})",
      R"({"x":1e400})",     "{ \"cmd\" : \"caf\\u00e9 <b>\" ,\n \"n\":[ -0 ] }",
  };
  for (const std::string& args : texts) {
    SCOPED_TRACE(args);
    // Each text gets a new session, so the state file read below holds the approval of this round
    // only.
    auto session = filestore::NewFileManager(dir_ / "sessions").value()->Create(Context(), "main").value();
    Recorder ran;
    // Here the model and agent live on across the restart, so the second scripted turn answers the
    // resumed run. What is opened anew is the session, its store and the runner.
    auto model = std::make_shared<FakeChatModel>(
        std::vector<FakeTurn>{FakeTurn::calls({fake_call("c1", "write", args)}), FakeTurn::text("written")});
    auto agent = gated_agent(model, {ran.tool("write")});
    const Runner first({.agent = agent, .store = session->GetCheckPointStore(), .checkpoint_key = key_});
    RunHandle run = first.run(Context(), {user_message("write it")});
    const Finished stopped = finish(run);
    ASSERT_EQ(stopped.outcome.kind, RunOutcome::Kind::interrupted);
    const InterruptContext& asked = stopped.outcome.interrupts.at(0);
    const ApprovalInfo* info = asked.info.get<ApprovalInfo>();
    // Stops here if the info has another type, since the pointer is dereferenced in the next step.
    ASSERT_NE(info, nullptr);
    // Kept for the user to decide on, as the run runtime keeps it.
    ASSERT_TRUE(session->SetPendingApproval(
        {.Interrupts = {
             {.InterruptID = asked.id,
              .Detail = contract::InterruptDetail{
                  .ToolCallID = "c1", .ToolName = info->ToolName, .Arguments = info->ArgumentsInJSON}}}}));

    auto state = fs::read_file(dir_ / ("sessions/" + session->ID() + "/state.json"));
    // The arguments must stand in the file as raw JSON, not as a quoted string: for the first text
    // the search is for "arguments": {"offset": 1.0}, and the closing comma shows that nothing
    // follows the text.
    EXPECT_NE(state.value_or("").find("\"arguments\": " + args + ","), std::string::npos) << *state;

    // A second manager over the same folder looks the session up by its id, so the approval and
    // the checkpoint below are reached as after a restart.
    auto restarted =
        filestore::NewFileManager(dir_ / "sessions").value()->Get(Context(), session->ID()).value();
    const std::string shown = restarted->PendingApproval().value()->Interrupts.at(0).Detail->Arguments;
    EXPECT_EQ(shown, args);
    auto loaded = load_checkpoint(Context(), *restarted->GetCheckPointStore(), key_);
    ASSERT_TRUE(loaded && *loaded);
    const Runner second({.agent = agent, .store = restarted->GetCheckPointStore(), .checkpoint_key = key_});
    auto resumed = second.resume(Context(), (*loaded)->run, approve(asked.id));
    ASSERT_TRUE(resumed) << resumed.error().message();
    EXPECT_EQ(finish(*resumed).outcome.kind, RunOutcome::Kind::completed);
    // Compared with what was shown, not with args, which ties the approved text directly to the
    // text that ran. One element also means the tool ran once.
    EXPECT_THAT(ran.seen(), ElementsAre(shown));
  }
}

// One recorder serves both the stopped and the resumed agent, so the empty list at the end covers
// the runs on both sides of the restart.
TEST_F(Restart, ARejectionResumesWithTheRefusalAndTheToolNeverRuns) {
  Recorder tool;
  auto store = open_store();
  auto first = std::make_shared<FakeChatModel>(
      std::vector<FakeTurn>{FakeTurn::calls({fake_call("c1", "delete", "{}")})});
  Runner before({.agent = gated_agent(first, {tool.tool("delete")}), .store = store, .checkpoint_key = key_});
  RunHandle run = before.run(Context(), {user_message("delete it")});
  Finished stopped = finish(run);
  ASSERT_EQ(stopped.outcome.kind, RunOutcome::Kind::interrupted);

  auto model = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{FakeTurn::text("as you wish")});
  auto reopened = open_store();
  auto loaded = load_checkpoint(Context(), *reopened, key_);
  ASSERT_TRUE(loaded && *loaded);
  Runner after(
      {.agent = gated_agent(model, {tool.tool("delete")}), .store = reopened, .checkpoint_key = key_});
  // The decision is a "no" with a reason; the gate answers with a refusal text and never calls the
  // wrapped endpoint.
  auto resumed =
      after.resume(Context(), (*loaded)->run, approve(stopped.outcome.interrupts[0].id, false, "not now"));
  ASSERT_TRUE(resumed);
  Finished done = finish(*resumed);

  // A refusal is an ordinary tool result, not an error, so the run goes on to the model and
  // completes.
  ASSERT_EQ(done.outcome.kind, RunOutcome::Kind::completed);
  EXPECT_TRUE(tool.seen().empty());
  EXPECT_THAT(tool_results_in(model->calls().at(0)),
              ElementsAre(R"(delete=tool "delete" was rejected: not now)"));
  // Only the re-run call's result is emitted on resume, then the model's answer.
  std::vector<std::string> roles;
  // An event without output, such as an error or an action, becomes "other" and so breaks the
  // match below instead of being passed over.
  for (const auto& e : done.events) roles.push_back(e.output ? e.output->role : "other");
  EXPECT_THAT(roles, ElementsAre("tool", "assistant"));
}

// Calls c1 and c3 are gated and c2 is not. The run is taken through three stops, each from the
// state stored last, with one approval at a time.
TEST(Interrupts, TwoInOneReplyResumeOneAtATimeAndTheCompletedCallNeverRunsAgain) {
  register_approval_types();
  Recorder tools;
  // The arguments "1", "2" and "3" double as labels: they tell in the recorder which call ran and
  // when.
  auto model = std::make_shared<FakeChatModel>(
      std::vector<FakeTurn>{FakeTurn::calls({fake_call("c1", "write", "1"), fake_call("c2", "read", "2"),
                                             fake_call("c3", "delete", "3")}),
                            FakeTurn::text("all done")});
  auto agent = gated_agent(model, {tools.tool("write"), tools.tool("read"), tools.tool("delete")});
  auto store = std::make_shared<MemoryCheckpointStore>();
  Runner runner({.agent = agent, .store = store, .checkpoint_key = "k"});

  RunHandle run = runner.run(Context(), {user_message("go")});
  Finished first = finish(run);
  ASSERT_EQ(first.outcome.kind, RunOutcome::Kind::interrupted);
  ASSERT_EQ(first.outcome.interrupts.size(), 2u);
  // The interrupts are read in the order of the calls in the reply, c1 before c3. The checks on
  // "1" and "3" below depend on this.
  const std::string write_id = first.outcome.interrupts[0].id, delete_id = first.outcome.interrupts[1].id;
  EXPECT_NE(write_id, delete_id);
  // The ungated call ran to its end although both its neighbours interrupted.
  EXPECT_THAT(tools.seen(), ElementsAre("2"));
  // The completed call's result comes before the interrupt event.
  ASSERT_EQ(first.events.size(), 3u);
  EXPECT_EQ(first.events[1].output->message->content, "read done");

  auto loaded = load_checkpoint(Context(), *store, "k");
  ASSERT_TRUE(loaded && *loaded);
  // Only the write is named. The delete call reaches the gate again without being a target, so it
  // interrupts anew with its stored arguments.
  auto again = runner.resume(Context(), (*loaded)->run, approve(write_id));
  ASSERT_TRUE(again);
  Finished second = finish(*again);
  ASSERT_EQ(second.outcome.kind, RunOutcome::Kind::interrupted);
  ASSERT_EQ(second.outcome.interrupts.size(), 1u);
  EXPECT_EQ(second.outcome.interrupts[0].id, delete_id);  // the same id on the re-raise
  // "2" is not there a second time: the finished read is taken from the state and not run again.
  EXPECT_THAT(tools.seen(), ElementsAre("2", "1"));
  EXPECT_EQ(model->calls().size(), 1u);  // no model call while a call still waits

  loaded = load_checkpoint(Context(), *store, "k");  // replaced by the second stop
  ASSERT_TRUE(loaded && *loaded);
  // Needs the newly loaded state, in which the write is already done; the state of the first stop
  // still has it waiting.
  auto last = runner.resume(Context(), (*loaded)->run, approve(delete_id));
  ASSERT_TRUE(last);
  Finished third = finish(*last);
  ASSERT_EQ(third.outcome.kind, RunOutcome::Kind::completed);
  EXPECT_THAT(tools.seen(), ElementsAre("2", "1", "3"));
  ASSERT_EQ(model->calls().size(), 2u);
  // The model gets the results in the order of its calls, not in the order they ran: read ran
  // first but stands second.
  EXPECT_THAT(tool_results_in(model->calls()[1]),
              ElementsAre("write=write done", "read=read done", "delete=delete done"));
  EXPECT_FALSE(store->has("k"));
}

// The resume names the right interrupt but carries a string where a Decision belongs. The gate is
// then the target without data, which it reports as an error; it neither runs the tool nor
// interrupts again.
TEST(Interrupts, AResumedTargetWithoutItsDecisionFailsTheRun) {
  register_approval_types();
  Recorder tools;
  auto model = std::make_shared<FakeChatModel>(
      std::vector<FakeTurn>{FakeTurn::calls({fake_call("c1", "write", "{}")})});
  Runner runner({.agent = gated_agent(model, {tools.tool("write")})});
  RunHandle run = runner.run(Context(), {user_message("go")});
  Finished stopped = finish(run);
  ASSERT_EQ(stopped.outcome.kind, RunOutcome::Kind::interrupted);
  // Without a store the state comes with the outcome.
  auto resumed = runner.resume(Context(), stopped.outcome.run_state,
                               {{stopped.outcome.interrupts[0].id, TypedValue::of("not a decision")}});
  ASSERT_TRUE(resumed);
  Finished done = finish(*resumed);
  ASSERT_EQ(done.outcome.kind, RunOutcome::Kind::failed);
  EXPECT_THAT(done.outcome.error->message(), HasSubstr("approval decision is missing"));
  EXPECT_TRUE(tools.seen().empty());
}

// The failing write is set up before the run starts, so the first attempt to store the stopped run
// already hits it.
TEST(Interrupts, AFailedCheckpointWriteFailsTheRunWithoutAnInterruptEvent) {
  register_approval_types();
  Recorder tools;
  auto model = std::make_shared<FakeChatModel>(
      std::vector<FakeTurn>{FakeTurn::calls({fake_call("c1", "write", "{}")})});
  auto store = std::make_shared<MemoryCheckpointStore>();
  store->fail_sets(Error("disk full"));
  Runner runner({.agent = gated_agent(model, {tools.tool("write")}), .store = store, .checkpoint_key = "k"});
  RunHandle run = runner.run(Context(), {user_message("go")});
  Finished done = finish(run);
  ASSERT_EQ(done.outcome.kind, RunOutcome::Kind::failed);
  // The store's own error text is kept and gets a prefix that says which step failed.
  EXPECT_EQ(done.outcome.error->message(), "store checkpoint: disk full");
  for (const auto& e : done.events)
    EXPECT_FALSE(e.action) << "an interrupt was announced without its checkpoint";
  ASSERT_TRUE(done.events.back().error);
}

// The state waits for a call of a tool that the resuming agent does not have. The call is not
// dropped: the handler answers for it, and the model gets a result for c1.
TEST(Interrupts, AStoredCallWhoseToolIsGoneGoesToTheUnknownToolHandler) {
  register_approval_types();
  Recorder tools;
  auto model = std::make_shared<FakeChatModel>(
      std::vector<FakeTurn>{FakeTurn::calls({fake_call("c1", "write", "{}")})});
  Runner before({.agent = gated_agent(model, {tools.tool("write")})});
  RunHandle run = before.run(Context(), {user_message("go")});
  Finished stopped = finish(run);
  ASSERT_EQ(stopped.outcome.kind, RunOutcome::Kind::interrupted);

  // The same agent, rebuilt without the tool.
  auto later = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{FakeTurn::text("fine")});
  // The name stays "main", or the state would be refused as another agent's. The gate is left out
  // too, so no approval stands before the handler.
  Runner after({.agent = must_agent({.name = "main",
                                     .model = later,
                                     .unknown_tools = [](const Context&, const std::string& name,
                                                         const std::string&) -> Result<std::string> {
                                       return "no tool " + name + " here";
                                     }})});
  auto resumed =
      after.resume(Context(), stopped.outcome.run_state, approve(stopped.outcome.interrupts[0].id));
  ASSERT_TRUE(resumed);
  Finished done = finish(*resumed);
  ASSERT_EQ(done.outcome.kind, RunOutcome::Kind::completed);
  EXPECT_THAT(tool_results_in(later->calls().at(0)), ElementsAre("write=no tool write here"));
  EXPECT_TRUE(tools.seen().empty());
}

// The refusal comes from resume() itself as an error, not as the outcome of a run, so there is no
// handle to drain or wait for.
TEST(Interrupts, AStateOfAnotherAgentIsRefusedBeforeAnythingRuns) {
  register_approval_types();
  auto model = std::make_shared<FakeChatModel>(
      std::vector<FakeTurn>{FakeTurn::calls({fake_call("c1", "write", "{}")})});
  Recorder tools;
  Runner runner({.agent = gated_agent(model, {tools.tool("write")})});
  RunHandle run = runner.run(Context(), {user_message("go")});
  Finished stopped = finish(run);
  ASSERT_EQ(stopped.outcome.kind, RunOutcome::Kind::interrupted);
  Runner other({.agent = must_agent({.name = "other", .model = model})});
  auto resumed = other.resume(Context(), stopped.outcome.run_state, {});
  ASSERT_FALSE(resumed);
  EXPECT_THAT(resumed.error().message(), HasSubstr("agent \"main\"'s"));
}

}  // namespace
}  // namespace tessarune::framework
