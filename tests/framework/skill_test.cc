// Skills: the backend over a real skills folder, the skill tool in a run, and forked skills running
// on the hubs' agents, approvals inside them resumed at the root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/deep_agent.h"
#include "framework/skill.h"
#include "fsx/fsx.h"
#include "interrupt_fixture.h"
#include "support/temp_dir.h"

namespace tessarune::framework {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Skills are read from a temporary folder, offered to a fake model as a "skill" tool, and either
// answered with their text or run as a fork on another agent. SkillsFolder builds the folder and
// the backend for each test, and the tests add or overwrite skills in it. Hubs plays both the
// agent hub and the model hub and records what it is asked for. The main model's scripted calls
// start each skill, and the input of its next call shows what the skill answered.
std::string skill_args(const std::string& name) {
  // For "pdf" the arguments are {"skill":"pdf"}.
  return json::encode(json::Json{{"skill", name}});
}

class SkillsFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder's name differs from the skill's name, so the tests can tell a lookup by name from
    // a lookup by folder.
    dir_.write("skills/pdf-tools/SKILL.md",
               "---\nname: pdf\ndescription: reading PDF files\n---\n\nUse pdftotext on the file.\n");
    // A skill that forks and names both the agent and the model to run on.
    dir_.write("skills/review/SKILL.md",
               "---\nname: review\ndescription: reviewing a change\ncontext: fork\nagent: reviewer\nmodel: "
               "fast/one\n---\nReview the change and list the problems.\n");
    // None of the next five may be listed: front matter that does not parse, an unknown key, no
    // front matter, a folder without SKILL.md, and a file lying outside any skill folder.
    dir_.write("skills/broken/SKILL.md", "---\nname: [unclosed\n---\nbody\n");
    dir_.write("skills/unknown-key/SKILL.md", "---\nname: odd\nlicense: MIT\n---\nbody\n");
    dir_.write("skills/no-front/SKILL.md", "just text\n");
    dir_.write("skills/empty-folder/.keep", "");
    dir_.write("skills/loose.md", "---\nname: loose\n---\n");
    auto local = fsx::New(dir_.path(), {}, {}, "", nullptr, nullptr);
    // A fatal failure in SetUp makes GoogleTest skip the test's body, so the tests can use fs_ and
    // backend_ without checking them.
    ASSERT_TRUE(local) << local.error().message();
    fs_ = *local;
    auto backend = new_fs_skill_backend(fs_, dir_ / "skills");
    ASSERT_TRUE(backend) << backend.error().message();
    backend_ = *backend;
  }

  testing::TempDir dir_;
  std::shared_ptr<const FsBackend> fs_;
  std::shared_ptr<SkillBackend> backend_;
};

TEST_F(SkillsFolder, ListsTheReadableSkillsAndFindsThemByNameOnly) {
  auto listed = backend_->list(Context());
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> names;
  for (const auto& s : *listed) names.push_back(s.name + ":" + s.context);
  // The unreadable skills are left out and do not make list() fail. An inline skill has an empty
  // context, hence "pdf:".
  EXPECT_THAT(names, ElementsAre("pdf:", "review:fork"));

  auto pdf = backend_->get(Context(), "pdf");
  ASSERT_TRUE(pdf) << pdf.error().message();
  // The text is the body alone: the front matter, the blank line after it and the final newline
  // are gone.
  EXPECT_EQ(pdf->text, "Use pdftotext on the file.");
  EXPECT_EQ(pdf->folder, dir_ / "skills/pdf-tools");
  EXPECT_EQ(pdf->front.description, "reading PDF files");
  EXPECT_FALSE(backend_->get(Context(), "pdf-tools"));  // a folder's name is no skill name
  // As a path below the skills folder this would lead to an existing skill. It must fail because
  // the argument is matched as a name and not joined to a path.
  EXPECT_FALSE(backend_->get(Context(), "../skills/pdf-tools"));
}

TEST_F(SkillsFolder, ALongSkillIsReadWhole) {
  std::string body;
  for (int i = 1; i <= 2500; ++i) body += "line " + std::to_string(i) + "\n";
  // Written after SetUp created the backend, so get() has to look at the folder when it is called.
  dir_.write("skills/long/SKILL.md", "---\nname: long\ndescription: d\n---\n" + body);
  auto got = backend_->get(Context(), "long");
  ASSERT_TRUE(got);
  EXPECT_THAT(got->text, HasSubstr("line 2500"));
}

TEST_F(SkillsFolder, AnInlineSkillAnswersItsTextHeadedByItsFolder) {
  // No hubs are given: an inline skill needs none.
  auto mw = new_skill_middleware({.backend = backend_});
  ASSERT_TRUE(mw);
  auto model = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{
      FakeTurn::calls({fake_call("c1", "skill", skill_args("pdf"))}), FakeTurn::text("ok")});
  Ran ran = run_to_end(must_agent({.name = "main", .model = model, .middlewares = {*mw}}), "read the pdf");
  ASSERT_EQ(ran.outcome.kind, RunOutcome::Kind::completed);
  const auto tools = model->calls().at(0).tools;
  // The config names no tools, so the single one on offer comes from the middleware.
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].name, "skill");
  // The description lists the skills with their summaries, which is how the model learns the names
  // it can ask for.
  EXPECT_THAT(tools[0].desc, HasSubstr("- pdf: reading PDF files\n- review: reviewing a change"));
  EXPECT_THAT(
      tool_results_in(model->calls().at(1)),
      ElementsAre("skill=Skill folder: " + dir_ / "skills/pdf-tools" + "\n\nUse pdftotext on the file."));
}

// Hands out a new agent per fork, on the model the skill named.
class Hubs : public AgentHub, public ModelHub {
 public:
  std::shared_ptr<FakeChatModel> fork_model = std::make_shared<FakeChatModel>();
  // Stays null unless a test sets it. The forked agent then gets neither a tool nor an approval
  // gate.
  std::shared_ptr<const Tool> fork_tool;
  // Guards `asked`, which both get() overloads write.
  std::mutex mu;
  std::vector<std::string> asked;

  // Records the reference and returns the one scripted model whatever the reference is, so the
  // tests check `asked` to see which model was wanted.
  Result<std::shared_ptr<ChatModel>> get(const Context&, std::string_view ref) override {
    std::lock_guard lock(mu);
    asked.push_back("model " + std::string(ref));
    return std::shared_ptr<ChatModel>(fork_model);
  }
  // `model` is null when the skill names none. The inner block releases the lock before the agent
  // is built, and the comparison with fork_model has to come before `model` is moved from.
  Result<std::shared_ptr<const Agent>> get(const Context&, std::string_view name,
                                           std::shared_ptr<ChatModel> model) override {
    {
      std::lock_guard lock(mu);
      asked.push_back("agent " + std::string(name) + (model == fork_model ? " on the skill's model" : ""));
    }
    if (name != "reviewer") return failf("agent {} is not declared", text::quote(name));
    // Without a model from the skill the agent still runs on fork_model, so a test can script the
    // fork in both cases.
    ChatModelAgentConfig cfg{.name = "reviewer", .model = model ? std::move(model) : fork_model};
    if (fork_tool) {
      cfg.tools = {fork_tool};
      cfg.middlewares = {std::make_shared<ApprovalGate>(std::set<std::string>{"publish"})};
    }
    return std::shared_ptr<const Agent>(must_agent(std::move(cfg)));
  }
};

TEST_F(SkillsFolder, AForkRunsOnTheHubsAgentAndAnswersItsFinalText) {
  auto hubs = std::make_shared<Hubs>();
  hubs->fork_model->push(FakeTurn::text("two problems found"));
  // One object fills both roles, so `asked` holds the requests to the two hubs in a single order.
  auto mw = new_skill_middleware({.backend = backend_, .agents = hubs, .models = hubs});
  ASSERT_TRUE(mw);
  auto model = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{
      FakeTurn::calls({fake_call("c1", "skill", skill_args("review"))}), FakeTurn::text("done")});
  auto agent =
      must_agent({.name = "main", .model = model, .tools_internal_events = true, .middlewares = {*mw}});
  Ran ran = run_to_end(agent, "review my change");
  ASSERT_EQ(ran.outcome.kind, RunOutcome::Kind::completed);
  // The model is resolved first, since it is an argument of the request for the agent.
  EXPECT_THAT(hubs->asked, ElementsAre("model fast/one", "agent reviewer on the skill's model"));
  EXPECT_THAT(tool_results_in(model->calls().at(1)), ElementsAre("skill=two problems found"));
  ASSERT_EQ(hubs->fork_model->calls().size(), 1u);
  const auto fork_input = hubs->fork_model->calls()[0].input;
  ASSERT_EQ(fork_input.size(), 1u);  // a plain fork sees only the skill's text
  EXPECT_EQ(fork_input[0]->content, "Review the change and list the problems.");
  std::vector<std::string> agents;
  for (const auto& e : ran.events) agents.push_back(e.agent + ":" + e.role);
  // With tools_internal_events on, the fork's reply appears among the main agent's events, between
  // the call and its result.
  EXPECT_THAT(agents, ElementsAre("main:assistant", "reviewer:assistant", "main:tool", "main:assistant"));
}

TEST_F(SkillsFolder, AForkWithContextSeesTheConversationBeforeTheCall) {
  // Replaces the skill from SetUp with one that passes the conversation on and names no model.
  dir_.write(
      "skills/review/SKILL.md",
      "---\nname: review\ndescription: d\ncontext: fork_with_context\nagent: reviewer\n---\nReview it.\n");
  auto hubs = std::make_shared<Hubs>();
  hubs->fork_model->push(FakeTurn::text("fine"));
  auto mw = new_skill_middleware({.backend = backend_, .agents = hubs, .models = hubs});
  auto model = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{
      FakeTurn::calls({fake_call("c1", "skill", skill_args("review"))}), FakeTurn::text("done")});
  Ran ran = run_to_end(must_agent({.name = "main", .model = model, .middlewares = {*mw}}), "my change is X");
  ASSERT_EQ(ran.outcome.kind, RunOutcome::Kind::completed);
  EXPECT_THAT(hubs->asked, ElementsAre("agent reviewer"));  // no model named: none resolved
  const auto fork_input = hubs->fork_model->calls().at(0).input;
  // The user's message and the skill's text. The main model's reply that made the call is not
  // handed to the fork.
  ASSERT_EQ(fork_input.size(), 2u);
  EXPECT_EQ(fork_input[0]->content, "my change is X");
  EXPECT_EQ(fork_input[1]->content, "Review it.");
}

TEST_F(SkillsFolder, AnApprovalInsideAForkIsResumedAtTheRoot) {
  register_approval_types();
  auto hubs = std::make_shared<Hubs>();
  std::atomic<int> published = 0;
  hubs->fork_tool =
      FakeTool::invokable("publish", [&](const Context&, const std::string&) -> Result<std::string> {
        ++published;
        return std::string("published");
      });
  // The gate on "publish" stops this call inside the fork, and the interrupt has to travel through
  // the skill tool up to the main run.
  hubs->fork_model->push(FakeTurn::calls({fake_call("p1", "publish", "{}")}));
  auto mw = new_skill_middleware({.backend = backend_, .agents = hubs, .models = hubs});
  auto model = std::make_shared<FakeChatModel>(
      std::vector<FakeTurn>{FakeTurn::calls({fake_call("c1", "skill", skill_args("review"))})});
  auto agent = must_agent({.name = "main", .model = model, .middlewares = {*mw}});
  auto store = std::make_shared<MemoryCheckpointStore>();
  Runner runner({.agent = agent, .store = store, .checkpoint_key = "k"});
  RunHandle run = runner.run(Context(), {user_message("review and publish")});
  drain(run.events());
  RunOutcome stopped = run.wait();
  ASSERT_EQ(stopped.kind, RunOutcome::Kind::interrupted) << (stopped.error ? stopped.error->message() : "");
  ASSERT_EQ(stopped.interrupts.size(), 1u);
  // The address is the path from the root: the main agent, its call c1, the forked agent, and that
  // agent's call p1.
  EXPECT_EQ(stopped.interrupts[0].address,
            (Address{{"main", "agent"}, {"c1", "tool"}, {"reviewer", "agent"}, {"p1", "tool"}}));

  // The next turns are queued only now, and each model gets just one. Were the fork started afresh
  // on resume, it would take "published it" as its first reply and never run the tool.
  hubs->fork_model->push(FakeTurn::text("published it"));
  model->push(FakeTurn::text("all done"));
  auto loaded = load_checkpoint(Context(), *store, "k");
  // The first check rules out a failed load, the second a key with no checkpoint.
  ASSERT_TRUE(loaded && *loaded);
  // The approval is given to the root runner with the inner interrupt's id, and it is up to the
  // resume to bring it down to p1.
  auto resumed = runner.resume(Context(), (*loaded)->run, approve(stopped.interrupts[0].id));
  ASSERT_TRUE(resumed);
  drain(resumed->events());
  RunOutcome done = resumed->wait();
  ASSERT_EQ(done.kind, RunOutcome::Kind::completed) << (done.error ? done.error->message() : "");
  // The tool did not run before the approval and ran once after it.
  EXPECT_EQ(published, 1);
  // The main model's second call already carries the result, so its first call was not repeated on
  // resume.
  EXPECT_THAT(tool_results_in(model->calls().at(1)), ElementsAre("skill=published it"));
}

TEST_F(SkillsFolder, FailuresOfTheBackendAndTheHubsAreTheCallsErrors) {
  auto hubs = std::make_shared<Hubs>();
  dir_.write("skills/review/SKILL.md",
             "---\nname: review\ndescription: d\ncontext: fork\nagent: stranger\n---\nReview it.\n");
  auto mw = new_skill_middleware({.backend = backend_, .agents = hubs, .models = hubs});
  // The first case fails in the backend's lookup, the second in Hubs::get, which knows only
  // "reviewer".
  for (const auto& [skill, says] : std::vector<std::pair<std::string, std::string>>{
           {"nothing", "skill \"nothing\" not found"}, {"review", "agent \"stranger\" is not declared"}}) {
    auto model = std::make_shared<FakeChatModel>(
        std::vector<FakeTurn>{FakeTurn::calls({fake_call("c1", "skill", skill_args(skill))})});
    Ran ran = run_to_end(must_agent({.name = "main", .model = model, .middlewares = {*mw}}), "go");
    // The error ends the run and is not turned into a tool result. The model's script accordingly
    // holds no second turn.
    ASSERT_EQ(ran.outcome.kind, RunOutcome::Kind::failed) << skill;
    EXPECT_THAT(ran.outcome.error->message(), HasSubstr(says));
  }
  // A skills folder that cannot be listed (here a file) fails the run at its start.
  auto gone = new_fs_skill_backend(fs_, dir_ / "skills/loose.md");
  // Creating the backend succeeds even over a plain file, so the problem first shows when the run
  // lists the skills.
  ASSERT_TRUE(gone);
  auto model = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{FakeTurn::text("x")});
  Ran ran = run_to_end(
      must_agent(
          {.name = "main", .model = model, .middlewares = {*new_skill_middleware({.backend = *gone})}}),
      "go");
  ASSERT_EQ(ran.outcome.kind, RunOutcome::Kind::failed);
  EXPECT_THAT(ran.outcome.error->message(), HasSubstr("skill: list the skills in"));
}

}  // namespace
}  // namespace tessarune::framework
