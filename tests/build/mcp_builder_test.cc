// MCP servers as the builder meets them in a configuration tree: the status views the HTTP API
// shows, and a pooled agent whose server died and came back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build/builder.h"
#include "builder_tree.h"
#include "mcp_fixture.h"
#include "support/eventually.h"

namespace tessarune::build {
namespace {

using ::tessarune::testing::chat_reply;
using ::tessarune::testing::TempDir;
using testing::agentFile;
using testing::alive;
using testing::BuilderTree;
using testing::callReply;
using testing::lastToolResult;
using testing::pid_of;
using testing::runTurn;
using json = nlohmann::json;

// The file of a fake server whose pid and log go to dir.
std::string fakeFile(const TempDir& dir, const std::string& name, const std::string& tools,
                     const std::string& more = "") {
  return "command: " + ::tessarune::testing::fake_mcp_server() + "\nargs: [\"--tools=" + tools +
         "\", \"--pidfile=" + dir / (name + ".pid") + "\", \"--log=" + dir / (name + ".log") + "\"]\n" + more;
}

// Asks for the views until the server has left "starting".
MCPServerView settledView(Builder& b, const std::string& server) {
  MCPServerView out;
  const bool settled = ::tessarune::testing::eventually([&] {
    for (MCPServerView& v : b.MCPServers(Context(), "")) {
      if (v.Name == server && v.Status != kMCPStarting) out = std::move(v);
    }
    return !out.Name.empty();
  });
  EXPECT_TRUE(settled) << server << " is still starting";
  return out;
}

TEST(McpStatus, UnusedServersAreLeftAloneAndMountedOnesAreStartedByTheRequest) {
  BuilderTree tree;
  tree.put("mcps/used.yaml", fakeFile(tree.dir, "used", "echo,fail", "allows: [echo]\n"));
  tree.put("mcps/idle.yaml", fakeFile(tree.dir, "idle", "echo"));
  tree.put("mcps/gone.yaml", "command: " + tree.dir / "no-such-server" + "\n");
  tree.put("agents/main.md", agentFile("model: acme/chat\nmcps: [used, gone]"));
  tree.put("agents/other.md", agentFile("model: acme/chat\nmcps: [idle]"));
  tree.make();
  tree.holder->setWarm({});  // nothing is started before the first request
  tree.publish();

  const auto first = tree.builder->MCPServers(Context(), "");
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].Name, "gone");
  EXPECT_EQ(first[1].Name, "idle");
  EXPECT_EQ(first[1].Status, "unused");
  EXPECT_EQ(first[1].Transport, "stdio");
  EXPECT_EQ(first[2].Name, "used");
  EXPECT_EQ(first[2].Status, "starting");
  EXPECT_TRUE(first[2].Tools.empty());

  const MCPServerView used = settledView(*tree.builder, "used");
  EXPECT_EQ(used.Status, "ready");
  EXPECT_EQ(used.Error, "");
  EXPECT_EQ(used.Tools, (std::vector<MCPToolView>{
                            {"echo", "mcp__used__echo", "allow", "available", ""},
                            {"fail", "mcp__used__fail", "ask", "available", ""},
                        }));
  EXPECT_TRUE(alive(pid_of(tree.dir, "used")));
  const MCPServerView gone = settledView(*tree.builder, "gone");
  EXPECT_EQ(gone.Status, "unreachable");
  EXPECT_THAT(gone.Error, ::testing::HasSubstr("no-such-server"));
  EXPECT_TRUE(gone.Tools.empty());
  EXPECT_FALSE(fs::exists(tree.dir / "idle.pid")) << "an unused server was started";

  // An undeclared agent is answered for the default agent; another agent for itself.
  const auto ghost = tree.builder->MCPServers(Context(), "ghost");
  ASSERT_EQ(ghost.size(), 3u);
  EXPECT_EQ(ghost[2].Status, "ready");
  const auto other = tree.builder->MCPServers(Context(), "other");
  ASSERT_EQ(other.size(), 3u);
  EXPECT_EQ(other[2].Status, "unused");
  EXPECT_NE(other[1].Status, "unused");
}

// What a resume of approved MCP calls waits for: the servers their names call, as declared.
TEST(McpAwait, TheServersOfMCPToolNamesAreWaitedForAndOneThatStaysDownFails) {
  BuilderTree tree;
  tree.put("mcps/slow.yaml", "command: " + ::tessarune::testing::fake_mcp_server() +
                                 "\nargs: [\"--init-delay=600\", \"--pidfile=" + tree.dir / "slow.pid" +
                                 "\"]\ntimeout: 5s\n");
  tree.put("mcps/mute.yaml", "command: " + ::tessarune::testing::fake_mcp_server() +
                                 "\nargs: [\"--hang=initialize\"]\ntimeout: 1s\n");
  tree.put("agents/main.md", agentFile("model: acme/chat\nmcps: [slow, mute]"));
  tree.make();
  tree.holder->setWarm({});  // nothing starts before it is asked for
  tree.publish();

  auto up =
      tree.builder->AwaitTools(Context(), {"execute", "mcp__slow__echo", "mcp__ghost__echo", "mcp__slow__x"});
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(tree.builder->mcp().ToolsOf("slow"), (std::vector<std::string>{"echo"}));
  EXPECT_TRUE(alive(pid_of(tree.dir, "slow")));
  EXPECT_TRUE(tree.builder->mcp().ToolsOf("mute").empty()) << "a server no name calls was waited for";

  auto down = tree.builder->AwaitTools(Context(), {"mcp__slow__echo", "mcp__mute__echo"});
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().message(), ::testing::StartsWith("MCP server \"mute\": "));
}

// The last tool result the model was shown.
void waitForTools(Builder& b, const std::string& server) {
  ASSERT_TRUE(::tessarune::testing::eventually([&] { return !b.mcp().ToolsOf(server).empty(); }))
      << server << " did not come up";
}

TEST(McpTools, APooledAgentsToolWorksAgainOnceItsServerCameBack) {
  BuilderTree tree;
  tree.put("mcps/srv.yaml", fakeFile(tree.dir, "srv", "echo,exit", "allows: [echo, exit]\n"));
  tree.put("agents/main.md", agentFile("model: acme/chat\nmcps: [srv]"));
  tree.start();
  waitForTools(*tree.builder, "srv");
  const auto first = tree.must();
  const pid_t pid = pid_of(tree.dir, "srv");

  tree.llm.push(callReply("c1", "mcp__srv__exit", json::object()));
  tree.llm.push(chat_reply("it went away"));
  ASSERT_EQ(runTurn(first.Agent, "stop it").kind, framework::RunOutcome::Kind::completed);
  EXPECT_THAT(lastToolResult(tree), ::testing::StartsWith("[tool error]"));
  EXPECT_FALSE(alive(pid));

  // The next build finds the server gone and starts it; once it is up, the tree is the first one.
  const auto meanwhile = tree.must();
  EXPECT_NE(meanwhile.TreeFingerprint, first.TreeFingerprint);
  waitForTools(*tree.builder, "srv");
  const auto back = tree.must();
  EXPECT_NE(pid_of(tree.dir, "srv"), pid);
  ASSERT_EQ(back.Agent, first.Agent) << "the pool did not hand out the first agent";
  EXPECT_EQ(back.TreeFingerprint, first.TreeFingerprint);

  tree.llm.push(callReply("c1", "mcp__srv__echo", {{"n", 7}}));
  tree.llm.push(chat_reply("echoed"));
  ASSERT_EQ(runTurn(back.Agent, "echo it").kind, framework::RunOutcome::Kind::completed);
  EXPECT_THAT(lastToolResult(tree), ::testing::HasSubstr(R"(\"n\":7)"));
}

}  // namespace
}  // namespace tessarune::build
