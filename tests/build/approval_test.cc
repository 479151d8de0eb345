// The approval gate in real agent runs: the framework's deep agent with its file tools over a real
// fsx::Local on a temporary tree, the scripted model, the runner and the session store's checkpoint
// files, resumed from a fresh runner as a restarted process would.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "approval/approval.h"
#include "base/fs.h"
#include "base/ids.h"
#include "base/json.h"
#include "build/execute.h"
#include "build/gate.h"
#include "contract/contract.h"
#include "framework/deep_agent.h"
#include "framework/runner.h"
#include "helpers/helpers.h"
#include "storage/filestore/checkpoint.h"
#include "support/fake_model.h"
#include "support/temp_dir.h"

namespace tessarune::build {
namespace {

using tessarune::testing::fake_call;
using tessarune::testing::FakeChatModel;
using tessarune::testing::FakeTool;
using tessarune::testing::FakeTurn;
using tessarune::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The object type keeps its keys sorted, so the same arguments give the same text, which the tests
// compare with what the approval shows.
std::string args_of(nlohmann::json j) {
  return j.dump();
}

// The tool messages a model call was given, as "name=content".
std::vector<std::string> tool_results(const FakeChatModel::Call& call) {
  // Other roles are skipped and the order of the messages is kept, so a test can match the whole
  // list.
  std::vector<std::string> out;
  for (const auto& m : call.input) {
    if (m->role == "tool") out.push_back(m->tool_name + "=" + m->content);
  }
  return out;
}

// The end of a run together with the events seen on the way there.
struct Finished {
  framework::RunOutcome outcome;
  std::vector<framework::AgentEvent> events;
};

// Reads the run to its end: events first, then the outcome. A streamed output is drained before
// the next event is taken, and both a failed receive and an empty one end that inner loop.
Finished finish(framework::RunHandle& run) {
  std::vector<framework::AgentEvent> events;
  while (auto ev = run.events().next()) {
    if (ev->output && ev->output->stream) {
      while (true) {
        auto chunk = ev->output->stream->recv();
        if (!chunk || !*chunk) break;
      }
    }
    events.push_back(std::move(*ev));
  }
  // Braced initializers are evaluated from left to right, so the outcome is waited for before the
  // events are moved.
  return {run.wait(), std::move(events)};
}

// Empty when the run carries no error; used to explain a failed assertion about the outcome.
std::string outcome_text(const Finished& f) {
  return f.outcome.error ? f.outcome.error->message() : "";
}

// A project tree with a session workspace, a configuration root and a directory outside all three;
// the agent's chain as every node has it, less the call guard and the depth guard.
class Gate : public ::testing::Test {
 protected:
  // Directories come first because the link and the file backend refer to them. A failed assertion
  // here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(approval::RegisterTypedValues());
    for (const std::string& d : {project, workspace, config_root, outside}) ASSERT_TRUE(fs::make_dirs(d));
    ASSERT_TRUE(fs::make_dirs(tmp / ("sessions/" + session)));  // checkpoints live in an existing session
    // By its text project/link lies inside the project, yet it leads to the outside directory. The
    // trusted-mode row that writes through it needs this to show that links are resolved.
    ASSERT_EQ(::symlink(outside.c_str(), (project + "/link").c_str()), 0);
    local = fsx::New(project, {workspace}, {}, "", nullptr, nullptr).value();
    // Only create_issue is declared as a writer. The agent also offers delete_repo from the same
    // server, which gives the tests an MCP tool that trusted mode still asks about.
    mcps["github"] = decl::MCPServerCfg{.Name = "github", .Writes = {"create_issue"}};
    cfg.MCPs = mcps;
  }

  // The scope of a node with a file backend, the configuration root and the MCP writers.
  scope full_scope() const { return scope{local, config_root, mcpTrustedWriteNames(mcps)}; }

  // Built-in tools are named one by one, while the MCP tools come in through their server's name.
  // The function is static because run() uses it as a default argument, where no object is at
  // hand.
  static std::shared_ptr<Table> default_table() {
    return newTable("main", {"ls", "read_file", "write_file", "edit_file", "execute", "config_write"},
                    {"github"});
  }

  // Builds the agent a turn runs on. config_write and the two MCP tools are fakes that only record
  // their call; execute and the file tools work on the real backend. The filter stands before the
  // approval gate, so a tool the table leaves out is answered without a question.
  std::shared_ptr<framework::Agent> agent(std::shared_ptr<FakeChatModel> model, scope sc,
                                          std::shared_ptr<Table> table) {
    auto fake = [this](std::string name) {
      return FakeTool::invokable(
          name, [this, name](const Context&, const std::string& args) -> Result<std::string> {
            // Calls of one turn may run in parallel, so the record is guarded.
            std::lock_guard lock(mu);
            ran.push_back(name + " " + args);
            return name + " done";
          });
    };
    std::vector<std::shared_ptr<const framework::Tool>> tools = {
        fake("config_write"), fake("mcp__github__create_issue"), fake("mcp__github__delete_repo"),
        newExecuteTool([l = local](const Context& c,
                                   const framework::ExecuteRequest& r) { return l->execute_streaming(c, r); },
                       "runs a command")
            .value()};
    auto policy = std::make_shared<const Policy>(policyOf(&cfg));
    auto built = framework::new_deep_agent(
        Context(),
        {.agent = {.name = "main",
                   .model = std::move(model),
                   .tools = std::move(tools),
                   .unknown_tools = UnknownToolsReply,
                   .middlewares = {std::make_shared<filterMiddleware>(std::move(table)),
                                   std::make_shared<approvalMiddleware>(policy, std::move(sc)),
                                   std::make_shared<unknownToolScope>(), helpers::NewSafeToolMiddleware()}},
         .backend = local,
         .without_general_sub_agent = true});
    // The fatal ASSERT form needs a function returning void, so a failed build is reported here
    // and null is returned.
    EXPECT_TRUE(built) << built.error().message();
    return built ? *built : nullptr;
  }

  // A turn's context as the run runtime makes it.
  Context turn(std::string_view mode) const {
    // Each call returns a context that adds one value to the previous one: the mode, then the
    // project root, then the session workspace. The trusted-mode rows rely on the last two as
    // places where writes are waived.
    Context ctx = contract::WithMode(Context(), std::string(mode));
    ctx = fsx::WithProjectRoot(ctx, project);
    return contract::WithSessionWorkspace(ctx, workspace);
  }

  // Each call makes a new store object over the same directory and session, so what one run leaves
  // for the next passes through the files and not through memory.
  std::shared_ptr<filestore::fileCheckpointStore> store() const {
    return std::make_shared<filestore::fileCheckpointStore>(tmp / "sessions", session, "", logging::Logger());
  }

  // One turn: the model calls, then (when the calls ran) answers "done".
  Finished run(const Context& ctx, std::vector<framework::ToolCall> calls, scope sc,
               std::shared_ptr<Table> table = default_table()) {
    // The member is replaced on each run, so a test that reads model->calls() sees the latest run
    // only. The second scripted turn stays unused when the first one stops for approval.
    model = std::make_shared<FakeChatModel>(
        std::vector<FakeTurn>{FakeTurn::calls(std::move(calls)), FakeTurn::text("done")});
    // The session id is also the checkpoint key, and resume() loads by the same key.
    framework::Runner runner({.agent = agent(model, std::move(sc), std::move(table)),
                              .store = store(),
                              .checkpoint_key = session});
    framework::RunHandle h = runner.run(
        ctx, {std::make_shared<framework::Message>(framework::Message{.role = "user", .content = "go"})});
    return finish(h);
  }

  // A fresh runner over a fresh agent and store object resumes the stored checkpoint.
  Finished resume(const Context& ctx, framework::ResumeTargets targets) {
    // One scripted answer is enough, because the tool calls come from the checkpoint and the model
    // is asked again only after they have all been answered.
    model = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{FakeTurn::text("done")});
    auto st = store();
    auto loaded = framework::load_checkpoint(Context(), *st, session);
    EXPECT_TRUE(loaded && *loaded) << (loaded ? "no checkpoint" : loaded.error().message());
    // An EXPECT does not leave the function, so the check is repeated before the checkpoint is
    // dereferenced.
    if (!loaded || !*loaded) return {};
    // The resumed agent gets the full scope and the default table, whatever scope or table the
    // stopped run had.
    framework::Runner runner(
        {.agent = agent(model, full_scope(), default_table()), .store = st, .checkpoint_key = session});
    // The targets map interrupt ids to answers; an interrupt without an entry stays open.
    auto h = runner.resume(ctx, (*loaded)->run, std::move(targets));
    EXPECT_TRUE(h) << h.error().message();
    if (!h) return {};
    return finish(*h);
  }

  // Returns a copy taken under the lock, so the caller can inspect it without holding the mutex.
  std::vector<std::string> ran_tools() {
    std::lock_guard lock(mu);
    return ran;
  }

  // Must stay the first member: the paths below are built from it during initialization, and
  // members are destroyed in reverse order, so the backend goes before the tree.
  TempDir tmp;
  const std::string project = tmp / "project", workspace = tmp / "workspace", config_root = tmp / "config",
                    outside = tmp / "outside";
  const std::string session = new_uuid();
  std::shared_ptr<fsx::Local> local;
  decl::MCPFiles mcps;
  spec::Config cfg;
  std::shared_ptr<FakeChatModel> model;
  std::mutex mu;
  // One "name arguments" entry for each call of a fake tool. execute and the file tools do not
  // write here, so their tests look at the disk instead.
  std::vector<std::string> ran;
};

// Answers a single interrupt by its id; the other interrupts of the turn get no answer.
framework::ResumeTargets decide(const std::string& id, bool approved, std::string reason = "") {
  return {{id, framework::TypedValue::of(approval::Decision{approved, std::move(reason)})}};
}

// Whether one call ran at once or stopped the turn for approval, by mode and scope.
TEST_F(Gate, AsksOrRunsByModeAndTrustedScope) {
  // A row sets asks when the call must stop the turn. empty_scope runs it with a default scope,
  // which has no backend, configuration root or writers, so trusted mode finds nothing to waive
  // by.
  struct Case {
    std::string name;
    std::string_view mode;
    std::string tool;
    nlohmann::json args;
    bool asks;
    bool empty_scope = false;
  };
  const std::string outside_file = outside + "/x.txt";
  const std::vector<Case> cases = {
      {"default asks for write_file",
       contract::ModeDefault,
       "write_file",
       {{"file_path", "a.txt"}, {"content", "x"}},
       true},
      {"read_file never asks",
       contract::ModeDefault,
       "read_file",
       {{"file_path", project + "/seed.txt"}},
       false},
      {"full waives write_file",
       contract::ModeFull,
       "write_file",
       {{"file_path", "a.txt"}, {"content", "x"}},
       false},
      {"full waives execute", contract::ModeFull, "execute", {{"command", "true"}}, false},
      {"trusted: relative path below the round root",
       contract::ModeTrusted,
       "write_file",
       {{"file_path", "notes/a.txt"}, {"content", "x"}},
       false},
      {"trusted: inside the session workspace",
       contract::ModeTrusted,
       "edit_file",
       {{"file_path", workspace + "/w.txt"}, {"old_string", "a"}, {"new_string", "b"}},
       false},
      {"trusted: absolute path outside every root",
       contract::ModeTrusted,
       "write_file",
       {{"file_path", outside_file}, {"content", "x"}},
       true},
      {"trusted: a link inside the round root that leads out",
       contract::ModeTrusted,
       "write_file",
       {{"file_path", "link/escape.txt"}, {"content", "x"}},
       true},
      {"trusted: no file_path", contract::ModeTrusted, "write_file", {{"content", "x"}}, true},
      {"trusted: config_write below the configuration root",
       contract::ModeTrusted,
       "config_write",
       {{"path", "agents/x.md"}},
       false},
      {"trusted: config_write climbing out",
       contract::ModeTrusted,
       "config_write",
       {{"path", "agents/../../outside/x.md"}},
       true},
      {"trusted: an MCP writer with any arguments",
       contract::ModeTrusted,
       "mcp__github__create_issue",
       {{"anything", 1}},
       false},
      {"trusted: an MCP tool that is no writer", contract::ModeTrusted, "mcp__github__delete_repo",
       nlohmann::json::object(), true},
      {"trusted: execute always asks", contract::ModeTrusted, "execute", {{"command", "true"}}, true},
      {"trusted with an empty scope asks for a writer", contract::ModeTrusted, "mcp__github__create_issue",
       nlohmann::json::object(), true, true},
      {"trusted with an empty scope asks for a write",
       contract::ModeTrusted,
       "write_file",
       {{"file_path", "a.txt"}, {"content", "x"}},
       true,
       true},
      {"full with an empty scope still waives", contract::ModeFull, "mcp__github__create_issue",
       nlohmann::json::object(), false, true},
  };
  // The read and edit rows need existing files: the edit replaces "a" with "b" in w.txt. All rows
  // share this tree, so what one writes is there for the next.
  tmp.write("project/seed.txt", "seed\n");
  tmp.write("workspace/w.txt", "a\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string args = args_of(c.args);
    Finished f = run(turn(c.mode), {fake_call("c1", c.tool, args)}, c.empty_scope ? scope{} : full_scope());
    if (c.asks) {
      // An asked call ends the run as interrupted rather than failed, with exactly one open
      // question.
      ASSERT_EQ(f.outcome.kind, framework::RunOutcome::Kind::interrupted) << outcome_text(f);
      ASSERT_EQ(f.outcome.interrupts.size(), 1u);
      const auto* info = f.outcome.interrupts[0].info.get<approval::ApprovalInfo>();
      ASSERT_NE(info, nullptr);
      // The question carries the tool name and the argument text unchanged, so the user decides on
      // exactly what would run.
      EXPECT_EQ(*info, (approval::ApprovalInfo{c.tool, args}));
    } else {
      ASSERT_EQ(f.outcome.kind, framework::RunOutcome::Kind::completed) << outcome_text(f);
      // The first model call produced the tool call and the second received its result.
      ASSERT_EQ(model->calls().size(), 2u);
      const std::vector<std::string> results = tool_results(model->calls()[1]);
      ASSERT_EQ(results.size(), 1u);
      // A tool that fails still lets the turn complete, with the error as its result, so
      // completion alone would not show that the call worked.
      EXPECT_THAT(results[0], ::testing::Not(HasSubstr("[tool error]")));
    }
  }
  // The waived writes reached the disk; the asked ones did not.
  EXPECT_EQ(tmp.read("project/notes/a.txt"), "x");
  EXPECT_EQ(tmp.read("workspace/w.txt"), "b\n");
  // Covers both ways out of the project, the absolute path and the link.
  EXPECT_FALSE(fs::exists(outside_file));
  EXPECT_FALSE(fs::exists(outside + "/escape.txt"));
}

TEST_F(Gate, TwoParallelCallsInterruptAndOnlyTheAnsweredOneRunsOnResume) {
  const std::string first = args_of({{"file_path", "one.txt"}, {"content", "first"}});
  const std::string second = args_of({{"file_path", "two.txt"}, {"content", "second"}});
  Finished stopped =
      run(turn(contract::ModeDefault),
          {fake_call("c1", "write_file", first), fake_call("c2", "write_file", second)}, full_scope());
  ASSERT_EQ(stopped.outcome.kind, framework::RunOutcome::Kind::interrupted) << outcome_text(stopped);
  ASSERT_EQ(stopped.outcome.interrupts.size(), 2u);
  // The interrupts are read in the order of the calls, so id1 belongs to one.txt and id2 to
  // two.txt.
  const std::string id1 = stopped.outcome.interrupts[0].id, id2 = stopped.outcome.interrupts[1].id;
  EXPECT_NE(id1, id2);
  EXPECT_FALSE(fs::exists(project + "/one.txt"));

  // Only the first question is answered. Its call runs, and the second interrupts again under the
  // same id, so an answer given to that id later still fits.
  Finished again = resume(turn(contract::ModeDefault), decide(id1, true));
  ASSERT_EQ(again.outcome.kind, framework::RunOutcome::Kind::interrupted) << outcome_text(again);
  ASSERT_EQ(again.outcome.interrupts.size(), 1u);
  EXPECT_EQ(again.outcome.interrupts[0].id, id2);
  EXPECT_EQ(*again.outcome.interrupts[0].info.get<approval::ApprovalInfo>(),
            (approval::ApprovalInfo{"write_file", second}));
  EXPECT_EQ(tmp.read("project/one.txt"), "first");  // with the arguments the user saw
  EXPECT_FALSE(fs::exists(project + "/two.txt"));
  EXPECT_TRUE(model->calls().empty()) << "no model call while a call still waits";

  // This resumes from the checkpoint the previous resume left, not from the first one.
  Finished last = resume(turn(contract::ModeDefault), decide(id2, true));
  ASSERT_EQ(last.outcome.kind, framework::RunOutcome::Kind::completed) << outcome_text(last);
  EXPECT_EQ(tmp.read("project/two.txt"), "second");
  ASSERT_EQ(model->calls().size(), 1u);
  // The single model call gets both results, so the result of the first write must have survived
  // the second stop.
  EXPECT_EQ(tool_results(model->calls()[0]).size(), 2u);
}

// The streamed form (execute) answers its refusal as a one-chunk stream.
TEST_F(Gate, ARejectionAnswersTheRefusalAndTheToolNeverRuns) {
  // The expected text has the "name=content" form of tool_results. Without a reason the message
  // ends after "rejected", with no colon.
  const struct {
    std::string tool, args, reason, want;
  } cases[] = {
      {"mcp__github__delete_repo", "{}", "not now",
       R"(mcp__github__delete_repo=tool "mcp__github__delete_repo" was rejected: not now)"},
      {"mcp__github__delete_repo", "{}", "",
       R"(mcp__github__delete_repo=tool "mcp__github__delete_repo" was rejected)"},
      {"execute", args_of({{"command", "touch ran"}}), "", R"(execute=tool "execute" was rejected)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.reason);
    // Trusted mode still asks in all three rows, since delete_repo is no declared writer and
    // execute is never waived there.
    Finished stopped = run(turn(contract::ModeTrusted), {fake_call("c1", c.tool, c.args)}, full_scope());
    ASSERT_EQ(stopped.outcome.kind, framework::RunOutcome::Kind::interrupted);
    Finished done =
        resume(turn(contract::ModeTrusted), decide(stopped.outcome.interrupts[0].id, false, c.reason));
    // A rejection does not fail the run: the model receives the refusal as the tool's result and
    // goes on to answer.
    ASSERT_EQ(done.outcome.kind, framework::RunOutcome::Kind::completed) << outcome_text(done);
    EXPECT_THAT(tool_results(model->calls().at(0)), ElementsAre(c.want));
  }
  EXPECT_TRUE(ran_tools().empty());
  // execute leaves no entry in the record of the fakes, so the missing file is the evidence that
  // the command did not run.
  EXPECT_FALSE(fs::exists(project + "/ran"));
}

TEST_F(Gate, AResumedTargetWithoutADecisionFailsTheRunAndNothingRuns) {
  Finished stopped = run(turn(contract::ModeDefault),
                         {fake_call("c1", "config_write", args_of({{"path", "agents/x.md"}}))}, full_scope());
  ASSERT_EQ(stopped.outcome.kind, framework::RunOutcome::Kind::interrupted);
  // The id is named as a target, but the value holds no decision. That counts neither as approval
  // nor as rejection: the run fails before the tool starts.
  Finished failed =
      resume(turn(contract::ModeDefault), {{stopped.outcome.interrupts[0].id, framework::TypedValue()}});
  ASSERT_EQ(failed.outcome.kind, framework::RunOutcome::Kind::failed);
  EXPECT_THAT(outcome_text(failed),
              HasSubstr(R"(tool "config_write": approval decision is missing, refusing to run)"));
  EXPECT_TRUE(ran_tools().empty());
}

// A mode that changed between the question and the answer: the waiver is tested first on the
// resumed call too, so a turn resumed under "full" runs without reading a decision.
TEST_F(Gate, TheWaiverIsTestedFirstOnAResumedCall) {
  Finished stopped =
      run(turn(contract::ModeDefault), {fake_call("c1", "mcp__github__delete_repo", "{}")}, full_scope());
  ASSERT_EQ(stopped.outcome.kind, framework::RunOutcome::Kind::interrupted);
  // The same empty value as in the missing-decision test, but under "full" it does not matter and
  // the tool runs.
  Finished done =
      resume(turn(contract::ModeFull), {{stopped.outcome.interrupts[0].id, framework::TypedValue()}});
  ASSERT_EQ(done.outcome.kind, framework::RunOutcome::Kind::completed) << outcome_text(done);
  EXPECT_THAT(ran_tools(), ElementsAre("mcp__github__delete_repo {}"));
}

// Answers a call of an unknown tool with a text the model can act on. The tools offered are listed
// in sorted order, "grep, ls" for a table given as ls, grep, and an empty table gets a wording of
// its own.
TEST_F(Gate, ACallOfAToolTheRunDoesNotOfferIsAnsweredWithTheOffer) {
  const struct {
    std::shared_ptr<Table> table;
    std::string want;
  } cases[] = {
      {newTable("main", {"ls", "grep"}, {}),
       R"(nope=[tool unavailable] "nope" is not available in this turn. Available tools: grep, ls. Use one of )"
       R"(those, or answer without it; do not call "nope" again.)"},
      {newTable("main", {}, {}),
       R"(nope=[tool unavailable] "nope" is not available in this turn, and this turn exposes no tools. )"
       R"(Answer from what you already have; do not call it again.)"},
  };
  for (const auto& c : cases) {
    Finished f = run(turn(contract::ModeDefault), {fake_call("c1", "nope", "{}")}, full_scope(), c.table);
    ASSERT_EQ(f.outcome.kind, framework::RunOutcome::Kind::completed) << outcome_text(f);
    // The second model call is the one that carries the reply for the unknown tool.
    EXPECT_THAT(tool_results(model->calls().at(1)), ElementsAre(c.want));
  }
  // The write tools a filtered run does not offer are not asked about either.
  Finished f = run(turn(contract::ModeDefault), {fake_call("c1", "write_file", "{}")}, full_scope(),
                   newTable("main", {"ls"}, {}));
  EXPECT_EQ(f.outcome.kind, framework::RunOutcome::Kind::completed) << outcome_text(f);
}

// Wrong type, missing key, a non-object, broken JSON and blank input all give the empty string, so
// a caller cannot tell them apart.
TEST(PathArgument, ReadsATrimmedStringOrNothing) {
  const struct {
    std::string args, want;
  } cases[] = {
      {R"({"path":"  a/b  "})", "a/b"},
      {R"({"path":7})", ""},
      {R"({"other":"x"})", ""},
      {R"(["path"])", ""},
      {"not json", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pathArgument(c.args, "path"), c.want) << c.args;
}

}  // namespace
}  // namespace tessarune::build
