// Skills on real skills directories: the scope each entry agent sees, the skill list, and skills
// that fork onto agents of the tree, run against the fake OpenAI endpoint.
#include "build/skills.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "approval/approval.h"
#include "base/fs.h"
#include "build/agent_spec.h"
#include "build/skill_hubs.h"
#include "builder_tree.h"
#include "framework/runner.h"
#include "fsx/fsx.h"
#include "support/fake_model.h"

namespace tessarune::build {
namespace {

using ::tessarune::testing::attr_text;
using ::tessarune::testing::chat_reply;
using ::tessarune::testing::LogRecords;
using ::tessarune::testing::TempDir;
using testing::agentFile;
using testing::BuilderTree;
using testing::callReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::runTurn;
using json = nlohmann::json;

// The front matter is passed without its fences or a closing newline; both are added here. The
// body gets a newline at its end that the skill backend does not hand back: "PDF text." goes in
// and ScopedSkills expects exactly "PDF text." from get.
std::string skillFile(std::string_view front, std::string_view body) {
  return "---\n" + std::string(front) + "\n---\n" + std::string(body) + "\n";
}

// pdf in the folder pdf-tools, notes in notes.
class ScopedSkills : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can use inner without
  // checking it for null.
  void SetUp() override {
    dir.write("skills/pdf-tools/SKILL.md", skillFile("name: pdf\ndescription: Reads PDFs", "PDF text."));
    dir.write("skills/notes/SKILL.md", skillFile("name: notes\ndescription: Takes notes", "Notes text."));
    auto local = fsx::New(dir / "skills", {}, {}, "", nullptr, nullptr);
    ASSERT_TRUE(local) << local.error().message();
    auto fs = framework::new_fs_skill_backend(*local, dir / "skills");
    ASSERT_TRUE(fs) << fs.error().message();
    inner = *fs;
  }
  // ASSERT macros need a void function, so a failure is recorded with EXPECT and null is returned;
  // callers check for null before they use the result. Every backend made here logs into the
  // fixture's logs.
  std::shared_ptr<scopedSkillBackend> scoped(std::vector<std::string> names) {
    auto b = newScopedSkillBackend(Context(), inner, skillScopeOf(names), logging::Logger(logs));
    EXPECT_TRUE(b) << b.error().message();
    return b ? *b : nullptr;
  }
  // Keeps the order of the listing, so comparing the result checks the order as well as the names.
  static std::vector<std::string> names(const std::vector<framework::SkillFrontMatter>& skills) {
    std::vector<std::string> out;
    for (const auto& s : skills) out.push_back(s.name);
    return out;
  }

  TempDir dir;
  std::shared_ptr<framework::SkillBackend> inner;
  std::shared_ptr<LogRecords> logs = std::make_shared<LogRecords>();
};

// A scope entry may be the name in the front matter or the folder: "pdf-tools" lists the skill as
// "pdf". Entries are trimmed and blank ones dropped, so {" notes ", ""} gives just notes. The
// listing does not follow the order of the scope: {"pdf", "notes"} comes back as notes, pdf.
TEST_F(ScopedSkills, AnAgentSeesTheSkillsItListsByNameOrByFolder) {
  const struct {
    std::vector<std::string> scope;
    std::vector<std::string> listed;
    bool getsPdf;
  } cases[] = {
      {{"pdf"}, {"pdf"}, true},
      {{"pdf-tools"}, {"pdf"}, true},
      {{" notes ", ""}, {"notes"}, false},
      {{}, {}, false},
      {{"pdf", "notes"}, {"notes", "pdf"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.scope));
    auto b = scoped(c.scope);
    ASSERT_NE(b, nullptr);
    auto listed = b->list(Context());
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(names(*listed), c.listed);
    // The name from the front matter is used even in the case whose scope holds the folder name,
    // so get has to match the two just as list does.
    auto pdf = b->get(Context(), "pdf");
    if (c.getsPdf) {
      ASSERT_TRUE(pdf) << pdf.error().message();
      EXPECT_EQ(pdf->text, "PDF text.");
      EXPECT_EQ(pdf->folder, dir / "skills/pdf-tools");
    } else {
      // pdf is on disk here but outside the scope. Its message differs from the "not found" of a
      // skill that does not exist, which the next test checks.
      ASSERT_FALSE(pdf);
      EXPECT_EQ(pdf.error().message(), R"(skill "pdf" is not available to this agent)");
    }
  }
  // The blank entry of the third case must be dropped without a warning, not reported as a missing
  // skill.
  EXPECT_TRUE(logs->with_message("[agent] the skill is not in the skills directory").empty());
}

// An entry is matched as a name, not followed as a path. "pdf-tools/../notes" would lead to the
// real notes folder, yet it is reported as missing and get does not find it.
TEST_F(ScopedSkills, NamesTheDirectoryDoesNotHoldFindNothing) {
  auto b = scoped({"pdf", "ghost", "../x", "pdf-tools/../notes"});
  ASSERT_NE(b, nullptr);
  std::vector<std::string> warned;
  for (const auto& r : logs->with_message("[agent] the skill is not in the skills directory")) {
    warned.push_back(attr_text(r, "skill"));
  }
  // Each unknown entry is warned about once, in sorted order rather than the order of the scope,
  // where ghost came before ../x. The known pdf gives no warning.
  EXPECT_THAT(warned, ElementsAre("../x", "ghost", "pdf-tools/../notes"));
  // "../skills/notes" is not in the scope and would lead back into the skills directory to a real
  // skill. It must end in "not found" like the others, not in "not available to this agent".
  for (const char* name : {"../x", "../skills/notes", "pdf-tools/../notes", "ghost"}) {
    auto got = b->get(Context(), name);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().message(), fmt::format(R"(skill "{}" not found)", name));
  }
}

TEST(Skills, ListsEverySkillSortedWithInlineForNoContext) {
  BuilderTree tree;
  tree.put("skills/b/SKILL.md", skillFile("name: zeta\ndescription: Last", "z"));
  tree.put("skills/a/SKILL.md",
           skillFile("name: alpha\ndescription: First\ncontext: fork\nagent: helper\nmodel: acme/mini", "a"));
  // A folder without a SKILL.md is skipped: it neither appears in the list nor makes the listing
  // fail.
  tree.put("skills/empty/notes.txt", "no SKILL.md here");
  EXPECT_EQ(Skills(Context(), logging::Logger(), tree.root()),
            (std::vector<SkillInfo>{{"alpha", "First", "fork", "helper", "acme/mini"},
                                    {"zeta", "Last", "inline", "", ""}}));
  // A root with no skills directory at all gives an empty list, since the function returns plain
  // values and has no error to report.
  TempDir bare;
  EXPECT_TRUE(Skills(Context(), logging::Logger(), bare.path()).empty());
}

// The counter shows when the hub goes to its resolver: a model that was found is kept and served
// again, while a failed reference is resolved anew on each call, so a model that becomes available
// later can still be found.
TEST(SkillModelHub, ResolvesEachReferenceOnceAndKeepsNoFailure) {
  int resolved = 0;
  auto model =
      std::make_shared<::tessarune::testing::FakeChatModel>(std::vector<::tessarune::testing::FakeTurn>{});
  skillModelHub hub(
      [&](const Context&, std::string_view ref) -> Result<std::shared_ptr<framework::ChatModel>> {
        ++resolved;
        if (ref == "acme/none") return failf("no such model");
        // A resolver may succeed with a null model. The hub has to turn that into an error, or the
        // caller would get a null pointer as a success.
        if (ref == "acme/null") return nullptr;
        return model;
      });
  // The reference is trimmed before it is looked up, so both spellings share one entry and the
  // resolver runs once.
  auto a = hub.get(Context(), " acme/mini ");
  auto b = hub.get(Context(), "acme/mini");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(resolved, 1);

  const struct {
    std::string ref, want;
  } failures[] = {
      {" ", "skill declares an empty model"},
      {"acme/none", R"(resolve model "acme/none": no such model)"},
      {"acme/null", R"(resolve model "acme/null": resolver returned nil)"},
  };
  for (const auto& f : failures) {
    for (int i = 0; i < 2; ++i) {
      auto got = hub.get(Context(), f.ref);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), f.want);
    }
  }
  // One call for acme/mini, two for acme/none and two for acme/null make 5. The blank reference is
  // refused before the resolver is asked and adds nothing.
  EXPECT_EQ(resolved, 5) << "a failure was kept";
  // A hub made without a resolver reports an error that names the reference instead of calling an
  // empty function.
  auto unwired = skillModelHub(nullptr).get(Context(), "acme/mini");
  ASSERT_FALSE(unwired);
  EXPECT_EQ(unwired.error().message(), R"(no model resolver is wired, cannot resolve "acme/mini")");
}

// An agent can be forked onto if it is the root or lies below it. Here main reaches helper and
// scribe directly and deep through helper, while loner stands alone; being defined in the same
// configuration is not enough.
TEST(SkillAgentHub, ForksOnlyTheRootAndAgentsOfItsOwnTree) {
  BuilderTree tree;
  tree.put("agents/main.md", agentFile("model: acme/chat\nsubagents: [helper, scribe]"));
  tree.put("agents/helper.md", agentFile("model: acme/chat\nsubagents: [deep]"));
  tree.put("agents/deep.md", agentFile("model: acme/chat"));
  tree.put("agents/scribe.md", agentFile("model: acme/chat"));
  tree.put("agents/loner.md", agentFile("model: acme/chat"));
  // Two levels are what main needs to reach deep: main to helper, then helper to deep. The error
  // text below relies on this when it lists deep as available.
  tree.put("server/config.yaml", "agent:\n  max_depth: 2\n");
  tree.start();
  const auto snap = tree.builder->currentSnapshot();
  ASSERT_NE(snap, nullptr);
  // Makes the hubs as they would be for an entry agent named root, from the sub-agents the
  // snapshot holds for it. No turn has to run, so the agent hub can be asked directly.
  const auto hubsOf = [&](const std::string& root) {
    return tree.builder->newSkillHubs(snap, snap->agents.agents.at(root).Sub, root, {}, {});
  };

  auto ghost = hubsOf("main").agent->get(Context(), "ghost", nullptr);
  ASSERT_FALSE(ghost);
  EXPECT_EQ(ghost.error().message(),
            R"(agent "ghost" is not declared under "main" (available: deep, helper, scribe))");
  // main exists in the snapshot, but not under loner. With no sub-agents the message says "none"
  // in place of a list.
  auto lonely = hubsOf("loner").agent->get(Context(), "main", nullptr);
  ASSERT_FALSE(lonely);
  EXPECT_EQ(lonely.error().message(), R"(agent "main" is not declared under "loner" (available: none))");

  // The root without a model is its pooled agent.
  const auto pooled = tree.must("main");
  // The name is trimmed before it is compared with the root. Equal pointers show that the pooled
  // agent is reused rather than a second one built.
  auto self = hubsOf("main").agent->get(Context(), " main ", nullptr);
  ASSERT_TRUE(self) << self.error().message();
  EXPECT_EQ(*self, pooled.Agent);

  // An empty name stands for the root: get is called with "" and the error speaks of "main".
  auto unwired = skillAgentHub(nullptr, nullptr, "main", {}, {}, {}).get(Context(), "", nullptr);
  ASSERT_FALSE(unwired);
  EXPECT_EQ(unwired.error().message(), R"(no builder is wired for skill agent "main")");
}

// Three states are told apart: no skills directory gives no handler and no warning, a directory
// gives one handler, and a directory without a file backend gives no handler and one warning.
// Skills are an extra, so the failure is logged and does not stop the agent from being built.
TEST(SkillHandlers, AMiddlewareThatCannotBeMadeIsLoggedAndLeavesTheAgentWithoutSkills) {
  BuilderTree tree;
  tree.start();
  const auto snap = tree.builder->currentSnapshot();
  ASSERT_NE(snap, nullptr);
  const auto hubs = tree.builder->newSkillHubs(snap, {}, "main", {}, {});
  const auto heavy = snap->heavyDepsOf(Context());
  ASSERT_TRUE(heavy) << heavy.error().message();
  const std::string warning = "[agent] skill middleware disabled";

  EXPECT_TRUE(tree.builder->skillHandlers(Context(), (*heavy)->backend, hubs, {}).empty())
      << "no skills directory";
  // The directory appears after the builder has started and the snapshot was taken, and the next
  // call already picks it up.
  tree.put("skills/pdf/SKILL.md", skillFile("name: pdf\ndescription: Reads PDFs", "PDF text."));
  EXPECT_EQ(tree.builder->skillHandlers(Context(), (*heavy)->backend, hubs, {}).size(), 1u);
  // Checked after both calls so far, so it also shows that a missing directory is not treated as a
  // fault.
  EXPECT_TRUE(tree.logs->with_message(warning).empty());

  EXPECT_TRUE(tree.builder->skillHandlers(Context(), nullptr, hubs, {}).empty());
  const auto warned = tree.logs->with_message(warning);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, logging::kWarn);
  EXPECT_EQ(attr_text(warned[0], "err"), "skill backend: no file backend");
}

// The pointer leads into request, which must outlive it; callers therefore keep the request in a
// local variable. Null means that the request has no tools at all or none of that name.
const json* toolNamed(const json& request, std::string_view name) {
  const auto tools = request.find("tools");
  if (tools == request.end()) return nullptr;
  for (const auto& t : *tools) {
    if (t["function"]["name"] == name) return &t;
  }
  return nullptr;
}

// The skills of the starter layout: pdf, a fork onto helper and one onto the entry agent itself,
// both on acme/mini, and one onto scribe, which writes.
class SkillTree : public ::testing::Test {
 protected:
  // Writes everything but the entry agent and does not start the tree. Each test calls mainWith
  // for that, because the skills main lists differ from test to test.
  void SetUp() override {
    tree.put("skills/pdf-tools/SKILL.md", skillFile("name: pdf\ndescription: Reads PDFs", "PDF text."));
    tree.put(
        "skills/research/SKILL.md",
        skillFile("name: research\ndescription: Finds out\ncontext: fork\nagent: helper\nmodel: acme/mini",
                  "Research this."));
    tree.put("skills/rethink/SKILL.md",
             skillFile("name: rethink\ndescription: Thinks again\ncontext: fork\nmodel: acme/mini",
                       "Rethink it."));
    tree.put(
        "skills/write-it/SKILL.md",
        skillFile("name: write-it\ndescription: Writes\ncontext: fork\nagent: scribe", "Write the file."));
    tree.put("agents/helper.md", agentFile("model: acme/chat", "Help."));
    tree.put("agents/scribe.md", agentFile("model: acme/chat\ntools: [write_file]", "Write."));
  }
  // skills is pasted into the front matter as YAML, so it has to be a whole list, such as
  // "[research]" or "[]".
  void mainWith(std::string_view skills) {
    tree.put("agents/main.md",
             agentFile("model: acme/chat\ntools: [skill]\nsubagents: [helper, scribe]\nskills: " +
                           std::string(skills),
                       "You are main."));
    tree.start();
  }
  // A turn in which main calls the skill, the fork answers, then main; the turn's requests.
  std::vector<json> forkTurn(const std::string& skill, const std::string& answer) {
    // The endpoint answers in the order of the pushes, so the three replies give three requests:
    // r[0] is main's first, r[1] the fork's, and r[2] main's again with the fork's answer in it.
    tree.llm.push(callReply("c1", "skill", {{"skill", skill}}));
    tree.llm.push(chat_reply(answer));
    tree.llm.push(chat_reply("done"));
    EXPECT_EQ(runTurn(tree.must().Agent, "go").kind, framework::RunOutcome::Kind::completed);
    return requests();
  }
  // Holds all requests since the tree was made, not just those of the last turn. A test with
  // several turns has to pick by index.
  std::vector<json> requests() const {
    std::vector<json> out;
    for (const auto& r : tree.llm.requests()) out.push_back(r.json());
    return out;
  }

  BuilderTree tree;
};

TEST_F(SkillTree, AnEmptyListGetsTheToolWithNoSkillsAndAMissingNameIsLoggedAtEveryBuild) {
  mainWith("[]");
  tree.llm.push(chat_reply("hi"));
  ASSERT_EQ(runTurn(tree.must().Agent, "hello").kind, framework::RunOutcome::Kind::completed);
  const json first = requests().at(0);
  const json* skill = toolNamed(first, "skill");
  ASSERT_NE(skill, nullptr) << "no skill tool";
  EXPECT_THAT((*skill)["function"]["description"].get<std::string>(), HasSubstr("No skills are available."));

  // Rewrites main while the tree is running; the next must() builds from the new text. The skill
  // is listed by its folder but offered to the model under its own name, pdf.
  tree.write("agents/main.md", agentFile("model: acme/chat\ntools: [skill]\nskills: [pdf-tools, ghost]"));
  tree.llm.push(chat_reply("hi"));
  ASSERT_EQ(runTurn(tree.must().Agent, "hello").kind, framework::RunOutcome::Kind::completed);
  const json second = requests().at(1);
  const json* listed = toolNamed(second, "skill");
  ASSERT_NE(listed, nullptr);
  EXPECT_THAT((*listed)["function"]["description"].get<std::string>(), HasSubstr("- pdf: Reads PDFs"));
  tree.write("agents/main.md", agentFile("model: acme/chat\ntools: [skill]\nskills: [ghost]", "Changed."));
  // No turn is needed here: building the agent is what logs the warning.
  tree.must();
  const auto warned = tree.logs->with_message("[agent] the skill is not in the skills directory");
  // One warning comes from the build with [pdf-tools, ghost] and one from the build with [ghost].
  // The first build, with an empty list, adds none.
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(attr_text(warned[1], "skill"), "ghost");
}

// The skill's model wins over the one in helper's own file, acme/chat. The fork starts from
// helper's instruction alone, gets the skill text as its last message, and its answer returns to
// main as the result of the tool call.
TEST_F(SkillTree, ASkillForksOntoASubAgentWithTheSkillsModel) {
  mainWith("[research]");
  const auto r = forkTurn("research", "researched");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[1]["model"], "mini");
  EXPECT_EQ(r[1]["messages"][0]["content"], "Help.");
  EXPECT_EQ(r[1]["messages"].back()["content"], "Research this.");
  EXPECT_EQ(toolNamed(r[1], "skill"), nullptr) << "a sub-agent fork has the skill tool";
  EXPECT_EQ(r[2]["messages"].back()["role"], "tool");
  EXPECT_EQ(r[2]["messages"].back()["content"], "researched");
}

// Unlike a fork onto a sub-agent, this one keeps what an entry agent has: the base instruction
// before its own text, and the skill tool. Only its model changes, from chat to mini.
TEST_F(SkillTree, ASkillForksOntoTheEntryAgentWithAnotherModel) {
  mainWith("[rethink]");
  const auto r = forkTurn("rethink", "rethought");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0]["model"], "chat");
  EXPECT_EQ(r[1]["model"], "mini");
  EXPECT_EQ(r[1]["messages"][0]["content"], kBaseInstruction + "\n\nYou are main.");
  EXPECT_EQ(r[1]["messages"].back()["content"], "Rethink it.");
  EXPECT_NE(toolNamed(r[1], "skill"), nullptr) << "the root's fork lost its skill tool";
  EXPECT_EQ(r[2]["messages"].back()["content"], "rethought");
}

TEST_F(SkillTree, AForkWhoseToolAsksForApprovalStopsTheTurnAndResumesThroughTheSkill) {
  ASSERT_TRUE(approval::RegisterTypedValues());
  mainWith("[write-it]");
  const std::string target = tree.project() + "/out.txt";
  // The approval info is compared as text. Dumping sorts the keys, so "content" comes before
  // "file_path" however the object was written.
  const std::string args = json{{"file_path", target}, {"content", "hi"}}.dump();
  // Two replies are enough for this part: main calls the skill, the fork calls write_file, and the
  // turn stops there to wait for the approval.
  tree.llm.push(callReply("c1", "skill", {{"skill", "write-it"}}));
  tree.llm.push(callReply("c2", "write_file", json::parse(args)));
  const auto agent = tree.must().Agent;
  const auto stopped = runTurn(agent, "go");
  ASSERT_EQ(stopped.kind, framework::RunOutcome::Kind::interrupted)
      << (stopped.error ? stopped.error->message() : "");
  ASSERT_EQ(stopped.interrupts.size(), 1u);
  const auto* info = stopped.interrupts[0].info.get<approval::ApprovalInfo>();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(*info, (approval::ApprovalInfo{"write_file", args}));
  // The tool must not have run before it was approved.
  EXPECT_FALSE(fs::exists(target));

  tree.llm.push(chat_reply("written"));
  tree.llm.push(chat_reply("done"));
  framework::Runner runner({.agent = agent, .streaming = false});
  // The decision is tied to the interrupt by its id, and run_state carries the stopped turn into a
  // new runner. The fork then writes the file and uses the reply "written", and main uses "done".
  auto resumed =
      runner.resume(Context(), stopped.run_state,
                    {{stopped.interrupts[0].id,
                      framework::TypedValue::of(approval::Decision{.Approved = true, .Reason = ""})}});
  ASSERT_TRUE(resumed) << resumed.error().message();
  const auto done = testing::finish(*resumed);
  ASSERT_EQ(done.kind, framework::RunOutcome::Kind::completed) << (done.error ? done.error->message() : "");
  EXPECT_EQ(fs::read_file(target).value_or(""), "hi");
  // The last request is main's. That it ends with the fork's answer shows that the resumed fork
  // returned through the skill call that started it.
  EXPECT_EQ(requests().back()["messages"].back()["content"], "written");
}

}  // namespace
}  // namespace tessarune::build
