// The tool policy, the per-agent tables and the tool filter, the unknown-tool scope, and the MCP
// names they read.
#include "build/policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build/gate.h"
#include "build/mcp_names.h"
#include "support/fake_model.h"

namespace tessarune::build {
namespace {

using tessarune::testing::FakeTool;
using ::testing::ElementsAre;

ToolPtr tool(std::string name) {
  return FakeTool::invokable(std::move(name),
                             [](const Context&, const std::string&) { return std::string("ok"); });
}

std::vector<std::string> names(const std::vector<ToolPtr>& tools) {
  std::vector<std::string> out;
  for (const ToolPtr& t : tools) {
    auto info = t->info(Context());
    out.push_back(info ? info->name : "<broken>");
  }
  return out;
}

TEST(Policy, AllowsTheBuiltInsThenTheToolFilesThenTheMCPFiles) {
  spec::Config cfg;
  cfg.Tools.HTTP = decl::HTTPToolsCfg{.Allows = {"request_get", ""}};
  cfg.Tools.Filesystem = decl::FilesystemCfg{.Allows = {"write_file"}};
  cfg.KB.Allows = {"kb_*"};
  cfg.MCPs["github"] = decl::MCPServerCfg{.Name = "github", .Allows = {"read.issue"}};
  const Policy p = policyOf(&cfg);
  EXPECT_THAT(p.Allow, ElementsAre("ls", "read_file", "glob", "grep", "task", "write_todos", "skill",
                                   "request_get", "write_file", "kb_*", "mcp__github__read_issue"));
  const struct {
    std::string tool;
    std::string_view tier;
  } cases[] = {
      {"read_file", TierAllow},
      {"write_file", TierAllow},
      {"mcp__github__read_issue", TierAllow},
      {"mcp__github__read.issue", TierAsk},  // the exposed name is what is allowed
      {"Request_get", TierAsk},              // exact and case-sensitive
      {"kb_search", TierAsk},                // a star in an allows entry is no pattern
      {"kb_*", TierAllow},
      {"execute", TierAsk},
      {"edit_file", TierAsk},
  };
  for (const auto& c : cases) EXPECT_EQ(p.TierOf(c.tool), c.tier) << c.tool;

  EXPECT_THAT(policyOf(nullptr).Allow,
              ElementsAre("ls", "read_file", "glob", "grep", "task", "write_todos", "skill"));
}

TEST(Table, BlocksWhatTheToolsAndMcpsListsDoNotReach) {
  const auto table = newTable("main", {"kb_*", "read_file", "mcp__github__read_issue", "mcp__slack__*", "*"},
                              {"github", ""});
  EXPECT_EQ(table->Name, "main");
  // MCP entries are left out: MCP tools are gated by their server alone.
  EXPECT_THAT(table->Load, ElementsAre("kb_*", "read_file", "*"));
  const struct {
    std::string tool;
    std::string_view layer;
  } cases[] = {
      {"kb_search", ""},
      {"kb_index", ""},
      {"kbx", LayerNotLoaded},
      {"read_file", ""},
      {"write_file", LayerNotLoaded},
      {"*", ""},  // an entry that does not parse is taken literally
      {"mcp__github__read_issue", ""},
      {"mcp__github__anything_else", ""},
      {"mcp__slack__post", LayerNotMounted},
  };
  for (const auto& c : cases) EXPECT_EQ(table->Blocked(c.tool), c.layer) << c.tool;

  // An empty tools list sees no built-in tool, yet every tool of the servers it mounts.
  const auto empty = newTable("bare", {}, {"github"});
  EXPECT_EQ(empty->Blocked("read_file"), LayerNotLoaded);
  EXPECT_EQ(empty->Blocked("mcp__github__read_issue"), "");
  // Naming one MCP tool in tools does not mount its server.
  EXPECT_EQ(newTable("x", {"mcp__github__read_issue"}, {})->Blocked("mcp__github__read_issue"),
            LayerNotMounted);
}

TEST(Table, FilterDropsBlockedToolsAndObservesWhatItWasHanded) {
  const auto table = newTable("main", {"read_file"}, {"github"});
  EXPECT_FALSE(table->Observed().known);

  const std::vector<ToolPtr> handed = {
      tool("read_file"),      tool("write_file"),    FakeTool::broken("gone", errorf("down")),
      tool("mcp__github__x"), tool("mcp__slack__y"), tool("execute")};
  const Table::Filtered f = table->Filter(handed);
  // A tool whose description fails stays, and is not observed.
  EXPECT_THAT(names(f.kept), ElementsAre("read_file", "<broken>", "mcp__github__x"));
  EXPECT_EQ(f.dropped, (std::map<Layer, int>{{Layer(LayerNotLoaded), 2}, {Layer(LayerNotMounted), 1}}));
  const Table::ObservedNames seen = table->Observed();
  EXPECT_TRUE(seen.known);
  EXPECT_THAT(seen.names,
              ElementsAre("execute", "mcp__github__x", "mcp__slack__y", "read_file", "write_file"));

  // The latest start replaces what was observed, also with nothing.
  table->Filter({});
  EXPECT_TRUE(table->Observed().known);
  EXPECT_TRUE(table->Observed().names.empty());
}

// A tool that counts how often it is described.
class CountedTool final : public framework::Tool {
 public:
  explicit CountedTool(std::string name) : name_(std::move(name)) {}
  Result<framework::ToolInfo> info(const Context&) const override {
    ++described;
    return framework::ToolInfo{.name = name_};
  }
  framework::ToolKind kind() const override { return framework::ToolKind::invokable; }
  mutable int described = 0;

 private:
  std::string name_;
};

TEST(Table, TheToolsOfTheLastFilterAreNotDescribedAgain) {
  const auto table = newTable("main", {"read_file"}, {});
  const auto read = std::make_shared<CountedTool>("read_file");
  const auto write = std::make_shared<CountedTool>("write_file");
  (void)table->Filter({read, write});
  const Table::Filtered again = table->Filter({read, write});
  EXPECT_EQ(read->described, 1);
  EXPECT_EQ(write->described, 1);
  EXPECT_EQ(again.kept, std::vector<ToolPtr>{read});
  EXPECT_EQ(again.dropped, (std::map<Layer, int>{{Layer(LayerNotLoaded), 1}}));
  EXPECT_THAT(table->Observed().names, ElementsAre("read_file", "write_file"));

  // Another tool in the list, or the same ones in another order, are described anew.
  const auto other = std::make_shared<CountedTool>("read_file");
  (void)table->Filter({read, other});
  (void)table->Filter({other, read});
  EXPECT_EQ(read->described, 3);
  EXPECT_EQ(other->described, 2);

  // A list with a tool whose description failed is described every time, and so is the one after.
  const ToolPtr broken = FakeTool::broken("gone", errorf("down"));
  (void)table->Filter({read, broken});
  (void)table->Filter({read, broken});
  EXPECT_EQ(read->described, 5);
  const Table::Filtered without = table->Filter({read});
  EXPECT_EQ(read->described, 6);
  EXPECT_EQ(without.kept, std::vector<ToolPtr>{read});
  EXPECT_THAT(table->Observed().names, ElementsAre("read_file"));

  // The table holds no tool of its last list: a tool may hold what holds the table.
  std::weak_ptr<const framework::Tool> watched;
  {
    const auto lone = std::make_shared<CountedTool>("read_file");
    watched = lone;
    EXPECT_EQ(table->Filter({lone}).kept.size(), 1u);
    EXPECT_EQ(table->Filter({lone}).kept.size(), 1u);
  }
  EXPECT_TRUE(watched.expired());
}

TEST(FilterMiddleware, CutsTheRunsToolsOnlyWhenSomethingIsDropped) {
  framework::AgentRunContext run{.tools = {tool("read_file"), tool("mcp__github__x")}};
  const auto* before = run.tools.data();
  filterMiddleware mounted(newTable("main", {"read_file"}, {"github"}));
  ASSERT_TRUE(mounted.before_agent(Context(), &run));
  EXPECT_EQ(run.tools.data(), before) << "the same list, not a copy";

  filterMiddleware narrow(newTable("main", {}, {}));
  ASSERT_TRUE(narrow.before_agent(Context(), &run));
  EXPECT_TRUE(run.tools.empty());

  framework::AgentRunContext untouched{.tools = {tool("write_file")}};
  filterMiddleware none(nullptr);
  ASSERT_TRUE(none.before_agent(Context(), &untouched));
  ASSERT_TRUE(none.before_agent(Context(), nullptr));
  EXPECT_EQ(untouched.tools.size(), 1u);
}

TEST(UnknownToolScope, RecordsTheNamesTheRunOffers) {
  framework::AgentRunContext run{
      .tools = {tool("ls"), FakeTool::broken("gone", errorf("down")), tool("grep")}};
  EXPECT_THAT(toolNamesOf(run.tools), ElementsAre("grep", "ls"));
  unknownToolScope scope_mw;
  const Context ctx = scope_mw.before_agent(Context(), &run).value();
  EXPECT_EQ(
      UnknownToolsReply(ctx, "nope", "{}").value(),
      R"([tool unavailable] "nope" is not available in this turn. Available tools: grep, ls. Use one of )"
      R"(those, or answer without it; do not call "nope" again.)");
  // Outside a run: no names, the second text.
  EXPECT_EQ(
      UnknownToolsReply(Context(), "a\"b", "").value(),
      R"([tool unavailable] "a\"b" is not available in this turn, and this turn exposes no tools. Answer )"
      R"(from what you already have; do not call it again.)");
}

TEST(MCPNames, SanitiseEachCharacterOutsideTheAllowedSet) {
  const struct {
    std::string own, want;
  } cases[] = {
      {"read_issue-2", "read_issue-2"},
      {"read.issue", "read_issue"},
      {"a b", "a_b"},
      {"caf\xc3\xa9", "caf_"},      // one code point, one "_"
      {"x\xff", "x_"},              // an invalid byte counts as one
      {"\xe2\x82", "__"},           // a cut sequence: each byte on its own
      {"\xf0\x9f\x98\x80!", "__"},  // a four-byte character, then a mark
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizeMCPToolName(c.own), c.want) << c.own;
    EXPECT_EQ(mcpExposedName("github", c.own), "mcp__github__" + c.want);
  }
}

TEST(MCPNames, NameSetsAndServersOfTheDeclarations) {
  spec::Config cfg;
  cfg.MCPs["zeta"] = decl::MCPServerCfg{.Name = "zeta", .Allows = {"list"}, .Writes = {"put.item"}};
  cfg.MCPs["alpha"] = decl::MCPServerCfg{.Name = "alpha", .Allows = {"get", "not offered"}};
  EXPECT_EQ(mcpAllowedNames(cfg.MCPs),
            (NameSet{"mcp__alpha__get", "mcp__alpha__not_offered", "mcp__zeta__list"}));
  EXPECT_EQ(mcpTrustedWriteNames(cfg.MCPs), (NameSet{"mcp__zeta__put_item"}));
  EXPECT_THAT(mcpServersOfConfig(&cfg), ElementsAre("alpha", "zeta"));
  EXPECT_TRUE(mcpServersOfConfig(nullptr).empty());
}

}  // namespace
}  // namespace tessarune::build
