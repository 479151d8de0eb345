// The impact answer of config_get: the running tree's dependency table against the tree on disk, on
// real trees changed on disk after the snapshot, and the three views over tables made by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build/config_tools.h"
#include "config_tree.h"
#include "spec/write.h"

namespace tessarune::build {
namespace {

using testing::agentFile;
using testing::ConfigTree;
using ::testing::ElementsAre;

// Asks config_get for its impact answer over a tree on disk. publish() makes the files as they
// stand the running tree, and a put after it changes the disk alone, so the order of the two
// decides which side of the comparison an edit lands on.
class Impact : public ConfigTree {
 protected:
  // An empty path leaves the key out of the arguments, which asks about the whole tree. The answer
  // keeps the order of its keys, so tests can check that too.
  json::Ordered impact(std::string_view path = "") {
    json::Json args{{"impact", true}};
    if (!path.empty()) args["path"] = path;
    return answer("config_get", json::encode(args));
  }
};

TEST_F(Impact, OfTheWholeTreeListsChangedFilesAndRebuilds) {
  publish();
  EXPECT_EQ(impact(), json::parse_ordered(R"({"source":"running","changedFiles":[],"rebuilds":[]})").value());

  // A new agent is rebuilt; its own files with a digest are changed, the tool files it does not use
  // (no digest) are not.
  tree.put("agents/c.md", agentFile("model: acme/mini"));
  // Nobody touched llm/acme.yaml. It is listed because c is new, and the files in a new agent's
  // entry count as changed for that agent.
  EXPECT_EQ(impact(), json::parse_ordered(R"({"source":"running",
                         "changedFiles":["agents/c.md","llm/acme.yaml"],"rebuilds":["c"]})")
                          .value());
  const auto one = impact("agents/c.md");
  EXPECT_EQ(one["dependents"], json::Ordered::array({"c"}));
  EXPECT_EQ(one["changed"], true);
}

TEST_F(Impact, OfAFileNoAgentUsesNamesNoDependentsButWhatElseChanged) {
  tree.put("mcps/unused.yaml", "command: unused\n");
  tree.put("agents/b.md", agentFile("model: acme/mini"));
  publish();
  tree.put("mcps/unused.yaml", "command: still-unused\n");
  tree.put("agents/b.md", agentFile("model: acme/mini", "Changed."));
  // The file did change on disk, but no agent's entry lists it, so there is no digest to compare
  // and changed is false. The rebuilds still cover the whole tree, which is why b appears.
  const auto a = impact("mcps/unused.yaml");
  EXPECT_EQ(a, json::parse_ordered(R"({"path":"mcps/unused.yaml","source":"running","dependents":[],
                                       "rebuilds":["b"],"changed":false})")
                   .value());
}

TEST_F(Impact, OfASubAgentsFileRebuildsItsParentWithoutMakingItADependent) {
  tree.put("agents/main.md", agentFile("model: acme/chat\ntools: [task]\nsubagents: [helper]"));
  tree.put("agents/helper.md", agentFile("model: acme/mini\ndescription: Helps"));
  publish();
  // Disk and running tree are still equal here, so the dependents come from who uses the file, not
  // from a change.
  EXPECT_EQ(impact("agents/helper.md")["changed"], false);
  EXPECT_EQ(impact("agents/helper.md")["dependents"], json::Ordered::array({"helper"}));

  tree.put("agents/helper.md", agentFile("model: acme/mini\ndescription: Helps more"));
  const auto a = impact("agents/./helper.md");
  EXPECT_EQ(a["path"], "agents/helper.md") << "the path in the tables' form";
  EXPECT_EQ(a["dependents"], json::Ordered::array({"helper"}));
  // main is rebuilt because its sub-agent changed, though helper's file is not among main's own,
  // which is why the dependents above name helper alone.
  EXPECT_EQ(a["rebuilds"], json::Ordered::array({"helper", "main"}));
  EXPECT_EQ(a["changed"], true);
  // When no restart is needed the key is left out, not set to false.
  EXPECT_FALSE(a.contains("requiresRestart"));
}

TEST_F(Impact, ServerSettingsOrWatchingOffRequireARestart) {
  tree.put("server/config.yaml", "listen_addr: 127.0.0.1:9999\n");
  publish();
  const auto server = impact("server/config.yaml");
  EXPECT_THAT(keys(server),
              ElementsAre("path", "source", "dependents", "rebuilds", "changed", "requiresRestart"));
  EXPECT_EQ(server["requiresRestart"], true);
  // Same running tree, other file: the restart is asked for by the server's path, not by the tree
  // having server settings.
  EXPECT_FALSE(impact("agents/main.md").contains("requiresRestart"));

  // With watching off an edit to an agent's file needs a restart as well. The publish brings that
  // setting into the running tree.
  tree.put("server/config.yaml", "watch:\n  enabled: false\n");
  publish();
  EXPECT_EQ(impact("agents/main.md")["requiresRestart"], true);
}

TEST_F(Impact, RefusesABrokenDiskTreeAndPathsTheReadGateRefuses) {
  publish();
  // The refusal is the read gate's message word for word, with no tool name in front.
  EXPECT_EQ(refusal("config_get", R"({"impact":true,"path":"../x.md"})"),
            spec::ValidateReadPath("../x.md").error().message());
  // Broken after the publish, so the running tree is still good; the answer fails because the disk
  // side of the comparison cannot be built.
  tree.put("agents/main.md", "---\nmodel: [\n---\n");
  EXPECT_THAT(refusal("config_get", R"({"impact":true})"),
              ::testing::StartsWith("the configuration on disk does not load: "));

  // Called directly, since the tool of a published tree comes with a service.
  auto unwired = impactAnswer(nullptr, *snap->cfg, snap->deps.get(), {}, "", "");
  ASSERT_FALSE(unwired);
  EXPECT_EQ(unwired.error().message(), "config_get: no configuration service is wired");
}

// The rules only hand-made tables reach: agents that vanished, paths an agent no longer depends
// on, and agents only the running table has.
TEST(ImpactView, ComparesOnlyWhatTheDiskTreeHas) {
  // gone exists in this table alone, kept differs in fingerprint and files, and same is equal in
  // both, so each rule below has an agent that sets it apart.
  const depTable running = {
      {"gone", {.fingerprint = "g", .files = {{"agents/gone.md", "d1"}, {"shared.yaml", "s1"}}, .live = {}}},
      {"kept", {.fingerprint = "k1", .files = {{"agents/kept.md", "k"}, {"dropped.yaml", "x"}}, .live = {}}},
      {"same", {.fingerprint = "s", .files = {{"agents/same.md", "s"}}, .live = {}}},
  };
  const depTable disk = {
      {"kept", {.fingerprint = "k2", .files = {{"agents/kept.md", "k"}, {"shared.yaml", "s2"}}, .live = {}}},
      {"new", {.fingerprint = "n", .files = {{"agents/new.md", "n"}, {"tools/http.yaml", ""}}, .live = {}}},
      {"same", {.fingerprint = "s", .files = {{"agents/same.md", "s"}}, .live = {}}},
  };
  const impactView view{.running = running, .disk = disk};
  // kept went from k1 to k2 and new has no running entry. same has an equal fingerprint, and gone
  // is left out because the disk has nothing to rebuild.
  EXPECT_THAT(view.rebuilds(), ElementsAre("kept", "new"));
  // Files are compared agent by agent: shared.yaml is new to kept, while agents/kept.md has digest
  // k on both sides. tools/http.yaml has an empty digest and is skipped. dropped.yaml is missing
  // because kept's disk entry no longer lists it, although changed() does report it.
  EXPECT_THAT(view.changedFiles(), ElementsAre("agents/new.md", "shared.yaml"));
  // Dependents come from both tables: gone used the file in the running tree and kept uses it on
  // disk.
  EXPECT_THAT(view.dependents("shared.yaml"), ElementsAre("gone", "kept"));
  // new lists this file, but with an empty digest, and such an entry makes no dependent.
  EXPECT_THAT(view.dependents("tools/http.yaml"), ::testing::IsEmpty());
  EXPECT_TRUE(view.changed("shared.yaml"));
  EXPECT_FALSE(view.changed("agents/gone.md")) << "only the running table has gone";
  // kept no longer depends on it: changed, though no longer among its files.
  EXPECT_TRUE(view.changed("dropped.yaml"));
  EXPECT_FALSE(view.changed("tools/http.yaml"));
  EXPECT_TRUE(view.changed("agents/new.md"));
}

}  // namespace
}  // namespace tessarune::build
