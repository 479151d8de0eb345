/*
 * Checks what a parsed configuration reports about itself: its agents and how they nest, its
 * tools, and the token count at which a model's context is summarized. Agent trees are built in
 * memory with team and chain, tool settings by filling sections of a Config directly, and the
 * accessors' answers are then compared with exact lists and messages. The last two tests turn to
 * free functions that parse model references and proxy settings; there an accepted input is
 * checked part by part and a refused one by its full message.
 */
#include "spec/config.h"

#include <gtest/gtest.h>

#include "spec/parsers.h"

namespace tessarune::spec {
namespace {

using List = std::vector<std::string>;

// A generation with agents id -> sub-agents.
Config team(std::vector<std::pair<std::string, List>> agents, int64_t max_depth = 0) {
  Config c;
  // Written on every call, so a team built without max_depth runs with a cap of 0 and not with
  // whatever default Config brings along.
  c.Server.Agent.MaxDepth = max_depth;
  for (auto& [id, subs] : agents) {
    decl::Agent a;
    a.ID = id;
    a.ModelRef = "p/m";
    a.SubAgents = subs;
    // Keyed by id: if a list named the same id twice, the later entry would replace the earlier
    // one.
    c.Agents[id] = a;
  }
  return c;
}

TEST(Categories, TableAndLookups) {
  const auto& cats = Categories();
  ASSERT_EQ(cats.size(), 6u);
  List ids;
  for (const Category& c : cats) ids.push_back(c.ID);
  // The table has an order of its own, with llm first, unlike HotDirs below, which comes back
  // sorted by name.
  EXPECT_EQ(ids, (List{"llm", "agents", "server", "tools", "mcps", "skills"}));
  const auto server = CategoryByDir("server");
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ(server->Label, "Server");
  EXPECT_FALSE(server->Editable);
  EXPECT_FALSE(server->Hot());
  const auto skills = CategoryByDir("skills");
  ASSERT_TRUE(skills.has_value());
  EXPECT_TRUE(skills->Nested);
  EXPECT_EQ(skills->Ext, ".md");
  EXPECT_EQ(CategoryByDir("mcps")->Label, "MCP servers");
  EXPECT_FALSE(CategoryByDir("policy").has_value());
  // The lookup wants the bare directory name; a trailing slash is not stripped, so "llm/" finds
  // nothing.
  EXPECT_FALSE(CategoryByDir("llm/").has_value());
  // Of the six categories, server is the one left out, in line with its Hot() being false above.
  EXPECT_EQ(HotDirs(), (List{"agents", "llm", "mcps", "skills", "tools"}));
}

TEST(Config, DeferredAndDefaultAgent) {
  Config c;
  c.add_notice({"llm/deepseek.yaml", "no key for this provider"});
  c.add_notice({"", "policy/ is gone"});
  // A notice with a path reads "path: message". One with an empty path gives the message alone,
  // without a leading colon.
  EXPECT_EQ(c.Deferred(), (List{"llm/deepseek.yaml: no key for this provider", "policy/ is gone"}));
  EXPECT_EQ(c.Notices().size(), 2u);

  // The fallback has steps: "main" when there are no agents at all, "main" when it exists, and
  // otherwise the first name in sorted order, so {b, a} gives "a".
  EXPECT_EQ(Config().DefaultAgent(), "main");
  EXPECT_EQ(team({{"b", {}}, {"a", {}}}).DefaultAgent(), "a");
  EXPECT_EQ(team({{"main", {}}, {"a", {}}}).DefaultAgent(), "main");
  Config left = team({{"b", {}}, {"a", {}}});
  left.record_left_out("main", "the model p/m is not declared under llm/");
  // A main agent that was left out still counts as the default. Falling back to "a" here would
  // quietly start a different agent than the one the configuration means.
  EXPECT_EQ(left.DefaultAgent(), "main");
  EXPECT_EQ(left.LeftOut().at("main"), "the model p/m is not declared under llm/");
  EXPECT_TRUE(Config().LeftOut().empty());
}

TEST(AgentSpecs, ResolveSubAgentsDownToTheCap) {
  // No cap is passed, so one level is resolved. Each agent is also a root of its own: "b" is
  // missing below main's "a", yet it does appear below the entry for "a" itself.
  const auto tree = team({{"main", {"a"}}, {"a", {"b"}}, {"b", {}}}).AgentSpecs();
  ASSERT_TRUE(tree.has_value()) << tree.error().message();
  ASSERT_EQ(tree->size(), 3u);
  const auto& main = tree->at("main");
  ASSERT_EQ(main.Sub.size(), 1u);
  EXPECT_EQ(main.Sub[0].ID, "a");
  EXPECT_TRUE(main.Sub[0].Sub.empty());
  ASSERT_EQ(tree->at("a").Sub.size(), 1u);
  EXPECT_EQ(tree->at("a").Sub[0].ID, "b");

  // A cap of 0 reads as 1; with 2 the grandchildren are there.
  const auto zero = team({{"main", {"a"}}, {"a", {"b"}}, {"b", {}}}, 0).AgentSpecs().value();
  EXPECT_TRUE(zero.at("main").Sub[0].Sub.empty());
  const auto two = team({{"main", {"a"}}, {"a", {"b"}}, {"b", {}}}, 2).AgentSpecs().value();
  ASSERT_EQ(two.at("main").Sub[0].Sub.size(), 1u);
  EXPECT_EQ(two.at("main").Sub[0].Sub[0].ID, "b");
}

TEST(AgentSpecs, CarryTheAgentsFieldsAndRepeats) {
  // Naming "a" twice must yield two specs, since repeats are kept and not merged.
  Config c = team({{"main", {"a", "a"}}, {"a", {}}});
  decl::Agent& a = c.Agents["a"];
  a.Description = "helps";
  a.Instruction = "Do it.";
  a.MaxIterations = 7;
  a.Tools = {"read_file"};
  a.Skills = {"s"};
  a.MCPServers = {"github"};
  a.Reasoning = "high";
  a.Temperature = 0.5f;
  a.MaxTokens = 100;
  a.SummarizeAt.Tokens = 5000;
  const auto specs = c.AgentSpecs().value();
  const auto& subs = specs.at("main").Sub;
  ASSERT_EQ(subs.size(), 2u);
  // The second copy is the one inspected, which shows that a repeat is filled in fully and is no
  // bare placeholder.
  const decl::SubAgentSpec& s = subs[1];
  EXPECT_EQ(s.ID, "a");
  EXPECT_EQ(s.Description, "helps");
  EXPECT_EQ(s.Instruction, "Do it.");
  EXPECT_EQ(s.MaxIter, 7);
  EXPECT_EQ(s.ModelRef, "p/m");
  EXPECT_EQ(s.Tools, List{"read_file"});
  EXPECT_EQ(s.Skills, List{"s"});
  EXPECT_EQ(s.MCPServers, List{"github"});
  EXPECT_EQ(s.Reasoning, "high");
  EXPECT_EQ(s.Temperature, 0.5f);
  EXPECT_EQ(s.MaxTokens, 100);
  EXPECT_EQ(s.SummarizeAt.Tokens, 5000);
  // main was given no temperature, and that stays distinct from a temperature of 0.
  EXPECT_EQ(specs.at("main").Temperature, std::nullopt);
}

// A chain of n agents, each delegating to the next.
Config chain(int n) {
  std::vector<std::pair<std::string, List>> agents;
  for (int i = 0; i < n; ++i) {
    // Names are padded to two digits (a00, a01, ...), and the last agent gets an empty list, which
    // ends the chain.
    agents.push_back({fmt::format("a{:02}", i), i + 1 < n ? List{fmt::format("a{:02}", i + 1)} : List{}});
  }
  // A cap of 100 lies above the fixed limit of 64 levels, so it is that limit, and not the
  // configured cap, that decides the outcome in the tests using this chain.
  return team(agents, 100);
}

TEST(AgentSpecs, NoMoreThan64LevelsAreBuilt) {
  // 65 agents make 64 steps of delegation, from a00 down to a64, which is the deepest chain that
  // still builds.
  const auto built = chain(65).AgentSpecs();
  ASSERT_TRUE(built.has_value()) << built.error().message();
  int levels = 0;
  // Follows the first sub-agent downwards and counts steps, not agents, so the last agent adds
  // nothing to the count.
  for (const decl::SubAgentSpec* s = &built->at("a00"); !s->Sub.empty(); s = &s->Sub[0]) ++levels;
  EXPECT_EQ(levels, 64);

  // One more agent makes 65 steps. The whole call then fails; the tree is not cut off at level 64.
  const auto deep = chain(66).AgentSpecs();
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "agent nesting is too deep (>64 levels), likely a config error");

  // Under a high cap, a cycle is noticed by running into the same limit, so it gives the same
  // message as a chain that is merely too long.
  const auto cycle = team({{"a", {"b"}}, {"b", {"a"}}}, 100).AgentSpecs();
  ASSERT_FALSE(cycle.has_value());
  EXPECT_EQ(cycle.error().message(), "agent nesting is too deep (>64 levels), likely a config error");
}

TEST(AgentSpecs, UnknownSubAgentFails) {
  const auto r = team({{"main", {"ghost"}}}).AgentSpecs();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "agent \"main\" subagents references unknown agent \"ghost\"");
}

TEST(Config, AgentNamesAndMCPServersInUse) {
  Config c = team({{"b", {}}, {"a", {}}, {"c", {}}});
  c.Agents["b"].MCPServers = {"time", "github"};
  c.Agents["a"].MCPServers = {"time"};
  EXPECT_EQ(c.AgentNames(), (List{"a", "b", "c"}));
  // "time" is used by both a and b but is listed once, and the result is sorted although b names
  // it before "github".
  EXPECT_EQ(c.MCPServersInUse(), (List{"github", "time"}));
  EXPECT_TRUE(Config().MCPServersInUse().empty());
}

TEST(ToolTables, Files) {
  EXPECT_EQ(ToolConfigFiles(), (List{"tools/config.yaml", "tools/filesystem.yaml", "tools/http.yaml",
                                     "tools/kb.yaml", "tools/web_search.yaml", "tools/wikipedia.yaml"}));
  EXPECT_EQ(ToolConfigFile("write_file"), "tools/filesystem.yaml");
  EXPECT_EQ(ToolConfigFile("config_write"), "tools/config.yaml");
  EXPECT_EQ(ToolConfigFile("request_delete"), "tools/http.yaml");
  EXPECT_EQ(ToolConfigFile("kb_index"), "tools/kb.yaml");
  // A name with no config file of its own gives an empty string and no error. That covers both
  // "task" and the tools of MCP servers.
  EXPECT_EQ(ToolConfigFile("task"), "");
  EXPECT_EQ(ToolConfigFile("mcp__github__x"), "");
}

TEST(ToolTables, EnabledToolNames) {
  struct Case {
    List methods;
    List want;
  };
  // No methods at all means GET. Otherwise entries are trimmed, matched without regard to case,
  // and kept in the order given, repeats included. An unsupported method is dropped without
  // bringing the default back, so {"patch"} enables nothing.
  const Case cases[] = {
      {{}, {"request_get"}},
      {{"GET", " get "}, {"request_get", "request_get"}},
      {{"patch"}, {}},
      {{"delete", "Post", "put"}, {"request_delete", "request_post", "request_put"}},
  };
  for (const Case& c : cases) {
    Config cfg;
    // The tool sections are optional; emplace makes the section present, which is what a file on
    // disk would do.
    cfg.Tools.HTTP.emplace().Methods = c.methods;
    EXPECT_EQ(cfg.EnabledToolNames(), c.want);
  }
  Config all;
  all.Tools.HTTP.emplace().Methods = {"get"};
  all.Tools.WebSearch.emplace();
  all.Tools.Wikipedia.emplace();
  all.Tools.Filesystem.emplace();
  // The Filesystem section is present as well but adds no names to this list.
  EXPECT_EQ(all.EnabledToolNames(), (List{"request_get", "duckduckgo_search", "wikipedia_search"}));
  Config kb_only;
  kb_only.KB.CorpusDir = "docs";
  EXPECT_TRUE(kb_only.EnabledToolNames().empty());
}

TEST(ToolTables, AllowsOfThePresentFiles) {
  Config kb_only;
  kb_only.KB.Allows = {"kb_search"};
  EXPECT_EQ(kb_only.ToolAllows(), (std::map<std::string, List>{{"tools/kb.yaml", {"kb_search"}}}));
  EXPECT_EQ(kb_only.AllowedTools(), List{"kb_search"});
  // The knowledge base entry is there even for an empty Config, whereas the other files appear
  // once their section is present.
  EXPECT_EQ(Config().ToolAllows(), (std::map<std::string, List>{{"tools/kb.yaml", {}}}));

  Config c;
  c.Tools.Config.emplace().Allows = {"config_get"};
  c.Tools.HTTP.emplace().Allows = {"request_get", ""};
  c.Tools.Filesystem.emplace().Allows = {"ls", "ls"};
  c.Tools.WebSearch.emplace();
  c.KB.Allows = {"kb_search"};
  // The flat list follows a fixed order of sections, not the alphabet: http, filesystem, config,
  // then kb. It drops the empty entry but keeps the repeated "ls", while ToolAllows below returns
  // each list as written.
  EXPECT_EQ(c.AllowedTools(), (List{"request_get", "ls", "ls", "config_get", "kb_search"}));
  EXPECT_EQ(c.ToolAllows(), (std::map<std::string, List>{{"tools/config.yaml", {"config_get"}},
                                                         {"tools/filesystem.yaml", {"ls", "ls"}},
                                                         {"tools/http.yaml", {"request_get", ""}},
                                                         {"tools/kb.yaml", {"kb_search"}},
                                                         {"tools/web_search.yaml", {}}}));
}

TEST(SummarizeAt, TokensFromThresholdAndWindow) {
  struct Case {
    decl::Threshold th;
    int64_t window, want;
  };
  // With nothing declared the threshold is 80% of the window: 128000 gives 102400. A percentage
  // rounds down, so 50% of 1001 is 500. Token counts ignore the window. A result of 0 means there
  // is no threshold, either because it is off or because a percentage has no window to apply to.
  const Case cases[] = {
      {{}, 128000, 102400},         {{}, 0, 0},
      {{.Tokens = 5000}, 0, 5000},  {{.Tokens = 5000}, 128000, 5000},
      {{.Percent = 50}, 1001, 500}, {{.Percent = 50}, 0, 0},
      {{.Off = true}, 128000, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(SummarizeAt(c.th, c.window), c.want) << c.window;
}

TEST(Parsers, ModelReferences) {
  // The split is at the first slash, so a model id may hold slashes itself.
  const auto r = ParseRef("openrouter/meta/llama");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ProviderID, "openrouter");
  EXPECT_EQ(r->ModelID, "meta/llama");
  EXPECT_EQ(r->String(), "openrouter/meta/llama");
  EXPECT_EQ(ParseRef("deepseek").error().message(),
            "model ref \"deepseek\" is missing the provider prefix; expected <provider>/<model>");
  EXPECT_EQ(ParseRef("/m").error().message(), "model ref \"/m\" has an empty provider or model");
  EXPECT_EQ(ParseRef("p/").error().message(), "model ref \"p/\" has an empty provider or model");
  // Blanks are not trimmed; they end up in the provider id.
  EXPECT_EQ(ParseRef(" p/m").value().ProviderID, " p");
  // Unlike ParseRef this cannot fail: without a provider in front of a slash, the whole text comes
  // back.
  EXPECT_EQ(ProviderIDOf("/m"), "/m");
  EXPECT_EQ(ProviderIDOf("deepseek"), "deepseek");
  EXPECT_EQ(ProviderIDOf("p/m/x"), "p");
}

TEST(Parsers, Proxies) {
  struct Case {
    const char* setting;
    bool env;
    std::optional<std::string> url;
    const char* error;
  };
  // A null error marks a setting that must be accepted. Blank settings give neither a URL nor the
  // environment flag. Accepted URLs lose the blanks around them but are otherwise kept as written,
  // including the case of the scheme and a final slash.
  const Case cases[] = {
      {"", false, std::nullopt, nullptr},
      {"  ", false, std::nullopt, nullptr},
      {"ENV", true, std::nullopt, nullptr},
      {" env ", true, std::nullopt, nullptr},
      {"socks5h://127.0.0.1:1080", false, "socks5h://127.0.0.1:1080", nullptr},
      {" HTTP://user:pw@proxy.lan:3128/ ", false, "HTTP://user:pw@proxy.lan:3128/", nullptr},
      {"https://[::1]:8443", false, "https://[::1]:8443", nullptr},
      {"127.0.0.1:7890", false, std::nullopt,
       "proxy \"127.0.0.1:7890\" is not a URL: it must carry a scheme, e.g. http://127.0.0.1:7890"},
      {"ftp://h", false, std::nullopt,
       "proxy \"ftp://h\" uses the unsupported scheme \"ftp\" (supported: http, https, socks5, socks5h)"},
      {"http://", false, std::nullopt, "proxy \"http://\" has no host"},
      {"http://h:80x", false, std::nullopt,
       "proxy \"http://h:80x\" is not a URL: invalid port \":80x\" after host"},
      {"http://h/%zz", false, std::nullopt,
       "proxy \"http://h/%zz\" is not a URL: invalid URL escape \"%zz\""},
      {"://h", false, std::nullopt, "proxy \"://h\" is not a URL: missing protocol scheme"},
      // A host holds no blank and none of the characters a host name cannot have.
      {"http://proxy lan:3128", false, std::nullopt,
       "proxy \"http://proxy lan:3128\" is not a URL: invalid character \" \" in host name"},
      {"http://pro{xy}:3128", false, std::nullopt,
       "proxy \"http://pro{xy}:3128\" is not a URL: invalid character \"{\" in host name"},
      {"http://h:1:2", false, std::nullopt,
       "proxy \"http://h:1:2\" is not a URL: invalid character \":\" in host name"},
      {"http://[::1 ]:8080", false, std::nullopt,
       "proxy \"http://[::1 ]:8080\" is not a URL: invalid character \" \" in host name"},
      {"http://münchen.example:3128", false, "http://münchen.example:3128", nullptr},
      {"http://[fe80::1%25eth0]:3128", false, "http://[fe80::1%25eth0]:3128", nullptr},
  };
  for (const Case& c : cases) {
    const auto r = ParseProxy(c.setting);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.setting;
      EXPECT_EQ(r.error().message(), c.error);
      // A refused setting has no value to read, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.setting << ": " << r.error().message();
    EXPECT_EQ(r->FromEnv, c.env) << c.setting;
    EXPECT_EQ(r->URL, c.url) << c.setting;
  }
}

}  // namespace
}  // namespace tessarune::spec
