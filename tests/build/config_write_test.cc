// config_tier and config_write over real trees on disk: tiers answered from the running tree, the
// agents it lacks, and writes that land checked and marked — or land nowhere.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "config_tree.h"
#include "spec/write.h"

namespace tessarune::build {
namespace {

using testing::agentFile;
using testing::ConfigTree;
using ::testing::ElementsAre;

// Three agents cover the cases: main has plain tools and a pattern, bare has no tools, and lost
// names an undeclared model, which drops that agent without failing the publish.
class ConfigTier : public ConfigTree {
 protected:
  void SetUp() override {
    tree.put("tools/config.yaml", "allows: [config_get]\n");
    tree.put("agents/main.md", agentFile("model: acme/chat\ntools: [ls, config_*, write_file]"));
    tree.put("agents/bare.md", agentFile("model: acme/mini"));
    tree.put("agents/lost.md", agentFile("model: acme/nope"));
    // Comes last, because the snapshot and its tools are made from the files as they are at this
    // moment.
    publish();
  }
};

// With an agent and no tool, the answer lists that agent's tools; with neither, it is the whole
// policy. For main, the entry config_* gets "ask" although config_get, which it would match, is
// allowed.
TEST_F(ConfigTier, NamesTheTierOfAToolOfAnAgentsToolsOrThePolicy) {
  EXPECT_EQ(answer("config_tier", R"({"tool":"write_file","agent":"main"})"),
            json::parse_ordered(R"({"tool":"write_file","tier":"ask","source":"running"})").value());
  // Without an agent the policy alone decides: config_get is allowed by the fixture's file, ls by
  // the list checked at the end of this test, and config_write by neither. An unknown name is no
  // error; it gets the default "ask".
  for (const auto& [tool, tier] : std::vector<std::pair<std::string, std::string>>{
           {"config_get", "allow"}, {"ls", "allow"}, {"config_write", "ask"}, {"no_such_tool", "ask"}}) {
    EXPECT_EQ(answer("config_tier", json::encode(json::Json{{"tool", tool}}))["tier"], tier) << tool;
  }

  // A pattern is looked up as written, not expanded.
  EXPECT_EQ(answer("config_tier", R"({"agent":"main"})"), json::parse_ordered(R"({"agent":"main","tools":[
    {"name":"ls","tier":"allow"},{"name":"config_*","tier":"ask"},{"name":"write_file","tier":"ask"}],
    "source":"running"})")
                                                              .value());
  // An agent that declares no tools yields an empty array, not a missing key or an error.
  EXPECT_EQ(answer("config_tier", R"({"agent":"bare"})")["tools"], json::Ordered::array());

  const auto policy = answer("config_tier");
  EXPECT_THAT(keys(policy), ElementsAre("defaultTier", "allow", "source"));
  EXPECT_EQ(policy["defaultTier"], "ask");
  // The fixture's tools/config.yaml names config_get alone, so its allows add to the other seven
  // names and do not replace them. The merged list is in alphabetical order, and ElementsAre
  // checks that order too.
  EXPECT_THAT(policy["allow"].get<std::vector<std::string>>(),
              ElementsAre("config_get", "glob", "grep", "ls", "read_file", "skill", "task", "write_todos"));
}

// An agent can be absent for three reasons, each with its own message: its file is on disk but was
// left out, there is no such file, or it was written after this snapshot was made.
TEST_F(ConfigTier, ExplainsWhyTheRunningTreeLacksAnAgent) {
  EXPECT_EQ(refusal("config_tier", R"({"agent":"lost"})"),
            "agent \"lost\" is on disk but left out of the configuration tree: the model acme/nope is not "
            "declared under llm/. It will not appear next turn either — fix the file, then check "
            "config_notices and config_validate");
  EXPECT_EQ(refusal("config_tier", R"({"agent":"ghost"})"), R"(no agent "ghost" under agents/)");

  // Written in this turn: on disk, not yet running — and the tiers of a changed agent stay the old ones.
  answer("config_write",
         json::encode(json::Json{{"path", "agents/fresh.md"}, {"content", agentFile("model: acme/mini")}}));
  // bare.md already exists and no baseRevision is given: the argument is optional, and without it
  // the file is simply replaced.
  answer("config_write", json::encode(json::Json{{"path", "agents/bare.md"},
                                                 {"content", agentFile("model: acme/mini\ntools: [ls]")}}));
  EXPECT_EQ(
      refusal("config_tier", R"({"agent":"fresh"})"),
      "agent \"fresh\" is written to agents/fresh.md but not in this turn's configuration yet: config_write "
      "takes effect on the next turn, and this tool answers from the configuration this turn was built "
      "with. The write already succeeded — do not write it again; config_get reads the disk and already "
      "shows the new content, check it on the next turn");
  // The disk now lists ls for this agent, but the tools in hand still belong to the older
  // snapshot, in which it has none.
  EXPECT_EQ(answer("config_tier", R"({"agent":"bare"})")["tools"], json::Ordered::array());

  // Replaces both the snapshot and the tools map, so the same two questions are now answered from
  // the written files.
  publish();
  EXPECT_EQ(answer("config_tier", R"({"agent":"fresh"})")["tools"], json::Ordered::array());
  EXPECT_EQ(answer("config_tier", R"({"agent":"bare"})")["tools"].size(), 1u);
}

// There is no SetUp here: each test first puts the files it needs and then calls publish(), since
// the first publish starts the builder on what is on disk.
class ConfigWrite : public ConfigTree {
 protected:
  // An empty base and a false append are left out of the arguments altogether, so these calls look
  // like those of a model that does not mention them.
  std::string writeArgs(std::string_view path, std::string_view content, std::string_view base = "",
                        bool append = false) {
    json::Json args{{"path", path}, {"content", content}};
    if (!base.empty()) args["baseRevision"] = base;
    if (append) args["append"] = true;
    return json::encode(args);
  }
};

TEST_F(ConfigWrite, LandsCheckedAndInForceWhileTheRunningTreeStays) {
  tree.put("agents/b.md", agentFile("model: acme/mini"));
  publish();
  // Kept to show that the write moves the disk version and the generation in force, but not the
  // snapshot this turn holds.
  const std::string running = snap->cfg->Version;
  const std::string content = agentFile("model: acme/mini", "You are B now.");
  // The base is the revision of what is on disk right now, so the write finds no conflict.
  const auto a =
      answer("config_write", writeArgs("agents/b.md", content, spec::Revision(disk("agents/b.md"))));

  // requiresRestart is absent here; the key is present when watching is off.
  EXPECT_THAT(keys(a), ElementsAre("path", "revision", "runningVersion", "diskVersion", "applied", "note"));
  EXPECT_EQ(a["path"], "agents/b.md");
  EXPECT_EQ(a["revision"], spec::Revision(content));
  EXPECT_EQ(a["runningVersion"], running);
  EXPECT_EQ(a["diskVersion"], tree.svc->Fingerprint());
  EXPECT_NE(a["diskVersion"], running);
  EXPECT_EQ(a["applied"], true);
  EXPECT_EQ(
      a["note"],
      "written to disk; the next turn rebuilds the tree with it, and only the agents that depend on this "
      "file are rebuilt. the tree this turn runs has not changed yet: config_tier and config_notices still "
      "answer from it, while config_get reads the disk and already shows the new content");
  EXPECT_EQ(disk("agents/b.md"), content);
  // Applied: the written tree is the generation in force at once, not at the watcher's next look.
  EXPECT_TRUE(tree.svc->Marks().empty());
  // Two views part here: the holder has moved on to the written tree, while snap keeps the version
  // it was built from.
  EXPECT_EQ(tree.holder->Current()->Version, a["diskVersion"]);
  EXPECT_EQ(snap->cfg->Version, running);
  // The tool comes from the old snapshot and still returns the new text, because config_get reads
  // the file and not the snapshot.
  EXPECT_EQ(answer("config_get", R"({"path":"agents/b.md"})")["content"], content);

  // So is a new agent, for a session opened on it right after.
  answer("config_write",
         json::encode(json::Json{{"path", "agents/fresh.md"}, {"content", agentFile("model: acme/mini")}}));
  EXPECT_TRUE(tree.holder->Current()->Agents.contains("fresh"));
}

TEST_F(ConfigWrite, StaleBaseRevisionWritesNothing) {
  publish();
  const std::string seen = answer("config_get", R"({"path":"agents/main.md"})")["revision"];
  const std::string meanwhile = agentFile("model: acme/chat", "Edited in the settings editor.");
  // Changes the file between the read and the write, so the revision in seen no longer matches.
  // Without the check, the tool's write would silently discard this edit.
  tree.put("agents/main.md", meanwhile);

  // Uses call() and not refusal(), because the kind of the error is needed and not just its text.
  auto stale = call("config_write", writeArgs("agents/main.md", agentFile("model: acme/mini"), seen));
  ASSERT_FALSE(stale);
  EXPECT_TRUE(spec::IsWriteError(stale.error(), spec::KindWriteConflict)) << stale.error().message();
  EXPECT_EQ(disk("agents/main.md"), meanwhile);
  EXPECT_THAT(tree.svc->Marks(), ::testing::IsEmpty());
}

TEST_F(ConfigWrite, AppendBuildsAFileInPieces) {
  publish();
  // The first piece holds the complete front matter, so the file is a loadable agent after either
  // write. This matters because a write that leaves the tree unloadable is refused.
  const std::string first = "---\nmodel: acme/mini\ndescription: Writes notes\n---\nFirst line.\n";
  const auto one = answer("config_write", writeArgs("agents/notes.md", first));
  // The base is the revision the first write returned, which chains the pieces: a change made in
  // between would be a conflict. The revision returned here covers the joined file, not just the
  // added piece.
  const auto two = answer("config_write", writeArgs("agents/notes.md", "Second line.\n",
                                                    one["revision"].get<std::string>(), true));
  EXPECT_EQ(disk("agents/notes.md"), first + "Second line.\n");
  EXPECT_EQ(two["revision"], spec::Revision(first + "Second line.\n"));

  // A missing file counts as empty.
  const std::string fresh = agentFile("model: acme/chat");
  answer("config_write", writeArgs("agents/fresh.md", fresh, "", true));
  EXPECT_EQ(disk("agents/fresh.md"), fresh);
}

TEST_F(ConfigWrite, WithWatchingOffTheWriteWaitsForARestart) {
  // Has to be on disk before publish(), so that the builder starts with watching off.
  tree.put("server/config.yaml", "watch:\n  enabled: false\n");
  publish();
  const auto a = answer("config_write", writeArgs("agents/main.md", agentFile("model: acme/mini")));
  EXPECT_THAT(keys(a), ElementsAre("path", "revision", "runningVersion", "diskVersion", "applied",
                                   "requiresRestart", "note"));
  EXPECT_EQ(a["applied"], false);
  EXPECT_EQ(a["requiresRestart"], true);
  EXPECT_EQ(a["note"], "hot reload is disabled; restart tessarune to apply");
  EXPECT_EQ(disk("agents/main.md"), agentFile("model: acme/mini"));
  // The mark stays because the write has not been taken into force; in the applied case above the
  // list is empty. The holder likewise still has the version of the snapshot.
  EXPECT_THAT(tree.svc->Marks(), ElementsAre("agents/main.md"));
  EXPECT_EQ(tree.holder->Current()->Version, snap->cfg->Version);
}

TEST_F(ConfigWrite, RefusalsChangeNothingOnDisk) {
  tree.put("server/config.yaml", "listen_addr: 127.0.0.1:9999\n");
  publish();
  struct Case {
    std::string name, path, content;
    std::string_view kind;  // empty: not a refusal of the service
    std::string text;       // a part of the refusal
  };
  // The path agents/../../x.md climbs from agents to root and then out of it, so it would land
  // beside root; the end of the test looks for the file there. The provider case appends to the
  // current file, which makes the key its only change.
  const std::vector<Case> cases = {
      {"no path", "", "x", "", "config_write: path is required"},
      {"server settings", "server/config.yaml", "listen_addr: 0.0.0.0:1\n", spec::KindPathInvalid,
       "not editable"},
      {"outside the tree", "agents/../../x.md", "x", spec::KindPathInvalid, ""},
      {"a tree that no longer loads", "agents/main.md", "---\nmodel: [\n---\n", spec::KindWouldBreakMerge,
       ""},
      {"a key in a provider file", "llm/acme.yaml", disk("llm/acme.yaml") + "api_key: sk-secret\n",
       spec::KindKeyFieldRetired, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty path and the one outside the tree have no earlier content to compare, so the
    // comparison is made just for files that exist.
    const bool existing = !c.path.empty() && fs::is_regular(tree.at(c.path));
    const std::string before = existing ? disk(c.path) : "";
    // No base revision is sent, so a refusal cannot be due to a stale one.
    auto r = call("config_write", writeArgs(c.path, c.content));
    ASSERT_FALSE(r);
    if (!c.kind.empty()) {
      EXPECT_TRUE(spec::IsWriteError(r.error(), c.kind)) << r.error().message();
    }
    // An empty text matches any message. Each case therefore gives a kind, a text or both, so that
    // the reason for the refusal is checked and not just the failure.
    EXPECT_THAT(r.error().message(), ::testing::HasSubstr(c.text));
    if (existing) {
      EXPECT_EQ(disk(c.path), before);
    }
  }
  EXPECT_EQ(disk("server/config.yaml"), "listen_addr: 127.0.0.1:9999\n");
  EXPECT_FALSE(fs::exists(tree.dir / "x.md"));
  EXPECT_THAT(tree.svc->Marks(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tessarune::build
