// Tool introspection over a real builder: each agent's verdicts before and after a real turn, the
// policy's view, and the description rule — on the builder's trees and as a table of pairs.
#include "build/introspect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "builder_tree.h"

namespace tessarune::build {
namespace {

using ::tessarune::testing::chat_reply;
using testing::agentFile;
using testing::BuilderTree;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::IsSubsetOf;

// The result points into the vector passed in. A temporary vector works only when the pointer is
// used within the same expression, as in the chained checks below. When the name is missing, the
// failure is recorded and null is returned, so a caller that goes on to use the pointer should
// assert on it first.
const ToolVerdict* find(const std::vector<ToolVerdict>& verdicts, std::string_view name) {
  for (const ToolVerdict& v : verdicts) {
    if (v.Name == name) return &v;
  }
  ADD_FAILURE() << "no verdict for " << name;
  return nullptr;
}

std::vector<std::string> names(const std::vector<ToolVerdict>& verdicts) {
  std::vector<std::string> out;
  for (const ToolVerdict& v : verdicts) out.push_back(v.Name);
  return out;
}

class Introspection : public ::testing::Test {
 protected:
  // The files are set up so that permission and availability differ: write_file is allowed but
  // missing from main's tools, request_get has methods but no allows entry, and lookup is allowed
  // on a server that no agent mounts. The name scribble belongs only to helper.
  void SetUp() override {
    tree.put("tools/http.yaml", "methods: [get]\n");
    tree.put("tools/filesystem.yaml", "allows: [write_file]\n");
    tree.put("mcps/srv.yaml", "command: srv\nallows: [lookup]\n");  // mounted by nobody: never started
    tree.put("agents/main.md",
             agentFile("model: acme/chat\ntools: [ls, config_*, task]\nsubagents: [helper]"));
    tree.put("agents/helper.md", agentFile("model: acme/mini\ndescription: Helps\ntools: [scribble]"));
    tree.start();
  }
  BuilderTree tree;
};

TEST_F(Introspection, EffectiveToolsJudgeEveryKnownNameForOneAgent) {
  const auto verdicts = tree.builder->EffectiveTools("main");
  const auto all = names(verdicts);
  // Callers can rely on the order by name.
  EXPECT_TRUE(std::ranges::is_sorted(all));
  // The reserved names are judged even when the agent cannot use them, so the view also explains
  // why a tool is missing.
  for (std::string_view reserved : decl::BuiltinAndConfigToolNames) {
    EXPECT_NE(std::ranges::find(all, reserved), all.end()) << reserved;
  }
  EXPECT_EQ(std::ranges::find(all, "scribble"), all.end()) << "another agent's tools are not judged";

  struct Case {
    std::string name, tier, blocked, reason;
  };
  // Tier and Blocked are independent answers. For example, write_file gets allow from
  // filesystem.yaml and is still not_loaded, because main's list lacks it, and Reason names that
  // list. For the server's tool the list at fault is mcps instead.
  for (const Case& c : std::vector<Case>{
           {"ls", "allow", "", ""},
           {"config_get", "ask", "", ""},  // through the pattern
           {"config_*", "ask", "", ""},    // the pattern as written
           {"write_file", "allow", "not_loaded", "tools"},
           {"request_get", "ask", "not_loaded", "tools"},
           {"mcp__srv__lookup", "allow", "not_mounted", "mcps"},
       }) {
    // The whole struct is compared, which also pins Present and ObservedKnown to false: no turn
    // has run in this test, so nothing has been observed yet.
    const ToolVerdict* v = find(verdicts, c.name);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(*v, (ToolVerdict{.Name = c.name,
                               .Tier = c.tier,
                               .Blocked = c.blocked,
                               .Present = false,
                               .ObservedKnown = false,
                               .Reason = c.reason}));
    // Reached depends on Blocked alone; a tool with the ask tier still counts as reached.
    EXPECT_EQ(v->Reached(), c.blocked.empty()) << c.name;
  }

  // An empty or unknown id is the default agent's view; a known one is its own.
  EXPECT_EQ(tree.builder->EffectiveTools(""), verdicts);
  EXPECT_EQ(tree.builder->EffectiveTools("ghost"), verdicts);
  EXPECT_EQ(find(tree.builder->EffectiveTools("helper"), "ls")->Blocked, "not_loaded");
  // With no turn recorded for this id, the answer is a default Observed whose Known is false, not
  // an error.
  EXPECT_EQ(tree.builder->RuntimeTools("ghost"), (Observed{}));
}

TEST_F(Introspection, AfterARealTurnTheObservedNamesAreWhatTheFrameworkOffered) {
  // Known separates an agent that has not run from one that ran and was offered no tools.
  EXPECT_FALSE(tree.builder->RuntimeTools("main").Known);
  // The reply has to be queued before the turn, since the turn asks the model for it while
  // running.
  tree.llm.push(chat_reply("hello"));
  const auto outcome = testing::runTurn(tree.must("main").Agent, "hi");
  ASSERT_EQ(outcome.kind, framework::RunOutcome::Kind::completed)
      << (outcome.error ? outcome.error->message() : "");

  const Observed seen = tree.builder->RuntimeTools("main");
  EXPECT_TRUE(seen.Known);
  EXPECT_TRUE(std::ranges::is_sorted(seen.Names));
  // The list includes names that main cannot reach, such as grep and write_file, so the
  // observation is taken before the agent's own filter removes them.
  for (const char* offered : {"config_write", "execute", "grep", "ls", "request_get", "write_file"}) {
    EXPECT_TRUE(seen.Has(offered)) << offered;
  }
  // The model was offered the reachable part of them.
  std::vector<std::string> sent;
  // The first request body shows what was left after filtering. Comparing it with the observed
  // names proves that the filter only removes: ls is in both sets, while grep is observed but
  // never sent.
  const nlohmann::json request = tree.llm.requests().at(0).json();
  for (const auto& t : request["tools"]) sent.push_back(t["function"]["name"]);
  EXPECT_THAT(sent, IsSubsetOf(seen.Names));
  EXPECT_THAT(sent, ::testing::Contains("ls"));
  EXPECT_THAT(sent, ::testing::Not(::testing::Contains("grep")));

  const auto verdicts = tree.builder->EffectiveTools("main");
  const ToolVerdict* grep = find(verdicts, "grep");
  ASSERT_NE(grep, nullptr);
  // Present reports what the framework offered and Blocked reports what the agent's lists permit,
  // so both can hold for the same tool.
  EXPECT_TRUE(grep->Present) << "offered, then removed by the table";
  EXPECT_TRUE(grep->ObservedKnown);
  EXPECT_EQ(grep->Blocked, "not_loaded");
  EXPECT_FALSE(find(verdicts, "mcp__srv__lookup")->Present);

  EXPECT_FALSE(tree.builder->RuntimeTools("helper").Known) << "helper's table has not filtered a turn";
  // An empty id resolves to the default agent here, which is main.
  EXPECT_EQ(tree.builder->RuntimeTools(""), seen);
}

TEST_F(Introspection, PolicyToolsShowTiersOfEveryAgentsToolsAndBlockNothing) {
  tree.llm.push(chat_reply("hello"));
  // The turn is needed for the ObservedKnown and Present checks below, because the policy view
  // takes its observations from the default agent.
  ASSERT_EQ(testing::runTurn(tree.must("main").Agent, "hi").kind, framework::RunOutcome::Kind::completed);
  const auto verdicts = tree.builder->PolicyTools();
  const auto all = names(verdicts);
  EXPECT_TRUE(std::ranges::is_sorted(all));
  EXPECT_NE(std::ranges::find(all, "scribble"), all.end()) << "a sub-agent's tools are judged";
  // No agent's lists are applied in this view, so even write_file, which is blocked for main,
  // comes back reached and with an empty reason.
  for (const ToolVerdict& v : verdicts) {
    EXPECT_TRUE(v.Reached()) << v.Name;
    EXPECT_EQ(v.Reason, "") << v.Name;
    EXPECT_TRUE(v.ObservedKnown) << "the default agent has run";
  }
  EXPECT_EQ(find(verdicts, "write_file")->Tier, "allow");
  // No allows list mentions scribble, and the name still gets a tier: ask.
  EXPECT_EQ(find(verdicts, "scribble")->Tier, "ask");
  EXPECT_TRUE(find(verdicts, "execute")->Present);
  // It belongs to helper, and only main has run, so it was not among the offered names.
  EXPECT_FALSE(find(verdicts, "scribble")->Present);
}

TEST(IntrospectionWithoutTree, EveryViewIsEmpty) {
  // The live configuration is newly made and nothing has been published to it. Each view has to
  // return its empty value in that state instead of reading a tree.
  auto builder = NewBuilder(std::make_shared<testing::liveConfig>());
  EXPECT_THAT(builder->EffectiveTools("main"), IsEmpty());
  EXPECT_EQ(builder->RuntimeTools("main"), (Observed{}));
  EXPECT_THAT(builder->PolicyTools(), IsEmpty());
  EXPECT_THAT(builder->DescriptionVerdicts(), IsEmpty());
}

TEST(DescriptionVerdicts, SimilarAgentsListEachOtherAndBlankOnesAreNeverDistinct) {
  BuilderTree tree;
  tree.put("agents/main.md", agentFile("model: acme/chat\ndescription: The entry agent"));
  tree.put("agents/reader.md", agentFile("model: acme/mini\ndescription: Reads files and sums them up"));
  tree.put("agents/lector.md",
           agentFile("model: acme/mini\ndescription: \"reads files, and SUMS them up!\""));
  tree.put("agents/quiet.md", agentFile("model: acme/mini\ndescription: \"   \""));
  tree.put("agents/dots.md", agentFile("model: acme/mini\ndescription: \"...\""));
  tree.start();
  // Verdicts come back in order of agent id, not in the order the files were written. The
  // description of dots holds characters but no letters, so it is not Empty, matches nothing and
  // counts as distinct. The one of quiet is only spaces, so it is Empty and not distinct, although
  // it has no duplicates either.
  EXPECT_THAT(
      tree.builder->DescriptionVerdicts(),
      ElementsAre(DescriptionVerdict{.AgentID = "dots", .Empty = false, .Duplicates = {}, .Distinct = true},
                  DescriptionVerdict{.AgentID = "lector", .Empty = false, .Duplicates = {"reader"}},
                  DescriptionVerdict{.AgentID = "main", .Empty = false, .Duplicates = {}, .Distinct = true},
                  DescriptionVerdict{.AgentID = "quiet", .Empty = true, .Duplicates = {}, .Distinct = false},
                  DescriptionVerdict{.AgentID = "reader", .Empty = false, .Duplicates = {"lector"}}));
}

TEST(DescriptionSimilarity, JaccardOfLetterAndDigitPairsAtLeastFourFifths) {
  struct Case {
    std::string a, b;
    bool similar;
  };
  // Similarity is the number of shared pairs divided by the number of different pairs in both
  // texts, and 0.8 itself passes. Pairs are made of whole letters, not bytes: the two Chinese
  // texts that differ have five pairs each and share only the last one, which gives 1 of 9. Case
  // is ignored beyond ASCII too, as the Greek row shows.
  for (const Case& c : std::vector<Case>{
           {"abcd", "abce", false},    // 2 of 4 pairs: 0.5
           {"abcde", "abcdef", true},  // 4 of 5: exactly 0.8
           {"Reads Files", "reads files", true},
           {"ab cd", "abcd", true},  // pairs run across what is dropped
           {"read-files!", "READ FILES", true},
           {"!!!", "!!!", false},  // no letters: no tokens
           {"a", "a", false},      // one letter: no pair
           {"数据分析助手", "数据分析助手。", true},
           {"数据分析助手", "代码审查助手", false},
           {"ΣΟΦΙΑ 42", "σοφια42", true},
       }) {
    EXPECT_EQ(similarDescriptions(c.a, c.b), c.similar) << c.a << " ~ " << c.b;
    // The reversed call guards the mutual listing of duplicates: if the rule depended on the
    // order, one agent could name another that does not name it back.
    EXPECT_EQ(similarDescriptions(c.b, c.a), c.similar) << "symmetric: " << c.b << " ~ " << c.a;
  }
  // Dropping spaces and punctuation and lowering the case leaves abab1, whose pairs are ab, ba, ab
  // and b1. The repeated pair is kept once, and the result is sorted, with the digit before the
  // letters.
  EXPECT_THAT(descriptionTokens("  AbAb, 1 "), ElementsAre("ab", "b1", "ba"));
}

}  // namespace
}  // namespace tessarune::build
