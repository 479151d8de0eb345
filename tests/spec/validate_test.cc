/*
 * Loads small configuration trees and checks which are refused, which load, and which load with
 * notices. Team writes YAML and front-matter files into a private directory, and load() reads them
 * through a new service each time, so a test can overwrite a file through team.t and load again. A
 * refusal comes back as the error of the Result, while notices belong to a configuration that did
 * load, so the notice tests assert success first. Expected texts are compared as written, so
 * rewording a message in the loader means changing it here as well.
 */
#include <gtest/gtest.h>

#include "spec/service.h"
#include "tree.h"

namespace tessarune::spec {
namespace {

using testing::agent;
using testing::Tree;
using Strings = std::vector<std::string>;
using Agents = std::vector<std::pair<std::string, std::string>>;

// A tree with one provider p declaring a chat model m (with a context window) and an embedding
// model e, and the agents given as id -> front matter.
struct Team {
  // The tree starts empty, without the fixtures, so p is the only provider. With an empty server
  // string no server file is written and the default settings apply.
  explicit Team(const Agents& agents, std::string server = "") {
    // A test that needs other models replaces this whole file before it loads; nothing is merged
    // with the text written here.
    t.put("llm/p.yaml",
          "type: t\nbase_url: u\nmodels:\n  - {id: m, context_window: 1000}\n  - {id: e, kind: embedding}\n");
    for (const auto& [id, front] : agents) t.put("agents/" + id + ".md", agent(front));
    if (!server.empty()) t.put("server/config.yaml", server);
  }
  // In calls like Team(...).load() the Team and its Tree are destroyed at the end of the
  // statement, so the returned configuration has to stay usable without them.
  Result<ConfigPtr> load() const { return t.service()->Load(); }
  Tree t;
};

// The notices of a load, less the provider's missing key.
Strings validationNotices(const Config& c) {
  Strings out;
  for (const Notice& n : c.Notices()) {
    // Path and message are joined, so one expected string pins both the file a notice points to
    // and its wording.
    if (!n.Message.starts_with("no key for this provider")) out.push_back(n.Path + ": " + n.Message);
  }
  return out;
}

// Of the seven entries, ls and read_* draw no notice. The two unknown names get one each in list
// order, then comes skill, and last a single notice that gathers both MCP servers.
TEST(Validate, ToolNotices) {
  Team team(Agents{
      {"main", "model: p/m\ntools: [ls, request_get, read_*, mcp__github__*, mcp__x__y, kb_search, skill]"}});
  auto got = team.load();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const std::string builtin =
      "ls, read_file, write_file, edit_file, glob, grep, execute, task, write_todos, skill";
  EXPECT_EQ(
      validationNotices(**got),
      (Strings{
          "agents/main.md: tools names \"request_get\", which is not a tool that exists — the built-in "
          "tools are " +
              builtin + ", and a provider's tool exists only when its file under tools/ is written",
          "agents/main.md: tools names \"kb_search\", which is not a tool that exists — the built-in tools "
          "are " +
              builtin + ", and a provider's tool exists only when its file under tools/ is written",
          "agents/main.md: tools names the \"skill\" tool but skills is empty — the agent can ask for a "
          "skill "
          "and there is none to load",
          "agents/main.md: agent main names MCP tools in tools: (github, x), but the tools list does not "
          "name MCP tools — mcps: is what mounts a server and gives the agent its tools; drop those lines, "
          "and add the server to mcps: if the agent should have its tools",
      }));

  // A tool file and a knowledge base make their tools known.
  team.t.put("tools/http.yaml", "methods: [get]\n");
  // The model has to be p/e, which Team declares as an embedding model; a chat model or an
  // undeclared one would fail the load before any notice could be read.
  team.t.put("tools/kb.yaml", "corpus_dir: docs\nmodel: p/e\n");
  // The tree holds no file for skill s, so the empty result expected below also shows that a
  // non-empty skills list is enough to silence the skill notice.
  team.t.put("agents/main.md", agent("model: p/m\nskills: [s]\ntools: [request_get, kb_search, skill]"));
  got = team.load();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The streamed text is evaluated only when the expectation fails, so [0] is not reached with an
  // empty list.
  EXPECT_TRUE(validationNotices(**got).empty()) << validationNotices(**got)[0];
}

// Only pct needs the missing window: 50% of an unknown size cannot be worked out. The agent tok
// gives an absolute count, off turns compaction off, and main uses p/m, which declares a window.
TEST(Validate, CompactionWindowNotice) {
  Team team(Agents{{"main", "model: p/m"},
                   {"pct", "model: p/w\nsummarize_at: 50%"},
                   {"tok", "model: p/w\nsummarize_at: 900"},
                   {"off", "model: p/w\nsummarize_at: off"}});
  team.t.put("llm/p.yaml", "type: t\nbase_url: u\nmodels: [{id: m, context_window: 10}, {id: w}]\n");
  auto got = team.load();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(
      validationNotices(**got),
      (Strings{"llm/p.yaml: the model p/w declares no context_window — automatic compaction is inactive "
               "for agent pct; declare context_window, or set summarize_at to an absolute token count"}));
}

TEST(Validate, KnowledgeBaseRules) {
  struct Case {
    const char* kb;
    const char* error;  // "" when the tree loads
  };
  // What counts is where a path ends up: docs/../notes comes out as notes and loads, while ..
  // alone leaves the root. For dimensions, 0 means unknown and loads, but -1 is refused. The last
  // row has no corpus_dir, so its bad model and index go unremarked.
  const Case cases[] = {
      {"corpus_dir: /data\nmodel: p/e\n",
       "kb.corpus_dir must be relative to the project root, got an absolute path \"/data\"; the index and "
       "its "
       "corpus must have the same lifetime"},
      {"corpus_dir: ..\nmodel: p/e\n",
       "kb.corpus_dir must stay inside the project root, got \"..\", which climbs out of it with \"..\"; the "
       "index and its corpus must have the same lifetime"},
      {"corpus_dir: docs/../notes\nindex: team-notes\nmodel: p/e\n", ""},
      {"corpus_dir: docs\nindex: ''\nmodel: p/e\n",
       "kb.index must be a plain name, a directory under <data>/kb/; got \"\""},
      {"corpus_dir: docs\nindex: a/b\nmodel: p/e\n",
       "kb.index must be a plain name, a directory under <data>/kb/; got \"a/b\""},
      {"corpus_dir: docs\n",
       "kb.model is required when kb.corpus_dir is set; it must reference a model declared with kind: "
       "embedding under llm/"},
      {"corpus_dir: docs\nmodel: p/none\n", "kb.model p/none is not declared under llm/"},
      {"corpus_dir: docs\nmodel: p/neg\n",
       "kb.model p/neg declares dimensions: -1; it must be a positive count or omitted (0 = unknown, learned "
       "at index time)"},
      {"corpus_dir: docs\nmodel: p/zero\n", ""},
      {"model: p/none\nindex: ../x\n", ""},  // off: nothing is tested
  };
  // Each case gets a tree of its own, so no knowledge-base file carries over to the next.
  for (const Case& c : cases) {
    Team team(Agents{{"main", "model: p/m"}});
    team.t.put(
        "llm/p.yaml",
        "type: t\nbase_url: u\nmodels:\n  - {id: m}\n  - {id: e, kind: embedding}\n"
        "  - {id: neg, kind: embedding, dimensions: -1}\n  - {id: zero, kind: embedding, dimensions: 0}\n");
    team.t.put("tools/kb.yaml", c.kb);
    auto got = team.load();
    // An expected error is recognised by its first character, since comparing the pointer with ""
    // would not compare text.
    if (*c.error == '\0') {
      EXPECT_TRUE(got.has_value()) << c.kb << ": " << got.error().message();
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.kb;
    EXPECT_EQ(got.error().message(), c.error) << c.kb;
    // The message itself does not name the file; a caller learns it from the FileError, so both
    // are checked.
    ASSERT_NE(as<FileError>(got.error()), nullptr) << c.kb;
    EXPECT_EQ(as<FileError>(got.error())->Path, "tools/kb.yaml");
  }
}

TEST(Validate, TeamDepthAgainstTheCap) {
  // The chain main, a, b is 2 deep. It is refused under the default cap and under 0, so 0 does not
  // lift the limit, and it loads under 2, so a depth equal to the cap is admitted.
  const Agents chain = {
      {"main", "model: p/m\nsubagents: [a]"}, {"a", "model: p/m\nsubagents: [b]"}, {"b", "model: p/m"}};
  EXPECT_FALSE(Team(chain).load().has_value());
  EXPECT_FALSE(Team(chain, "agent: {max_depth: 0}\n").load().has_value());
  EXPECT_TRUE(Team(chain, "agent: {max_depth: 2}\n").load().has_value());

  // b is met at depth 1 and 2 but expanded once: the team is 2 deep.
  auto wide = Team(Agents{{"main", "model: p/m\nsubagents: [a, b]"},
                          {"a", "model: p/m\nsubagents: [b]"},
                          {"b", "model: p/m"}})
                  .load();
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().message(),
            "agent main has a team nested to depth 2, hitting the cap of 1; raise server/config.yaml "
            "agent.max_depth or reduce the subagents nesting");
}

// Under a very high cap, a team deeper than the agent specs can build is refused, so every
// generation that loads also builds.
TEST(Validate, ATeamDeeperThanTheSpecsCanBuildIsRefused) {
  // Builds a single line of agents, main, a1, a2 and so on, whose depth is one less than their
  // number: chainOf(3) gives main, a1, a2 and depth 2. The last agent gets no subagents line,
  // which ends the chain.
  const auto chainOf = [](int agents) {
    Agents out;
    for (int i = 0; i < agents; ++i) {
      const std::string id = i == 0 ? "main" : "a" + std::to_string(i);
      std::string front = "model: p/m";
      if (i + 1 < agents) front += "\nsubagents: [a" + std::to_string(i + 1) + "]";
      out.emplace_back(id, front);
    }
    return out;
  };
  // 65 agents are 64 levels deep, exactly the limit, so the tree must load and its specs must
  // build too.
  auto fits = Team(chainOf(65), "agent: {max_depth: 100}\n").load();
  ASSERT_TRUE(fits.has_value()) << fits.error().message();
  EXPECT_TRUE((*fits)->AgentSpecs().has_value());

  // One agent more makes 65 levels. The cap of 100 would allow that, so the refusal comes from the
  // build limit.
  auto deep = Team(chainOf(66), "agent: {max_depth: 100}\n").load();
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(),
            "agent main has a team nested to depth 65, deeper than the 64 levels an agent tree can be built "
            "with; reduce the subagents nesting");

  // Under a cap of 64 the same team meets the cap first.
  auto capped = Team(chainOf(66), "agent: {max_depth: 64}\n").load();
  ASSERT_FALSE(capped.has_value());
  EXPECT_TRUE(capped.error().message().starts_with(
      "agent main has a team nested to depth 65, hitting the cap of 64"));
}

TEST(Validate, ReasoningAndSelfCycles) {
  Team team(Agents{{"main", "model: p/m\nreasoning: high"}});
  // The levels declared for m are the only ones an agent on it may ask for. The model free
  // declares none, and then any value is accepted, as the second load shows.
  team.t.put(
      "llm/p.yaml",
      "type: t\nbase_url: u\nmodels:\n  - {id: m, reasoning: {low: {}, medium: {}}}\n  - {id: free}\n");
  auto got = team.load();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "agents/main.md: reasoning \"high\" is not declared by p/m — the model declares: low, medium");

  team.t.put("agents/main.md", agent("model: p/free\nreasoning: anything"));
  EXPECT_TRUE(team.load().has_value());

  team.t.put("agents/main.md", agent("model: p/free\nsubagents: [main]"));
  got = team.load();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "subagents contains a cycle: main → main");
  // A cycle is a fault of the team and not of one file, so the error carries no FileError and a
  // caller must not count on a path.
  EXPECT_EQ(as<FileError>(got.error()), nullptr);
}

}  // namespace
}  // namespace tessarune::spec
