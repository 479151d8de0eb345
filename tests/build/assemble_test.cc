// Node assembly: built agents run real turns against the fake OpenAI endpoint (instructions,
// delegation through task, the depth limit, trusted writes in a sub-agent), and the chains and
// settings every node gets.
#include "build/assemble.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "build/call_guard.h"
#include "build/gate.h"
#include "builder_tree.h"
#include "contract/contract.h"
#include "framework/summarize.h"
#include "support/fake_model.h"

namespace tessarune::build {
namespace {

using ::tessarune::testing::chat_reply;
using ::tessarune::testing::FakeTool;
using testing::agentFile;
using testing::BuilderTree;
using testing::callReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::runTurn;
using json = nlohmann::json;

// A request without a "tools" key counts as offering none instead of raising an error.
std::vector<std::string> toolNames(const json& request) {
  std::vector<std::string> out;
  for (const auto& t : request.value("tools", json::array())) out.push_back(t["function"]["name"]);
  return out;
}

// One turn in which the entry agent hands a task to helper and then answers; the bodies of the
// three model requests, or none when the turn did not complete.
std::vector<json> delegatedTurn(BuilderTree& tree, const std::string& task, const std::string& helperAnswer) {
  // The fake endpoint hands out replies in the order they were pushed: the entry agent delegates,
  // the helper answers, the entry agent closes. Request 0 is therefore the entry agent's, 1 the
  // helper's and 2 the entry agent's again.
  tree.llm.push(callReply("c1", "task", {{"subagent_type", "helper"}, {"description", task}}));
  tree.llm.push(chat_reply(helperAnswer));
  tree.llm.push(chat_reply("all done"));
  const auto outcome = runTurn(tree.must().Agent, "go");
  // Callers check for three requests before indexing, so the empty result stops them there.
  if (outcome.kind != framework::RunOutcome::Kind::completed) {
    ADD_FAILURE() << "the turn did not complete: " << (outcome.error ? outcome.error->message() : "");
    return {};
  }
  std::vector<json> out;
  for (const auto& r : tree.llm.requests()) out.push_back(r.json());
  return out;
}

bool offers(const json& request, const std::string& tool) {
  const auto names = toolNames(request);
  return std::ranges::find(names, tool) != names.end();
}

TEST(Turn, EntryAgentCarriesTheBaseInstructionAndReachesItsSubAgentThroughTask) {
  BuilderTree tree;
  tree.put("agents/main.md",
           agentFile("model: acme/chat\ntools: [task]\nsubagents: [helper]", "You are main."));
  tree.put("agents/helper.md",
           agentFile("model: acme/mini\ndescription: Looks things up", "Look things up."));
  // The block has blanks around it on purpose: the helper's instruction below shows it trimmed and
  // followed by one empty line, while the entry agent's does not contain it.
  tree.start({WithRoundBlock([](const Context&) { return "  ROUND BLOCK\n"; })});
  const auto requests = delegatedTurn(tree, "find it", "found it");
  ASSERT_EQ(requests.size(), 3u);

  const json& entry = requests[0];
  EXPECT_EQ(entry["model"], "chat");
  EXPECT_EQ(entry["messages"][0]["role"], "system");
  // The entry agent's own text follows the base instruction; the sub-agent's request further down
  // has no base instruction.
  EXPECT_EQ(entry["messages"][0]["content"], kBaseInstruction + "\n\nYou are main.");
  EXPECT_TRUE(offers(entry, "task"));

  const json& sub = requests[1];
  EXPECT_EQ(sub["model"], "mini");
  EXPECT_EQ(sub["messages"][0]["content"], "ROUND BLOCK\n\nLook things up.");
  EXPECT_EQ(sub["messages"][1]["content"], "find it");
  // The helper has no sub-agents of its own, so it is offered no task tool.
  EXPECT_FALSE(offers(sub, "task"));

  const json& last = requests[2];
  // The helper's answer returns to the entry agent as the result of its task call.
  EXPECT_EQ(last["messages"].back()["role"], "tool");
  EXPECT_EQ(last["messages"].back()["content"], "found it");
}

// The load refuses a tree nested deeper than agent.max_depth, so the generation with depth 1 over
// three levels is the loaded one with its setting changed in memory.
TEST(Turn, MaxDepthDecidesWhetherASubAgentMayDelegate) {
  for (int depth : {1, 2}) {
    SCOPED_TRACE("max_depth " + std::to_string(depth));
    BuilderTree tree;
    tree.put("server/config.yaml", "agent:\n  max_depth: 2\n");
    tree.put("agents/main.md", agentFile("model: acme/chat\ntools: [task]\nsubagents: [helper]"));
    tree.put("agents/helper.md", agentFile("model: acme/mini\ntools: [task]\nsubagents: [deep]"));
    tree.put("agents/deep.md", agentFile("model: acme/mini\ndescription: Digs deeper"));
    tree.start();
    // The current configuration is copied, changed and published as a new one, so the shared
    // generation is not altered in place. This must happen before the build inside delegatedTurn.
    auto cfg = std::make_shared<spec::Config>(*tree.holder->Current());
    cfg->Server.Agent.MaxDepth = depth;
    tree.holder->Publish(cfg);
    const auto requests = delegatedTurn(tree, "look", "looked");
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_TRUE(offers(requests[0], "task"));
    // The entry agent runs at depth 0 and the helper at depth 1. With a limit of 1 the helper has
    // reached it and loses task; with 2 it keeps it.
    EXPECT_EQ(offers(requests[1], "task"), depth == 2);
  }
}

TEST(Turn, TrustedModeWaivesASubAgentsWriteInsideTheProjectAsForTheEntryAgent) {
  BuilderTree tree;
  tree.put("agents/main.md", agentFile("model: acme/chat\ntools: [task]\nsubagents: [helper]"));
  tree.put("agents/helper.md", agentFile("model: acme/mini\ntools: [write_file]"));
  tree.start();
  const std::string target = tree.project() + "/notes.txt";
  // Four replies in order: the entry agent delegates, the helper writes, the helper finishes, the
  // entry agent finishes.
  tree.llm.push(callReply("c1", "task", {{"subagent_type", "helper"}, {"description", "write"}}));
  tree.llm.push(callReply("c2", "write_file", {{"file_path", target}, {"content", "hello"}}));
  tree.llm.push(chat_reply("written"));
  tree.llm.push(chat_reply("done"));

  // The mode and the project root are set on the entry turn only and must reach the sub-agent
  // through the context. Otherwise its write would stop for approval and the run would not
  // complete.
  const Context ctx = fsx::WithProjectRoot(contract::WithMode(Context(), "trusted"), tree.project());
  const auto outcome = runTurn(tree.must().Agent, "go", ctx);
  ASSERT_EQ(outcome.kind, framework::RunOutcome::Kind::completed)
      << (outcome.error ? outcome.error->message() : "");
  EXPECT_EQ(fs::read_file(target).value_or(""), "hello");
}

// Records what every node is constructed from, then builds it.
struct Recorded {
  std::string name;
  std::string instruction;
  int maxIterations = 0;
  std::vector<std::shared_ptr<framework::Middleware>> chain;
  // Names in the order the sub-agents were handed over, which the assembly test compares.
  std::vector<std::string> subAgents;
};

// Replaces the global newDeepAgent hook while it lives and restores it on destruction. It must
// exist before the build it observes, and since the hook is shared and captures this object,
// recorders must not overlap out of order.
class Recorder {
 public:
  Recorder() : saved_(newDeepAgent) {
    newDeepAgent = [this](const Context& ctx, framework::DeepAgentConfig cfg) {
      // The fields are copied out first because the configuration is moved into the real
      // constructor below.
      Recorded r{cfg.agent.name, cfg.agent.instruction, cfg.agent.max_iterations, cfg.agent.middlewares, {}};
      for (const auto& sub : cfg.sub_agents) r.subAgents.push_back(sub->name());
      nodes.push_back(std::move(r));
      return framework::new_deep_agent(ctx, std::move(cfg));
    };
  }
  ~Recorder() { newDeepAgent = saved_; }
  const Recorded& node(const std::string& name) const {
    for (const auto& r : nodes) {
      if (r.name == name) return r;
    }
    ADD_FAILURE() << "no node " << name;
    // Static, so the returned reference stays valid after the failure is reported.
    static const Recorded none;
    return none;
  }

  std::vector<Recorded> nodes;

 private:
  deepAgentFn saved_;
};

// Also true for derived types, and false for a null pointer.
template <class T>
bool isA(const std::shared_ptr<framework::Middleware>& m) {
  return dynamic_cast<T*>(m.get()) != nullptr;
}

// Rows 2 to 6 of a chain in order; row 7 is the tool-error middleware, none of these.
void expectToolRows(const std::vector<std::shared_ptr<framework::Middleware>>& chain) {
  // Row numbers start at 2 here, so row n is chain[n - 2]. A failed assertion leaves only this
  // helper, not the calling test, which is why callers check the exact size themselves first.
  ASSERT_GE(chain.size(), 6u);
  EXPECT_TRUE(isA<callGuardMiddleware>(chain[0]));
  EXPECT_TRUE(isA<filterMiddleware>(chain[1]));
  EXPECT_TRUE(isA<approvalMiddleware>(chain[2]));
  EXPECT_TRUE(isA<depthGuard>(chain[3]));
  EXPECT_TRUE(isA<unknownToolScope>(chain[4]));
  // The tool-error middleware is recognised only by being none of the other types.
  EXPECT_FALSE(isA<callGuardMiddleware>(chain[5]) || isA<filterMiddleware>(chain[5]) ||
               isA<approvalMiddleware>(chain[5]) || isA<depthGuard>(chain[5]) ||
               isA<unknownToolScope>(chain[5]) || isA<roundBlockMiddleware>(chain[5]));
}

TEST(Assembly, ChainsInstructionsAndIterationLimitsOfEachNode) {
  for (bool round : {false, true}) {
    SCOPED_TRACE(round ? "with a round block" : "without a round block");
    BuilderTree tree;
    // The body is blank, so the entry agent's instruction must be the base text alone, with no
    // separator left at its end.
    tree.put("agents/main.md", agentFile("model: acme/chat\nsubagents: [helper, capped]", "  "));
    tree.put("agents/helper.md", agentFile("model: acme/mini", "Help."));
    tree.put("agents/capped.md", agentFile("model: acme/mini\nmax_iterations: 3", "Capped."));
    tree.start(round ? std::vector<BuilderOption>{WithRoundBlock([](const Context&) { return "R"; })}
                     : std::vector<BuilderOption>{});
    // Created after start() and before must(), so it sees the build of this round's tree.
    Recorder rec;
    tree.must();
    ASSERT_EQ(rec.nodes.size(), 3u);

    const Recorded& main = rec.node("main");
    EXPECT_EQ(main.instruction, kBaseInstruction);
    EXPECT_EQ(main.maxIterations, 50);
    // The entry agent's chain is seven long in both rounds, as the round block is added to
    // sub-agents only.
    EXPECT_THAT(main.subAgents, ElementsAre("helper", "capped"));
    // acme/chat has a window, so the default threshold adds compaction; acme/mini has none.
    ASSERT_EQ(main.chain.size(), 7u);
    expectToolRows(main.chain);
    EXPECT_TRUE(isA<framework::SummarizationMiddleware>(main.chain[6]));

    for (const char* name : {"helper", "capped"}) {
      const Recorded& sub = rec.node(name);
      EXPECT_FALSE(sub.instruction.starts_with(kBaseInstruction));
      // Six tool rows, plus the round block at the end when one is configured.
      ASSERT_EQ(sub.chain.size(), round ? 7u : 6u);
      expectToolRows(sub.chain);
      if (round) {
        EXPECT_TRUE(isA<roundBlockMiddleware>(sub.chain[6]));
      }
    }
    EXPECT_EQ(rec.node("helper").instruction, "Help.");
    EXPECT_EQ(rec.node("helper").maxIterations, 50) << "a sub-agent without a limit takes the entry agent's";
    EXPECT_EQ(rec.node("capped").maxIterations, 3);
  }
}

// acme/embed is an embedding model, which no chat client is made for.
TEST(Assembly, ModelFailuresAreWrappedOnlyInsideTheEntryAgentsTree) {
  BuilderTree direct;
  direct.put("agents/main.md", agentFile("model: acme/embed"));
  direct.start();
  // The expected message is taken from a direct call, so the test checks the wrapping and not the
  // wording of the model error.
  auto model = BuildModel(Context(), *direct.holder->Current(), "acme/embed", {}, std::nullopt);
  ASSERT_FALSE(model);
  auto entry = direct.build();
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().message(), model.error().message()) << "the entry agent's own model is not wrapped";

  BuilderTree nested;
  nested.put("agents/main.md", agentFile("model: acme/chat\nsubagents: [helper]"));
  nested.put("agents/helper.md", agentFile("model: acme/embed"));
  nested.start();
  auto sub = nested.build();
  ASSERT_FALSE(sub);
  // The prefix names the path through the tree, entry agent first, then the sub-agent that failed.
  EXPECT_EQ(sub.error().message(),
            R"(build agent "main": build sub-agent "helper": )" + model.error().message());
  // A failed build must leave nothing stored in the builder.
  EXPECT_EQ(nested.builder->Stats().entries, 0u);
}

TEST(DepthGuard, RemovesTaskFromTheMaximumDepthOn) {
  auto tool = [](std::string name) {
    return FakeTool::invokable(std::move(name),
                               [](const Context&, const std::string&) { return std::string(); });
  };
  const ToolPtr broken = FakeTool::broken("task", Error("no info"));
  // With a limit of 1 the tool list is untouched at depth 0 and loses task from depth 1 on.
  depthGuard guard(1);
  for (int64_t depth : {0, 1, 2}) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    Context ctx;
    // Each pass through a guard returns a context one level deeper. The high limit of 100 and the
    // null run context let this loop raise the depth alone.
    for (int64_t i = 0; i < depth; ++i) ctx = *depthGuard(100).before_agent(ctx, nullptr);
    ASSERT_EQ(depthOf(ctx), depth);
    framework::AgentRunContext run{"", {tool("ls"), tool("task"), broken}};
    auto inner = guard.before_agent(ctx, &run);
    ASSERT_TRUE(inner);
    EXPECT_EQ(depthOf(*inner), depth + 1);
    // At depth 1 and 2 the list keeps ls and the broken tool.
    EXPECT_EQ(run.tools.size(), depth >= 1 ? 2u : 3u);
    EXPECT_EQ(run.tools.back(), broken) << "a tool whose info fails stays";
  }
}

// A blank block leaves the instruction unchanged; any other is trimmed and set before it with one
// empty line between, as "root: /p\n\nOwn." shows.
TEST(RoundBlock, PutsAnyNonBlankBlockInFrontOfTheInstruction) {
  struct Case {
    std::string block;
    std::string want;
  };
  for (const Case& c :
       std::vector<Case>{{" \n\t", "Own."}, {"", "Own."}, {"\nroot: /p\n", "root: /p\n\nOwn."}}) {
    roundBlockMiddleware mw([&](const Context&) { return c.block; });
    framework::AgentRunContext run{"Own.", {}};
    ASSERT_TRUE(mw.before_agent(Context(), &run));
    EXPECT_EQ(run.instruction, c.want);
  }
}

}  // namespace
}  // namespace tessarune::build
