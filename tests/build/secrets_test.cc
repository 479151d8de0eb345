// Keys and tokens that change while the server runs: stored through the configuration service (which
// marks the entity's file) or written to the keyring by another process (which marks nothing), the
// next turn uses them, and no agent built with the old value is handed out again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build/builder.h"
#include "builder_tree.h"
#include "mcp_fixture.h"
#include "support/eventually.h"
#include "support/fake_secret_store.h"

namespace tessarune::build {
namespace {

using ::tessarune::testing::chat_reply;
using ::tessarune::testing::FakeSecretStore;
using testing::agentFile;
using testing::BuilderTree;
using testing::callReply;
using testing::runTurn;

// The Authorization header of the latest request the fake endpoint got; "" for none.
std::string lastAuthorization(const ::tessarune::testing::FakeOpenAI& llm) {
  const auto headers = llm.requests().back().headers;
  const auto it = headers.find("authorization");
  return it == headers.end() ? std::string() : it->second;
}

// A tree whose secrets come from a fake keyring installed in its service.
struct KeyringTree {
  KeyringTree() {
    tree.make();
    tree.svc->SetSecretStore(store);
  }
  // One turn on the agent the builder hands out now; the Authorization header the model got.
  std::string turn() {
    const auto built = tree.must();
    tree.llm.push(chat_reply("ok"));
    EXPECT_EQ(runTurn(built.Agent, "hi").kind, framework::RunOutcome::Kind::completed);
    return lastAuthorization(tree.llm);
  }

  BuilderTree tree;
  std::shared_ptr<FakeSecretStore> store = std::make_shared<FakeSecretStore>();
};

TEST(BuilderSecrets, TheNextTurnSendsTheKeyStoredReplacedOrRemoved) {
  for (const bool marked : {true, false}) {
    SCOPED_TRACE(marked ? "stored through the service" : "written by another process");
    KeyringTree k;
    k.tree.publish();
    const auto change = [&](const std::optional<std::string>& key) {
      if (key) {
        k.store->entries["llm:acme"] = *key;
      } else {
        k.store->entries.erase("llm:acme");
      }
      if (marked) k.tree.svc->MarkSecret("llm", "acme");
    };
    EXPECT_EQ(k.turn(), "");
    change("k1");
    EXPECT_EQ(k.turn(), "Bearer k1");
    change("k2");
    EXPECT_EQ(k.turn(), "Bearer k2");
    change(std::nullopt);
    EXPECT_EQ(k.turn(), "") << "the removed key was still sent";
    change("k2");
    EXPECT_EQ(k.turn(), "Bearer k2");
  }
}

TEST(BuilderSecrets, UnchangedSecretsReloadNothingAndReuseTheAgent) {
  KeyringTree k;
  k.store->entries["llm:acme"] = "k1";
  k.tree.publish();
  const auto first = k.tree.must();
  const int published = k.tree.holder->published();
  const auto again = k.tree.must();
  EXPECT_EQ(again.Agent, first.Agent);
  EXPECT_EQ(k.tree.holder->published(), published);

  // The key put back as it was: the agent built with it serves again.
  k.store->entries["llm:acme"] = "k2";
  const auto other = k.tree.must();
  EXPECT_NE(other.Agent, first.Agent);
  EXPECT_EQ(other.TreeFingerprint, first.TreeFingerprint) << "a key is no part of the tree";
  k.store->entries["llm:acme"] = "k1";
  EXPECT_EQ(k.tree.must().Agent, first.Agent);
}

TEST(BuilderSecrets, ARunPinnedBeforeTheKeyChangedGoesOnWithTheNewKey) {
  KeyringTree k;
  k.store->entries["llm:acme"] = "old";
  k.tree.publish();
  const auto pinned = k.tree.must();
  k.store->entries["llm:acme"] = "new";
  const auto resumed = k.tree.must("", pinned.TreeFingerprint);
  EXPECT_NE(resumed.Agent, pinned.Agent);
  EXPECT_EQ(resumed.TreeFingerprint, pinned.TreeFingerprint);
  EXPECT_EQ(
      k.tree.logs->with_message("[agent] the pinned tree is gone, continuing on the current one").size(), 1u);
  k.tree.llm.push(chat_reply("ok"));
  ASSERT_EQ(runTurn(resumed.Agent, "go on").kind, framework::RunOutcome::Kind::completed);
  EXPECT_EQ(lastAuthorization(k.tree.llm), "Bearer new");
}

// The token an MCP server gets in its environment: the server is started again with the new one, and
// the agent that next calls it reaches the new server.
TEST(BuilderSecrets, AnMcpTokenWrittenByAnotherProcessRestartsItsServer) {
  KeyringTree k;
  BuilderTree& tree = k.tree;
  tree.put("mcps/srv.yaml", "command: " + ::tessarune::testing::fake_mcp_server() +
                                "\nargs: [\"--tools=getenv\", \"--pidfile=" + tree.dir / "srv.pid" +
                                "\"]\nallows: [getenv]\nenv:\n  TOKEN: ${MCP_SRV_TOKEN}\n");
  tree.put("agents/main.md", agentFile("model: acme/chat\nmcps: [srv]"));
  k.store->entries["mcp:srv"] = "t1";
  tree.publish();
  const auto tokenSeen = [&] {
    EXPECT_TRUE(
        ::tessarune::testing::eventually([&] { return !tree.builder->mcp().ToolsOf("srv").empty(); }));
    const auto built = tree.must();
    tree.llm.push(callReply("c1", "mcp__srv__getenv", {{"name", "TOKEN"}}));
    tree.llm.push(chat_reply("done"));
    EXPECT_EQ(runTurn(built.Agent, "read it").kind, framework::RunOutcome::Kind::completed);
    return testing::lastToolResult(tree);
  };
  EXPECT_THAT(tokenSeen(), ::testing::HasSubstr("t1"));
  const pid_t before = testing::pid_of(tree.dir, "srv");

  k.store->entries["mcp:srv"] = "t2";
  (void)tree.must();  // the build that notices it: the tree is reloaded and the server restarted
  EXPECT_TRUE(::tessarune::testing::eventually([&] {
    const pid_t now = testing::pid_of(tree.dir, "srv");
    return now > 0 && now != before && !tree.builder->mcp().ToolsOf("srv").empty();
  })) << "the server was not started again";
  const std::string seen = tokenSeen();
  EXPECT_THAT(seen, ::testing::HasSubstr("t2"));
  EXPECT_THAT(seen, ::testing::Not(::testing::HasSubstr("t1")));
}

}  // namespace
}  // namespace tessarune::build
