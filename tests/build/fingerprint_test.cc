// Tree fingerprints on configuration trees on disk: the feed byte for byte, what changes which
// agent's fingerprint and what does not, the live MCP tool lists of a real server, and the cases
// only a direct call meets (no files at all, a cycle).
#include "build/fingerprint.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "builder_tree.h"
#include "support/fake_mcp.h"

namespace tessarune::build {
namespace {

using namespace std::chrono_literals;
using testing::agentFile;
using testing::BuilderTree;

class Fingerprints : public ::testing::Test {
 protected:
  void SetUp() override {
    svc = tree.service();
    ASSERT_NE(svc, nullptr);
  }
  // The table of the tree as it is on disk now.
  std::shared_ptr<const depTable> deps(const mcpToolsFn& live = {}, std::string skillsDir = "") {
    // Load runs on each call, so a test can rewrite files with tree.put and call deps again to see
    // the effect. The result stays in cfg while computeDeps reads through the raw pointer.
    auto cfg = svc->Load();
    EXPECT_TRUE(cfg) << cfg.error().message();
    return computeDeps(cfg->get(), svc.get(), skillsDir, live);
  }
  // Takes a path relative to the configuration root, the same form that keys the files map and
  // appears in the feed.
  std::string digestOf(std::string_view rel) { return hashBytes(tree.dir.read(path::join("root", rel))); }

  BuilderTree tree;
  std::shared_ptr<spec::Service> svc;
};

TEST_F(Fingerprints, FeedOfAnAgentIsExactlyItsDependencies) {
  // The agent mixes the cases that matter: a tool pattern and an exact tool name, a mounted
  // server, one skill that exists and one that does not, and a sub-agent.
  tree.put("agents/main.md", agentFile("model: acme/chat\ntools: [config_*, read_file]\nmcps: [srv]\n"
                                       "skills: [notes, absent]\nsubagents: [helper]"));
  tree.put("agents/helper.md", agentFile("model: acme/mini"));
  tree.put("mcps/srv.yaml", "command: srv\n");
  tree.put("tools/config.yaml", "allows: [config_get]\n");
  tree.put("tools/filesystem.yaml", "allows: [read_file]\n");
  tree.put("skills/notes/SKILL.md", "---\nname: notes\ndescription: d\n---\nNotes.\n");
  // The names are returned out of order on purpose for the check: the live line must list them
  // sorted, as alpha,zeta, so a server's listing order cannot alter the fingerprint.
  const auto live = [](const std::string& server) {
    return server == "srv" ? std::vector<std::string>{"zeta", "alpha"} : std::vector<std::string>{};
  };
  const auto table = deps(live, tree.root() + "/skills");
  ASSERT_NE(table, nullptr);
  // These references point into the table, which the local shared pointer keeps alive to the end
  // of the test.
  const agentDeps& main = table->at("main");
  const agentDeps& helper = table->at("helper");

  // The config_* pattern reaches config_get, so this entry is a hash over two lines: the allowed
  // name and the digest of the whole file. There is no newline after the second line, and adding
  // one would change the hash.
  const std::string configLine = hashBytes("allow config_get\nconfig " + digestOf("tools/config.yaml"));
  // Files that contribute nothing still have an entry, with an empty digest. The absent skill is
  // therefore already a dependency, and the four tool files that main's tools do not reach are
  // listed too. The helper's own file is not here, because a sub-agent counts only through its
  // fingerprint.
  EXPECT_EQ(main.files, (std::map<std::string, std::string>{
                            {"agents/main.md", digestOf("agents/main.md")},
                            {"llm/acme.yaml", digestOf("llm/acme.yaml")},
                            {"mcps/srv.yaml", digestOf("mcps/srv.yaml")},
                            {"skills/absent/SKILL.md", ""},
                            {"skills/notes/SKILL.md", digestOf("skills/notes/SKILL.md")},
                            {"tools/config.yaml", configLine},
                            {"tools/filesystem.yaml", digestOf("tools/filesystem.yaml")},
                            {"tools/http.yaml", ""},
                            {"tools/kb.yaml", ""},
                            {"tools/web_search.yaml", ""},
                            {"tools/wikipedia.yaml", ""},
                        }));
  EXPECT_EQ(main.live, (std::vector<std::string>{"mcp srv alpha,zeta"}));

  // The order is fixed: the agent line, the file lines in the map's key order, the live lines,
  // then the children. An empty digest leaves the space after the path in place, and each line
  // ends with a newline. Any change to this layout changes every fingerprint.
  const std::string feed =
      "agent main\n"
      "file agents/main.md " +
      digestOf("agents/main.md") +
      "\n"
      "file llm/acme.yaml " +
      digestOf("llm/acme.yaml") +
      "\n"
      "file mcps/srv.yaml " +
      digestOf("mcps/srv.yaml") +
      "\n"
      "file skills/absent/SKILL.md \n"
      "file skills/notes/SKILL.md " +
      digestOf("skills/notes/SKILL.md") +
      "\n"
      "file tools/config.yaml " +
      configLine +
      "\n"
      "file tools/filesystem.yaml " +
      digestOf("tools/filesystem.yaml") +
      "\n"
      "file tools/http.yaml \n"
      "file tools/kb.yaml \n"
      "file tools/web_search.yaml \n"
      "file tools/wikipedia.yaml \n"
      "live mcp srv alpha,zeta\n"
      "child helper=" +
      helper.fingerprint + "\n";
  EXPECT_EQ(main.fingerprint, hashBytes(feed));
}

TEST_F(Fingerprints, ChangesReachTheAgentsAboveAndNoOthers) {
  // From main through helper to deep is two hops, the same number as the max_depth set here. The
  // agent solo stays outside that chain and serves as the control.
  tree.put("server/config.yaml", "agent:\n  max_depth: 2\n");
  tree.put("agents/main.md", agentFile("model: acme/chat\nsubagents: [helper]"));
  tree.put("agents/helper.md", agentFile("model: acme/mini\nsubagents: [deep]"));
  tree.put("agents/deep.md", agentFile("model: acme/mini", "Deep."));
  tree.put("agents/solo.md", agentFile("model: acme/mini"));
  const auto before = deps();
  EXPECT_EQ(*deps(), *before) << "two loads of the same files differ";

  // Only the body of deep.md changes. Its new fingerprint enters helper's child line, and helper's
  // new fingerprint enters main's, so one edit climbs the whole chain.
  tree.put("agents/deep.md", agentFile("model: acme/mini", "Deeper."));
  const auto after = deps();
  for (const char* id : {"main", "helper", "deep"}) {
    EXPECT_NE(after->at(id).fingerprint, before->at(id).fingerprint) << id;
  }
  EXPECT_EQ(after->at("solo").fingerprint, before->at("solo").fingerprint);
  // The change reaches main only through its child line; the file digests recorded for main stay
  // the same.
  EXPECT_EQ(after->at("main").files, before->at("main").files) << "a sub-agent's file is not the parent's";
}

TEST_F(Fingerprints, ToolFilesCountOnlyWhereTheAgentsToolsReachThem) {
  // One tool file is seen in three ways: through a pattern, through an exact name, and by an agent
  // that does not use it at all.
  tree.put("agents/pattern.md", agentFile("model: acme/chat\ntools: [request_*]"));
  tree.put("agents/exact.md", agentFile("model: acme/chat\ntools: [request_get]"));
  tree.put("agents/none.md", agentFile("model: acme/chat\ntools: [read_file]"));
  tree.put("tools/http.yaml", "methods: [get, post]\ntimeout: 30s\nallows: [request_get]\n");
  const auto first = deps();
  EXPECT_EQ(first->at("pattern").files.at("tools/http.yaml"), hashBytes("allow request_get"))
      << "a prefix expands against the built-in names only: no config line";
  EXPECT_EQ(first->at("none").files.at("tools/http.yaml"), "");

  // Adding request_post extends the allow lines the pattern agent hashes. The agent with the exact
  // name changes as well, although it never names request_post, because the edited file counts for
  // it beyond its own tool.
  tree.put("tools/http.yaml", "methods: [get, post]\ntimeout: 30s\nallows: [request_get, request_post]\n");
  const auto allowed = deps();
  EXPECT_EQ(allowed->at("pattern").files.at("tools/http.yaml"),
            hashBytes("allow request_get\nallow request_post"));
  EXPECT_NE(allowed->at("pattern").fingerprint, first->at("pattern").fingerprint);
  EXPECT_NE(allowed->at("exact").fingerprint, first->at("exact").fingerprint);
  EXPECT_EQ(allowed->at("none").fingerprint, first->at("none").fingerprint);

  // Only the timeout differs here. The pattern agent hashes nothing but allow lines and keeps its
  // fingerprint, while the agent with the exact name gets a new one. This is the step that
  // separates the two kinds of reach.
  tree.put("tools/http.yaml", "methods: [get, post]\ntimeout: 40s\nallows: [request_get, request_post]\n");
  const auto retimed = deps();
  EXPECT_EQ(retimed->at("pattern").fingerprint, allowed->at("pattern").fingerprint);
  EXPECT_NE(retimed->at("exact").fingerprint, allowed->at("exact").fingerprint);
  EXPECT_EQ(retimed->at("none").fingerprint, allowed->at("none").fingerprint);
}

TEST(FingerprintOf, AgentWithNothingFeedsSixEmptyToolFileLines) {
  // The configuration is built in memory, with no service, no skills directory and no live
  // callback, so nothing but the agent id and the fixed tool file names can enter the feed.
  spec::Config cfg;
  cfg.Agents["x"] = decl::Agent{.ID = "x"};
  const auto table = computeDeps(&cfg, nullptr, "", {});
  EXPECT_EQ(table->at("x").fingerprint, hashBytes("agent x\n"
                                                  "file tools/config.yaml \n"
                                                  "file tools/filesystem.yaml \n"
                                                  "file tools/http.yaml \n"
                                                  "file tools/kb.yaml \n"
                                                  "file tools/web_search.yaml \n"
                                                  "file tools/wikipedia.yaml \n"));
  // Without a configuration the result is a null table, not an empty one, so a caller has to check
  // the pointer before a lookup.
  EXPECT_EQ(computeDeps(nullptr, nullptr, "", {}), nullptr);
}

TEST(FingerprintOf, CycleGivesTheClosingAgentACycleFingerprint) {
  spec::Config cfg;
  // The agents a and b name each other, and b also names ghost, which the configuration does not
  // contain.
  cfg.Agents["a"] = decl::Agent{.ID = "a", .SubAgents = {"b"}};
  cfg.Agents["b"] = decl::Agent{.ID = "b", .SubAgents = {"a", "ghost"}};
  const auto table = computeDeps(&cfg, nullptr, "", {});
  const agentDeps& a = table->at("a");
  const agentDeps& b = table->at("b");
  // The walk goes from a to b and meets a again before a is finished, so b records a=cycle:a
  // instead of recursing forever. The unknown ghost leaves an empty value after its equals sign.
  // The order of the two children follows the order in SubAgents.
  EXPECT_EQ(b.fingerprint, fingerprintOf("b", b.files, {}, {"a=cycle:a", "ghost="}));
  // Once b is finished, a is hashed with b's real fingerprint, so only the link that closes the
  // cycle carries the cycle text.
  EXPECT_EQ(a.fingerprint, fingerprintOf("a", a.files, {}, {"b=" + b.fingerprint}));
  EXPECT_FALSE(table->contains("ghost"));
}

TEST(TreeFingerprint, FollowsTheToolsAServerListsButNoContentFreeChange) {
  BuilderTree tree;
  // The list of tools lies outside the configuration root and reaches the server through an
  // argument. Changing it later alters what the server lists without changing any configuration
  // file.
  const std::string toolsFile = tree.dir / "srv.tools";
  tree.dir.write("srv.tools", "echo");
  tree.put("mcps/srv.yaml", "command: " + ::tessarune::testing::fake_mcp_server() +
                                "\nargs: [\"--tools-file=" + toolsFile + "\"]\n");
  tree.put("agents/main.md", agentFile("model: acme/chat\nmcps: [srv]"));
  tree.put("agents/plain.md", agentFile("model: acme/chat"));
  // The counter is shared with the callback, which keeps it alive for as long as the manager holds
  // the callback. It is atomic so that the test can move the time while another thread reads it.
  auto now = std::make_shared<std::atomic<int64_t>>(0);
  // The builder has to exist before its clock can be replaced, and the clock is replaced before
  // publish so that the work publish sets off reads the test's time.
  tree.make();
  // The listing age is read on the manager's clock, which the test moves.
  tree.builder->mcp().now = [now] { return Clock::time_point(std::chrono::seconds(now->load())); };
  tree.publish();
  const auto waitListed = [&](const std::vector<std::string>& want) {
    // The listing arrives in the background, so this polls up to 500 times with 20 ms between
    // tries, about ten seconds. The final comparison makes a timeout come back as false.
    for (int i = 0; i < 500 && tree.builder->mcp().ToolsOf("srv") != want; ++i)
      std::this_thread::sleep_for(20ms);
    return tree.builder->mcp().ToolsOf("srv") == want;
  };

  // The wait has to come before the first must call: a listing that arrived afterwards would
  // change main's fingerprint and spoil the comparisons below.
  ASSERT_TRUE(waitListed({"echo"}));
  const auto listed = tree.must("main");
  const auto plain = tree.must("plain");

  tree.put("server/config.yaml", "listen_addr: 127.0.0.1:9999\n");
  tree.publish();
  EXPECT_EQ(tree.must("main").Agent, listed.Agent) << "a setting no agent depends on rebuilt the agent";

  // Nothing is published after this write. Moving the clock by 31 seconds ages the earlier
  // listing, and the next must call already sees the new tool without another wait.
  tree.dir.write("srv.tools", "echo,fresh");
  *now += 31;
  const auto relisted = tree.must("main");
  EXPECT_EQ(tree.builder->mcp().ToolsOf("srv"), (std::vector<std::string>{"echo", "fresh"}));
  EXPECT_NE(relisted.TreeFingerprint, listed.TreeFingerprint);
  EXPECT_NE(relisted.Agent, listed.Agent);
  // The plain agent mounts no server, so the new listing leaves its fingerprint alone.
  EXPECT_EQ(tree.must("plain").TreeFingerprint, plain.TreeFingerprint);
}

}  // namespace
}  // namespace tessarune::build
