// The deep agent: its tools, the task tool over sub-agents (context, events, interrupts surfacing at
// the root and resumed there), and the todo list that a checkpoint keeps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/deep_agent.h"
#include "fsx/fsx.h"
#include "interrupt_fixture.h"
#include "support/temp_dir.h"

namespace tessarune::framework {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs deep agents against scripted models and checks what the models were sent, which events came
// out and how the run ended. A root model's task call starts a sub-agent's run; an approval gate
// inside it can stop the whole tree, and the decision is given to the root's runner, which carries
// it down to the waiting call. Team builds that two-level setup, and Seen records each tool call
// with its address and the session value stored under this key. Replies are queued before the run
// that consumes them, so the number and order of scripted turns is part of each test.
const ContextKey<std::string> kSession{"test.session"};

std::shared_ptr<Agent> must_deep(DeepAgentConfig cfg) {
  // Set for every agent built here, since new_deep_agent refuses a configuration that leaves it
  // unset, as the tools test shows by calling that function directly.
  cfg.without_general_sub_agent = true;
  auto agent = new_deep_agent(Context(), std::move(cfg));
  if (!agent) ADD_FAILURE() << agent.error().message();
  // On failure the test is marked failed and a null agent is returned, because a helper that
  // returns a value cannot use ASSERT.
  return agent ? *agent : nullptr;
}

std::string task_args(const std::string& agent, const std::string& what) {
  return json::encode(json::Json{{"subagent_type", agent}, {"description", what}});
}

// Who ran a tool, with what, seeing which session value and at which address.
struct Seen {
  std::mutex mu;
  std::vector<std::string> lines;
  std::shared_ptr<FakeTool> tool(std::string name) {
    return FakeTool::invokable(
        name, [this, name](const Context& ctx, const std::string& args) -> Result<std::string> {
          const std::string* session = ctx.value(kSession);
          std::string where;
          // Joins the ids of the address from the root down, as in /main/t1/writer/w1: agent, task
          // call, sub-agent, tool call.
          for (const auto& s : address_of(ctx)) where += "/" + s.id;
          // Tool calls can run at the same time, so the list is changed and copied only under the
          // lock.
          std::lock_guard lock(mu);
          lines.push_back(name + " " + args + " session=" + (session ? *session : "none") + " at " + where);
          return name + " done";
        });
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// Flattens events to short labels so that a whole sequence can be compared at once. One event can
// give several labels, in the order output, action, error.
std::vector<std::string> who_said_what(const std::vector<AgentEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.output) out.push_back(e.agent_name + ":" + e.output->role);
    if (e.action) out.push_back(e.agent_name + ":action");
    if (e.error) out.push_back(e.agent_name + ":error");
  }
  return out;
}

// The gate and the write tool sit on the writer only, so an interrupt can arise only inside the
// sub-run. The member order matters: root comes after seen and is destroyed first, while the tools
// it reaches still point into seen.
struct Team {
  std::shared_ptr<FakeChatModel> root_model = std::make_shared<FakeChatModel>();
  std::shared_ptr<FakeChatModel> sub_model = std::make_shared<FakeChatModel>();
  Seen seen;
  std::shared_ptr<Agent> root;

  Team() {
    auto writer = must_deep(
        {.agent = {.name = "writer",
                   .description = "writes files",
                   .model = sub_model,
                   .tools = {seen.tool("write")},
                   .middlewares = {std::make_shared<ApprovalGate>(std::set<std::string>{"write"})}}});
    // The writer must exist before the root, which takes it as a sub-agent. tools_internal_events
    // is what lets the writer's events reach the root's stream; a later test leaves it out and
    // sees none.
    root = must_deep({.agent = {.name = "main", .model = root_model, .tools_internal_events = true},
                      .sub_agents = {writer}});
  }
};

TEST(DeepAgent, ASubAgentsInterruptSurfacesAtTheRootAndResumesThere) {
  register_approval_types();
  Team team;
  team.root_model->push(FakeTurn::calls({fake_call("t1", "task", task_args("writer", "write the notes"))}));
  team.sub_model->push(FakeTurn::calls({fake_call("w1", "write", R"({"file_path":"notes.md"})")}));
  auto store = std::make_shared<MemoryCheckpointStore>();
  Runner runner({.agent = team.root, .store = store, .checkpoint_key = "s"});
  const Context ctx = Context().with_value(kSession, std::string("s-1"));

  RunHandle run = runner.run(ctx, {user_message("take notes")});
  auto first = drain(run.events());
  RunOutcome stopped = run.wait();

  ASSERT_EQ(stopped.kind, RunOutcome::Kind::interrupted) << (stopped.error ? stopped.error->message() : "");
  ASSERT_EQ(stopped.interrupts.size(), 1u);
  const InterruptContext& leaf = stopped.interrupts[0];
  // The path to the waiting call: the root, its task call t1, the writer, and the writer's own
  // call w1. The interrupt id is computed from this address, so the id can be worked out again
  // from the path alone.
  const Address where{{"main", "agent"}, {"t1", "tool"}, {"writer", "agent"}, {"w1", "tool"}};
  EXPECT_EQ(leaf.address, where);
  EXPECT_EQ(leaf.id, interrupt_id(where));
  ASSERT_TRUE(leaf.info.get<ApprovalInfo>());
  EXPECT_EQ(leaf.info.get<ApprovalInfo>()->ToolName, "write");
  // The sub-agent's reply is forwarded under its name; only the root's end is announced.
  EXPECT_THAT(who_said_what(first), ElementsAre("main:assistant", "writer:assistant", "main:action"));
  // The gate holds the call before the tool body runs, so nothing may be recorded until the
  // approval.
  EXPECT_TRUE(team.seen.get().empty());
  // The sub-agent was handed the description, and only that.
  ASSERT_EQ(team.sub_model->calls().size(), 1u);
  ASSERT_EQ(team.sub_model->calls()[0].input.size(), 1u);
  EXPECT_EQ(team.sub_model->calls()[0].input[0]->content, "write the notes");

  // These replies serve the resumed half only: the writer's model is asked again once write has
  // run, and the root's model once the task call has its result.
  team.sub_model->push(FakeTurn::text("notes written"));
  team.root_model->push(FakeTurn::text("all done"));
  auto loaded = load_checkpoint(Context(), *store, "s");
  // Checks both that the load worked and that a checkpoint was found; the next line dereferences
  // both layers.
  ASSERT_TRUE(loaded && *loaded);
  // The context is passed again on resume, and the tool two levels down still reads s-1 from it.
  // The state comes from the store, not from the first outcome, so the saved form itself is what
  // must be resumable.
  auto resumed = runner.resume(ctx, (*loaded)->run, approve(leaf.id));
  ASSERT_TRUE(resumed) << resumed.error().message();
  auto second = drain(resumed->events());
  RunOutcome done = resumed->wait();

  ASSERT_EQ(done.kind, RunOutcome::Kind::completed) << (done.error ? done.error->message() : "");
  // Exactly one line: the approved call ran once, with its original arguments and at the same
  // address as before the stop.
  EXPECT_THAT(team.seen.get(),
              ElementsAre(R"(write {"file_path":"notes.md"} session=s-1 at /main/t1/writer/w1)"));
  // Only new events appear. The two assistant replies from before the interrupt are not sent
  // again.
  EXPECT_THAT(who_said_what(second),
              ElementsAre("writer:tool", "writer:assistant", "main:tool", "main:assistant"));
  // One call before the stop and one after: resuming goes on from the saved task call without
  // asking the root's model to repeat it.
  ASSERT_EQ(team.root_model->calls().size(), 2u);
  // The sub-agent's last text becomes the result of the task call, which is all the root's model
  // sees of the writer's work here.
  EXPECT_THAT(tool_results_in(team.root_model->calls()[1]), ElementsAre("task=notes written"));
  // A completed run leaves no checkpoint under its key, so a later load would find nothing to
  // resume.
  EXPECT_FALSE(store->has("s"));
}

TEST(DeepAgent, TwoSubAgentCallsInterruptTogetherAndOneDecisionLeavesTheOtherWaiting) {
  register_approval_types();
  Team team;
  team.root_model->push(FakeTurn::calls({fake_call("t1", "task", task_args("writer", "a")),
                                         fake_call("t2", "task", task_args("writer", "b"))}));
  // The two sub-runs ask in parallel; each gets its own scripted reply, whichever asks first.
  team.sub_model->push(FakeTurn::calls({fake_call("w", "write", "{}")}));
  // Both replies use the call id w on purpose. The ids must differ through the addresses, where
  // one path holds t1 and the other t2.
  team.sub_model->push(FakeTurn::calls({fake_call("w", "write", "{}")}));
  Runner runner({.agent = team.root});
  RunHandle run = runner.run(Context(), {user_message("go")});
  drain(run.events());
  RunOutcome stopped = run.wait();
  ASSERT_EQ(stopped.kind, RunOutcome::Kind::interrupted);
  ASSERT_EQ(stopped.interrupts.size(), 2u);
  // Interrupts come in the order of the root's calls, although the sub-runs race each other.
  EXPECT_EQ(stopped.interrupts[0].address[1].id, "t1");
  EXPECT_EQ(stopped.interrupts[1].address[1].id, "t2");
  EXPECT_NE(stopped.interrupts[0].id, stopped.interrupts[1].id);  // the same call id in two sub-runs

  // One reply is enough: only the approved sub-run goes on to ask its model, while the other stays
  // at its gate.
  team.sub_model->push(FakeTurn::text("a done"));
  auto resumed = runner.resume(Context(), stopped.run_state, approve(stopped.interrupts[1].id));
  ASSERT_TRUE(resumed);
  drain(resumed->events());
  RunOutcome again = resumed->wait();
  ASSERT_EQ(again.kind, RunOutcome::Kind::interrupted);
  ASSERT_EQ(again.interrupts.size(), 1u);
  // The undecided interrupt keeps its id across the resume, so a decision prepared earlier would
  // still match it.
  EXPECT_EQ(again.interrupts[0].id, stopped.interrupts[0].id);
  EXPECT_EQ(team.seen.get().size(), 1u);
  // The root's model is not asked again while one of its two calls has no result.
  EXPECT_EQ(team.root_model->calls().size(), 1u);
}

TEST(DeepAgent, ToolsComeInTheirOrderAndTaskListsTheSubAgents) {
  auto sub_model = std::make_shared<FakeChatModel>();
  auto helper = must_deep({.agent = {.name = "helper", .description = "helps out", .model = sub_model}});
  auto model = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{FakeTurn::text("hi")});
  // Present so that the file tools are added; the model answers with plain text, so none of these
  // methods is reached through a tool call.
  class NoFiles : public FsBackend {
    Result<std::vector<FileInfo>> ls_info(const Context&, const LsInfoRequest&) const override { return {}; }
    Result<ReadResult> read(const Context&, const ReadRequest&) const override { return ReadResult{}; }
    Result<void> write(const Context&, const WriteRequest&) const override { return ok(); }
    Result<void> edit(const Context&, const EditRequest&) const override { return ok(); }
    Result<std::vector<FileInfo>> glob_info(const Context&, const GlobInfoRequest&) const override {
      return {};
    }
    Result<std::vector<GrepMatch>> grep_raw(const Context&, const GrepRequest&) const override { return {}; }
    Result<StreamReader<ExecOutput>> execute_streaming(const Context&, const ExecuteRequest&) const override {
      return failf("no");
    }
  };
  auto agent =
      must_deep({.agent = {.name = "main",
                           .model = model,
                           .tools = {FakeTool::invokable(
                               "mine", [](const Context&, const std::string&) { return std::string(); })}},
                 .sub_agents = {helper},
                 .backend = std::make_shared<NoFiles>()});
  Ran ran = run_to_end(agent, "hello");
  ASSERT_EQ(ran.outcome.kind, RunOutcome::Kind::completed);
  const auto tools = model->calls().at(0).tools;
  // The match is exact in order and number: the caller's own tool first, then the six file tools,
  // then write_todos, and task last. The next check relies on that last place when it reads the
  // description from tools.back().
  EXPECT_THAT(tool_names(tools), ElementsAre("mine", "ls", "read_file", "write_file", "edit_file", "glob",
                                             "grep", "write_todos", "task"));
  EXPECT_THAT(tools.back().desc, HasSubstr("- helper: helps out"));

  // Without sub-agents or a backend only the todo tool is added.
  auto plain_model = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{FakeTurn::text("hi")});
  run_to_end(must_deep({.agent = {.name = "plain", .model = plain_model}}), "hello");
  EXPECT_THAT(tool_names(plain_model->calls().at(0).tools), ElementsAre("write_todos"));

  // Calls new_deep_agent directly because must_deep would set the flag whose absence is being
  // refused.
  auto refused = new_deep_agent(Context(), {.agent = {.name = "x", .model = plain_model}});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("no general-purpose sub-agent"));
}

// Models often send null for an optional argument they leave out: every file tool reads it as absent.
TEST(DeepAgent, NullOptionalArgumentsOfTheFileToolsCountAsAbsent) {
  testing::TempDir dir;
  dir.write("notes.md", "one\ntwo\n");
  dir.write("edit.txt", "one\n");  // the calls run at once: the edit must not touch what the others read
  auto backend = fsx::New(dir.path(), {}, {}, "", nullptr, nullptr);
  ASSERT_TRUE(backend) << backend.error().message();
  const std::string file = dir / "notes.md";
  const std::string edited = dir / "edit.txt";
  const auto args = [](json::Json j) { return json::encode(j); };
  // The four calls go out in one turn and the second turn ends the run, so the second model call
  // carries all four results, in call order.
  auto model = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{
      FakeTurn::calls({
          fake_call("c1", "read_file", args({{"file_path", file}, {"offset", nullptr}, {"limit", nullptr}})),
          fake_call("c2", "grep",
                    args({{"pattern", "two"},
                          {"path", dir.path()},
                          {"glob", nullptr},
                          {"type", nullptr},
                          {"case_insensitive", nullptr},
                          {"after", nullptr},
                          {"before", nullptr}})),
          fake_call("c3", "ls", args({{"path", nullptr}})),
          fake_call("c4", "edit_file",
                    args({{"file_path", edited},
                          {"old_string", "one"},
                          {"new_string", "1"},
                          {"replace_all", nullptr}})),
      }),
      FakeTurn::text("read"),
  });
  Ran ran = run_to_end(must_deep({.agent = {.name = "main", .model = model}, .backend = *backend}), "go");
  ASSERT_EQ(ran.outcome.kind, RunOutcome::Kind::completed) << ran.outcome.error->message();
  const auto results = tool_results_in(model->calls().at(1));
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0], "read_file=     1\tone\n     2\ttwo");
  EXPECT_EQ(results[1], "grep=" + file + ":2:two");
  // A null path lists the directory the backend was opened on, which is where notes.md lies.
  EXPECT_THAT(results[2], HasSubstr("notes.md"));
  // The edit is judged by the file on disk, since that is the effect that matters, not the wording
  // of its result.
  EXPECT_EQ(dir.read("edit.txt"), "1\n");
}

TEST(DeepAgent, AnUnknownSubAgentIsTheCallsError) {
  auto helper = must_deep({.agent = {.name = "helper", .model = std::make_shared<FakeChatModel>()}});
  auto model = std::make_shared<FakeChatModel>(
      std::vector<FakeTurn>{FakeTurn::calls({fake_call("t1", "task", task_args("nobody", "x"))})});
  Ran ran = run_to_end(must_deep({.agent = {.name = "main", .model = model}, .sub_agents = {helper}}), "go");
  // The error of the task call ends the whole run as failed; it is not handed to the model as a
  // result, so one scripted turn is enough. The helper's model has no script because it must not
  // be asked.
  ASSERT_EQ(ran.outcome.kind, RunOutcome::Kind::failed);
  EXPECT_EQ(ran.outcome.error->message(), R"(task: unknown sub-agent "nobody" (available: helper))");
}

TEST(DeepAgent, WithoutInternalEventsASubRunIsSilent) {
  auto sub_model = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{FakeTurn::text("sub answer")});
  auto helper = must_deep({.agent = {.name = "helper", .model = sub_model}});
  auto model = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{
      FakeTurn::calls({fake_call("t1", "task", task_args("helper", "x"))}), FakeTurn::text("done")});
  Ran ran = run_to_end(must_deep({.agent = {.name = "main", .model = model}, .sub_agents = {helper}}), "go");
  ASSERT_EQ(ran.outcome.kind, RunOutcome::Kind::completed);
  // Silence concerns events only: the sub-agent's answer still arrives as the result of the task
  // call, as the next check shows.
  for (const auto& e : ran.events) EXPECT_EQ(e.agent, "main");
  EXPECT_THAT(tool_results_in(model->calls().at(1)), ElementsAre("task=sub answer"));
}

TEST(DeepAgent, TheTodoListIsReplacedAndKeptWithAnInterruptedRun) {
  register_approval_types();
  Seen seen;
  const std::string todos =
      R"({"todos":[{"content":"draft","status":"completed"},{"content":"publish","status":"in_progress"}]})";
  // Three turns: a list with draft pending, a second list that must replace it, and a gated write
  // that stops the run so that its state can be examined.
  auto model = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{
      FakeTurn::calls(
          {fake_call("c1", "write_todos", R"({"todos":[{"content":"draft","status":"pending"}]})")}),
      FakeTurn::calls({fake_call("c2", "write_todos", todos)}),
      FakeTurn::calls({fake_call("c3", "write", "{}")}),
  });
  auto agent =
      must_deep({.agent = {.name = "main",
                           .model = model,
                           .tools = {seen.tool("write")},
                           .middlewares = {std::make_shared<ApprovalGate>(std::set<std::string>{"write"})}}});
  Runner runner({.agent = agent});
  RunHandle run = runner.run(Context(), {user_message("go")});
  drain(run.events());
  RunOutcome stopped = run.wait();
  ASSERT_EQ(stopped.kind, RunOutcome::Kind::interrupted);
  // Only the second list is left. Had the lists been merged, the pending draft would appear as a
  // third entry.
  EXPECT_EQ(
      stopped.run_state["todos"],
      json::Ordered::parse(
          R"([{"content":"draft","status":"completed"},{"content":"publish","status":"in_progress"}])"));
  // The third model call follows the second write_todos, so its last tool result shows the new
  // list as numbered text.
  EXPECT_THAT(tool_results_in(model->calls().at(2)).back(), HasSubstr("2. [in_progress] publish"));

  // A bad status is the call's error, and the list stays.
  auto bad_model = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{
      FakeTurn::calls({fake_call("c1", "write_todos", R"({"todos":[{"content":"x","status":"done"}]})")})});
  Ran bad = run_to_end(must_deep({.agent = {.name = "b", .model = bad_model}}), "go");
  ASSERT_EQ(bad.outcome.kind, RunOutcome::Kind::failed);
  EXPECT_THAT(bad.outcome.error->message(), HasSubstr("status \"done\""));
}

}  // namespace
}  // namespace tessarune::framework
