// The adapters that give the API the builder's views: every field the API reads arrives, in the
// builder's order, and empty lists stay present and empty.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "build/builder.h"
#include "cmd/tessarune/api_sources.h"
#include "support/eventually.h"
#include "support/fake_mcp.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "tree.h"

namespace tessarune::cmd {
namespace {

// A tree, its first generation in a live holder, and a builder over both.
class AdapterTree : public ::testing::Test {
 protected:
  // The key for the provider acme has to be in the environment before start() loads the tree,
  // because keys are read when a configuration loads. AGENTKIT_SKILLS_DIR is unset so that a value
  // inherited from the shell cannot reach the tests.
  void SetUp() override { env.unset("AGENTKIT_SKILLS_DIR").set("LLM_ACME_API_KEY", "test"); }
  // The builder is still null when start() failed before its last line, hence the check.
  void TearDown() override {
    if (builder) builder->Close();
  }
  // The tree written with mainFront, its generation in the holder, and the builder.
  void start(std::string_view mainFront = "") {
    // Files a test wants in the first generation must be written before start(), since the tree is
    // loaded here once.
    testing::writeTree(dir, "root", "http://127.0.0.1:9/v1", mainFront);
    const testing::LoadedTree tree = testing::loadTree(dir);
    // A fatal assertion returns from start() alone, not from the test, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_NE(tree.cfg, nullptr);
    holder->set(tree.cfg);
    builder = build::NewBuilder(holder, {build::WithConfigService(tree.svc)});
  }

  // Members are destroyed in reverse order, so the fixture lets go of its builder before the
  // holder, the environment and the directory.
  tessarune::testing::TempDir dir;
  tessarune::testing::ScopedEnv env;
  std::shared_ptr<agentConfig> holder = std::make_shared<agentConfig>();
  std::shared_ptr<build::Builder> builder;
};

TEST_F(AdapterTree, ToolAndMcpViewsCarryEveryFieldButTheBlockedLayer) {
  // The description repeats word for word the one start() gives main below, which is what makes
  // helper a duplicate in the description verdicts.
  dir.write("root/agents/helper.md", "---\ndescription: Plans the work.\nmodel: acme/chat\n---\nHelper.\n");
  dir.write("root/mcps/srv.yaml",
            "command: " + tessarune::testing::fake_mcp_server() + "\nargs: [\"--tools=alpha,beta\"]\n");
  ASSERT_NO_FATAL_FAILURE(start("description: Plans the work.\ntools: [write_todos]\nmcps: [srv]\n"));

  mcpAdapter mcps(builder);
  std::vector<api::MCPServerView> views;
  // The server is a separate process and its tools arrive some time after start(), so the view is
  // polled until both alpha and beta are listed.
  ASSERT_TRUE(tessarune::testing::eventually([&] {
    views = mcps.MCPServers(Context(), "main");
    return views.size() == 1 && views[0].Tools.size() == 2;
  })) << "the MCP server never listed its tools";
  const auto own = builder->MCPServers(Context(), "main");
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(views[0].Name, own[0].Name);
  EXPECT_EQ(views[0].Transport, own[0].Transport);
  EXPECT_EQ(views[0].Status, own[0].Status);
  EXPECT_EQ(views[0].Error, own[0].Error);
  for (size_t i = 0; i < own[0].Tools.size(); ++i) {
    const auto& want = own[0].Tools[i];
    const auto& got = views[0].Tools[i];
    // std::tie compares the five fields as one tuple, so a field the adapter dropped or swapped
    // fails here.
    EXPECT_EQ(std::tie(got.Name, got.ExposedName, got.Tier, got.Status, got.Reason),
              std::tie(want.Name, want.ExposedName, want.Tier, want.Status, want.Reason));
  }

  toolsAdapter tools(builder);
  const auto verdicts = tools.EffectiveTools("helper");
  const auto ownVerdicts = builder->EffectiveTools("helper");
  ASSERT_EQ(verdicts.size(), ownVerdicts.size());
  // Records whether the builder blocked anything; without one blocked verdict the comparison would
  // not cover a verdict whose Blocked layer the view leaves out.
  bool blocked = false;
  for (size_t i = 0; i < verdicts.size(); ++i) {
    const auto& want = ownVerdicts[i];
    const auto& got = verdicts[i];
    EXPECT_EQ(std::tie(got.Name, got.Tier, got.Reason, got.Present, got.ObservedKnown),
              std::tie(want.Name, want.Tier, want.Reason, want.Present, want.ObservedKnown));
    blocked = blocked || !want.Blocked.empty();
  }
  EXPECT_TRUE(blocked) << "helper loads no tool, so some verdict should be blocked";
  EXPECT_EQ(tools.PolicyTools().size(), builder->PolicyTools().size());

  const auto descriptions = tools.DescriptionVerdicts();
  // One verdict for each of the two agents, helper before main.
  ASSERT_EQ(descriptions.size(), 2u);
  EXPECT_EQ(descriptions[0].AgentID, "helper");
  EXPECT_EQ(descriptions[0].Duplicates, std::vector<std::string>{"main"});
  EXPECT_FALSE(descriptions[0].Distinct);
  EXPECT_FALSE(descriptions[1].Empty);

  const api::Observed observed = tools.RuntimeTools("main");
  EXPECT_EQ(observed.Known, builder->RuntimeTools("main").Known);
  EXPECT_EQ(observed.Names, builder->RuntimeTools("main").Names);
}

TEST_F(AdapterTree, EmptyViewsAreEmptyListsAndErrorsPassUnchanged) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_TRUE(mcpAdapter(builder).MCPServers(Context(), "main").empty());
  EXPECT_TRUE(skillsSource(dir / "root", obs::Discard())().empty());

  // An unknown agent has to give the builder's own message, with no prefix added by the adapter.
  auto none = compactorAdapter(builder).Summarizer(Context(), "nope");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), builder->SummarizerFor(Context(), "nope").error().message());
  EXPECT_TRUE(compactorAdapter(builder).Summarizer(Context(), "main"));
}

TEST_F(AdapterTree, SkillsAreReadAtEveryCall) {
  ASSERT_NO_FATAL_FAILURE(start());
  const api::SkillsSource skills = skillsSource(dir / "root", obs::Discard());
  // The same source object is called before and after the file appears; one that kept its first
  // answer would still return an empty list below.
  EXPECT_TRUE(skills().empty());
  dir.write("root/skills/notes/SKILL.md", "---\nname: notes\ndescription: Takes notes.\n---\nBody.\n");
  const auto listed = skills();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "notes");
  EXPECT_EQ(listed[0].description, "Takes notes.");
  // The file names no context, so this is the value filled in when it is absent.
  EXPECT_EQ(listed[0].context, "inline");
}

}  // namespace
}  // namespace tessarune::cmd
