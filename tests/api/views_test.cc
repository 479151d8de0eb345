// The introspection views over real HTTP: agents with their models and tools, skills, the MCP
// servers of an agent and the configuration view, over real trees and fakes of the builder's
// sources.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config_tree.h"

namespace tessarune::api {
namespace {

using testing::ApiServer;
using testing::call;
using testing::ConfigTree;
using ::testing::ElementsAre;
using testing::failure;
using Strings = std::vector<std::string>;

// Lists the top-level keys in the order they were sent, so a test can pin that order without
// spelling out the values.
Strings keysOf(const json::Ordered& o) {
  Strings keys;
  for (const auto& [k, v] : o.items()) keys.push_back(k);
  return keys;
}

// Fixed verdicts in which main and helper differ on purpose: main has a duplicate description and
// tools, helper has neither. Fields left unset here show which keys the views drop and which they
// send with a default.
class FakeTools final : public ToolsSource {
 public:
  std::vector<DescriptionVerdict> DescriptionVerdicts() override {
    return {{.AgentID = "main", .Empty = false, .Duplicates = {"helper"}, .Distinct = false},
            {.AgentID = "helper", .Distinct = true}};
  }
  // The empty list for other agents is what makes the detail view leave its tool keys out.
  std::vector<ToolVerdict> EffectiveTools(std::string_view agent) override {
    if (agent != "main") return {};
    return {{.Name = "read_file", .Tier = "allow", .Present = true, .ObservedKnown = true},
            {.Name = "task", .Tier = "ask", .Reason = "needs approval", .Present = true}};
  }
  // The names are out of order and cover each case of the allow list: allowed, allowed with a
  // reason, and not allowed. zeta is marked present and observed, which the configuration view
  // must not pass on.
  std::vector<ToolVerdict> PolicyTools() override {
    return {{.Name = "zeta", .Tier = "allow", .Present = true, .ObservedKnown = true},
            {.Name = "alpha", .Tier = "allow"},
            {.Name = "beta", .Tier = "allow", .Reason = "widened by tools/http.yaml"},
            {.Name = "gamma", .Tier = "ask"}};
  }
  Observed RuntimeTools(std::string_view agent) override {
    if (agent != "main") return {};
    return {.Names = {"read_file", "task"}, .Known = true};
  }
};

class FakeContexts final : public ContextSource {
 public:
  // helper has no entry, so its agent view has to fall back to a summarizeAt of 0.
  std::map<std::string, contract::AgentContext> Contexts() override {
    return {{"main", {.Window = 64000, .SummarizeAt = 48000, .Provider = "acme", .Model = "chat"}}};
  }
};

class FakeMCP final : public MCPSource {
 public:
  // Notes who was asked and gives the same two servers for any agent. One has an error and no
  // tools, the other has tools with and without a reason.
  std::vector<MCPServerView> MCPServers(const Context&, std::string_view agent) override {
    asked.emplace_back(agent);
    return {{.Name = "remote", .Transport = "http", .Status = "unreachable", .Error = "connection refused"},
            {.Name = "files",
             .Transport = "stdio",
             .Status = "ready",
             .Tools = {{.Name = "read", .ExposedName = "files_read", .Tier = "allow", .Status = "available"},
                       {.Name = "rm",
                        .ExposedName = "files_rm",
                        .Tier = "ask",
                        .Status = "blocked",
                        .Reason = "not in tools"}}}};
  }
  // Lets a test see which agent id reached the source, and that a refused request never got that
  // far.
  std::vector<std::string> asked;
};

// The tree with an MCP server of each transport, and every fake source installed.
struct Introspection : ::testing::Test {
  // The files are put before the load, so both servers are in cfg. The address needs no listener,
  // because the fake answers for the servers.
  Introspection() {
    tree.put("mcps/files.yaml", "command: files-server\n");
    tree.put("mcps/remote.yaml", "transport: http\nurl: http://127.0.0.1:1/mcp\n");
    cfg = tree.load();
  }
  // Sets every source. The configuration source reads cfg on each call, so the fixture must
  // outlive the server, and tests that load again do so before they build it.
  void install(Server& api) {
    api.SetConfigSource([this] { return cfg; });
    api.SetToolsSource(tools);
    api.SetContextSource(std::make_shared<FakeContexts>());
    api.SetMCPSource(mcp);
    api.SetSkillsSource(
        [] { return std::vector<SkillView>{{.name = "notes", .description = "Keeps notes"}}; });
    api.SetLogLevelSource([] { return std::string("debug"); });
  }

  ConfigTree tree;
  spec::ConfigPtr cfg;
  // The fixture keeps the tools and MCP fakes as members, while the contexts are made in install
  // because no test looks at them afterwards.
  std::shared_ptr<FakeTools> tools = std::make_shared<FakeTools>();
  std::shared_ptr<FakeMCP> mcp = std::make_shared<FakeMCP>();
};

TEST_F(Introspection, AgentListWithModelsVerdictsAndContexts) {
  ApiServer s([&](Server& api, httpserver::Server&) { install(api); });
  const auto a = call(s, "GET", "/v2/agents");
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body["defaultAgent"], "main");
  EXPECT_EQ(a.body["maxDepth"], 1);
  EXPECT_EQ(a.body["version"], cfg->Version);
  ASSERT_EQ(a.body["agents"].size(), 2u);

  // Agents come in the order of their ids, so helper stands before main.
  const json::Ordered& helper = a.body["agents"][0];
  const json::Ordered& main = a.body["agents"][1];
  EXPECT_EQ(helper["id"], "helper");
  // Compared as text to pin the key order. Reasoning is "high" from the agent itself, although the
  // model's default is "low". runtimeToolsKnown is false even though the fake knows main's runtime
  // tools, because the list does not report them; the detail view does. The skills are empty
  // although a skill source is set.
  EXPECT_EQ(main.dump(), json::Ordered({{"id", "main"},
                                        {"description", "The entry agent"},
                                        {"model",
                                         {{"provider", "acme"},
                                          {"model", "chat"},
                                          {"reasoning", "high"},
                                          {"reasoningAvailable", {"high", "low"}},
                                          {"reasoningDefault", "low"},
                                          {"contextWindow", 64000}}},
                                        {"maxIterations", 12},
                                        {"subagents", {"helper"}},
                                        {"tools", {"read_file", "task"}},
                                        {"skills", json::Ordered::array()},
                                        {"runtimeToolsKnown", false},
                                        {"descriptionDistinct", false},
                                        {"descriptionDuplicates", {"helper"}},
                                        {"summarizeAt", 48000}})
                             .dump());
  // A model without levels has none available; the helper's own lists are empty, not absent.
  EXPECT_EQ(helper["model"]["reasoningAvailable"], json::Ordered::array());
  EXPECT_EQ(helper["model"]["reasoning"], "");
  EXPECT_EQ(helper["subagents"], json::Ordered::array());
  EXPECT_EQ(helper["descriptionDistinct"], true);
  // An agent without duplicates has no such key, unlike subagents above, which is sent as an empty
  // list.
  EXPECT_FALSE(helper.contains("descriptionDuplicates"));
  EXPECT_EQ(helper["summarizeAt"], 0);
}

TEST_F(Introspection, AgentDetailAddsTheToolViews) {
  ApiServer s([&](Server& api, httpserver::Server&) { install(api); });
  const auto a = call(s, "GET", "/v2/agents/main");
  ASSERT_EQ(a.status, 200) << a.text;
  // A reason appears only where there is one, while observedKnown is sent even when false.
  EXPECT_EQ(
      a.body["effectiveTools"].dump(),
      R"([{"name":"read_file","tier":"allow","present":true,"observedKnown":true},)"
      R"({"name":"task","tier":"ask","reason":"needs approval","present":true,"observedKnown":false}])");
  EXPECT_EQ(a.body["runtimeTools"], json::Ordered({"read_file", "task"}));
  EXPECT_EQ(a.body["runtimeToolsKnown"], true);

  // Without verdicts for the agent the detail keys are left out.
  const auto helper = call(s, "GET", "/v2/agents/helper");
  ASSERT_EQ(helper.status, 200);
  EXPECT_FALSE(helper.body.contains("effectiveTools"));
  EXPECT_FALSE(helper.body.contains("runtimeTools"));
  EXPECT_EQ(helper.body["runtimeToolsKnown"], false);

  // The path parameter is compared byte for byte.
  for (const std::string id : {"nope", "Main", "main%20"}) {
    // The last id arrives with a trailing space once %20 is decoded. It must not be trimmed into
    // main, just as "Main" must not be folded to lower case.
    const auto missing = call(s, "GET", "/v2/agents/" + id);
    EXPECT_EQ(missing.status, 404) << id;
    EXPECT_EQ(missing.body["code"], "agent_not_found");
  }
  EXPECT_EQ(call(s, "GET", "/v2/agents/nope").body["error"], "agent nope is not declared");
}

// Hand-made generations reach model references that a validated load would leave out.
TEST(ModelView, UnparsedUnresolvedAndDefaultedReferences) {
  auto cfg = std::make_shared<spec::Config>();
  decl::Provider acme{.ID = "acme"};
  cfg->Providers["acme"] = acme;
  // One level, which is also the default. Agent c names no level of its own, so it has to come out
  // as "low".
  decl::Model chat{.ID = "chat", .ContextWindow = 8000, .ReasoningDefault = "low"};
  chat.Reasoning["low"] = {};
  cfg->Models["acme/chat"] = chat;
  // The four agents get different distances along the lookup: a's reference cannot be split, b's
  // provider is not declared, c resolves fully, and d has a known provider but an unknown model.
  cfg->Agents["a"] = decl::Agent{.ID = "a", .ModelRef = "no-slash", .Reasoning = "high"};
  cfg->Agents["b"] = decl::Agent{.ID = "b", .ModelRef = "ghost/x", .Reasoning = "max"};
  cfg->Agents["c"] = decl::Agent{.ID = "c", .ModelRef = "acme/chat"};
  cfg->Agents["d"] = decl::Agent{.ID = "d", .ModelRef = "acme/undeclared"};
  spec::ConfigPtr live = cfg;
  ApiServer s([&](Server& api, httpserver::Server&) { api.SetConfigSource([&] { return live; }); });
  const auto a = call(s, "GET", "/v2/agents");
  ASSERT_EQ(a.status, 200) << a.text;
  // a loses even its "high", since no model could be read from its reference, whereas b keeps
  // "max" beside the names it was given. reasoningAvailable is null when the model is not found.
  // That differs from the empty list of a known model without levels, as helper has above.
  const std::vector<std::string> want = {
      R"({"provider":"","model":"","reasoning":"","reasoningAvailable":null,"reasoningDefault":"","contextWindow":0})",
      R"({"provider":"ghost","model":"x","reasoning":"max","reasoningAvailable":null,"reasoningDefault":"","contextWindow":0})",
      R"({"provider":"acme","model":"chat","reasoning":"low","reasoningAvailable":["low"],"reasoningDefault":"low","contextWindow":8000})",
      R"({"provider":"acme","model":"undeclared","reasoning":"","reasoningAvailable":null,"reasoningDefault":"","contextWindow":0})",
  };
  // An ASSERT, because the loop indexes the agents by the expected rows.
  ASSERT_EQ(a.body["agents"].size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(a.body["agents"][i]["model"].dump(), want[i]) << i;
  // No sources at all: no verdicts, no contexts.
  EXPECT_EQ(a.body["agents"][0]["descriptionDistinct"], false);
  EXPECT_EQ(a.body["agents"][0]["summarizeAt"], 0);
  // Nothing in this configuration names a default agent, and the first id is answered.
  EXPECT_EQ(a.body["defaultAgent"], "a");
}

TEST_F(Introspection, MCPServersOfTheDefaultOrTheNamedAgent) {
  ApiServer s([&](Server& api, httpserver::Server&) { install(api); });
  const auto a = call(s, "GET", "/v2/mcps");
  ASSERT_EQ(a.status, 200) << a.text;
  // The servers keep the order of the source. A server always has error and tools, even when
  // empty, but a tool has a reason only where one is set.
  EXPECT_EQ(
      a.body.dump(),
      R"({"agent":"main","servers":[)"
      R"({"name":"remote","transport":"http","status":"unreachable","error":"connection refused","tools":[]},)"
      R"({"name":"files","transport":"stdio","status":"ready","error":"","tools":[)"
      R"({"name":"read","exposedName":"files_read","tier":"allow","status":"available"},)"
      R"({"name":"rm","exposedName":"files_rm","tier":"ask","status":"blocked","reason":"not in tools"}]}]})");
  EXPECT_EQ(call(s, "GET", "/v2/mcps?agent=helper").body["agent"], "helper");
  // The first request named no agent, so the default was filled in before the source was asked.
  EXPECT_THAT(mcp->asked, ElementsAre("main", "helper"));

  const auto ghost = call(s, "GET", "/v2/mcps?agent=ghost");
  EXPECT_EQ(ghost.status, 404);
  EXPECT_EQ(failure(ghost), "agent_not_found: agent ghost is not declared");
  // Still two: an undeclared agent is refused without asking the source.
  EXPECT_EQ(mcp->asked.size(), 2u);

  // Without an MCP source the agent is still resolved, and the list is empty rather than the
  // request failing.
  ApiServer bare([&](Server& api, httpserver::Server&) { api.SetConfigSource([this] { return cfg; }); });
  EXPECT_EQ(call(bare, "GET", "/v2/mcps").body.dump(), R"({"agent":"main","servers":[]})");
}

TEST_F(Introspection, ConfigurationWithPolicyProvidersServerAndMCP) {
  tree.put("server/config.yaml", "retry:\n  max_retries: 0\n");
  // The fixture's constructor has already loaded the tree, so the new server file counts only
  // after a second load.
  cfg = tree.load();
  ApiServer s([&](Server& api, httpserver::Server&) { install(api); });
  const auto a = call(s, "GET", "/v2/config");
  ASSERT_EQ(a.status, 200) << a.text;
  // The keys are compared as a sequence, so a moved key fails like a missing one.
  EXPECT_EQ(keysOf(a.body), (Strings{"tools", "policy", "deferred", "defaultAgent", "maxDepth", "agents",
                                     "version", "providers", "skills", "server", "mcpServers"}));
  // The policy view: never present or observed, and only allowed names without a reason.
  for (const auto& t : a.body["tools"]) {
    // This holds for zeta too, which the fake reports as present and observed.
    EXPECT_EQ(t["present"], false);
    EXPECT_EQ(t["observedKnown"], false);
  }
  EXPECT_EQ(
      a.body["tools"][2].dump(),
      R"({"name":"beta","tier":"allow","reason":"widened by tools/http.yaml","present":false,"observedKnown":false})");
  // Sorted, although the source gives zeta first. beta is allowed but has a reason, so it stays
  // out, and gamma is only "ask".
  EXPECT_EQ(a.body["policy"].dump(), R"({"defaultTier":"ask","allow":["alpha","zeta"]})");
  EXPECT_EQ(a.body["deferred"], json::Ordered::array());
  EXPECT_EQ(a.body["agents"].size(), 2u);
  // The agents have the form of the list view, without the keys that the detail adds.
  EXPECT_FALSE(a.body["agents"][1].contains("effectiveTools"));
  // The answer tells that there is a key and which variable it came from. chat shows its timeout
  // and levels, while mini has neither, so those keys are absent instead of empty.
  EXPECT_EQ(
      a.body["providers"].dump(),
      R"([{"id":"acme","baseUrl":"http://127.0.0.1:1/v1","hasApiKey":true,"keySource":"env:LLM_ACME_API_KEY",)"
      R"("models":[{"id":"chat","contextWindow":64000,"timeout":"1m30s","reasoningLevels":["high","low"]},)"
      R"({"id":"mini","contextWindow":32000}]}])");
  EXPECT_EQ(a.body["skills"].dump(), R"([{"name":"notes","description":"Keeps notes"}])");
  // The declared max_retries of 0 comes out as 5, so a zero here means the default and not "no
  // retries". The two durations have no such fallback and are sent as "0s". The log level comes
  // from its source, not from the file.
  EXPECT_EQ(
      a.body["server"].dump(),
      R"({"startTimeout":"0s","maxRetries":5,"maxDepth":1,"watchEnabled":true,"watchDebounce":"0s","logLevel":"debug"})");
  // These are the declared servers in name order, without status or tools, whereas /v2/mcps keeps
  // the order of its source.
  EXPECT_EQ(a.body["mcpServers"].dump(),
            R"([{"name":"files","transport":"stdio"},{"name":"remote","transport":"http"}])");
  // The key itself is never sent.
  EXPECT_EQ(a.text.find("sk-acme-in-env"), std::string::npos);
}

TEST_F(Introspection, DeclaredServerSettingsAndTheNoticesOfTheTree) {
  tree.put("server/config.yaml",
           "start_timeout: 90s\nretry:\n  max_retries: 2\nagent:\n  max_depth: 3\n"
           "watch:\n  enabled: false\n  debounce: 50ms\n");
  // Unset before the load, so that this generation is built without the provider's key.
  tree.env.unset("LLM_ACME_API_KEY");
  cfg = tree.load();
  // Without a notice, the comparison of the deferred list below would pass on two empty lists and
  // prove nothing.
  ASSERT_FALSE(cfg->Deferred().empty());
  ApiServer s([&](Server& api, httpserver::Server&) { api.SetConfigSource([this] { return cfg; }); });
  const auto a = call(s, "GET", "/v2/config");
  ASSERT_EQ(a.status, 200) << a.text;
  // Durations are written in a normal form, so 90s becomes 1m30s. A max_retries of 2 is kept, and
  // the log level is empty because no source for it is set.
  EXPECT_EQ(
      a.body["server"].dump(),
      R"({"startTimeout":"1m30s","maxRetries":2,"maxDepth":3,"watchEnabled":false,"watchDebounce":"50ms","logLevel":""})");
  EXPECT_EQ(a.body["maxDepth"], 3);
  EXPECT_EQ(a.body["deferred"], json::Ordered(cfg->Deferred()));
  EXPECT_EQ(a.body["providers"][0]["hasApiKey"], false);
  EXPECT_EQ(a.body["providers"][0]["keySource"], "none");
  // Without a tools source there is no policy list, and nothing is allowed outright.
  EXPECT_TRUE(a.body["tools"].is_null());
  EXPECT_EQ(a.body["policy"].dump(), R"({"defaultTier":"ask","allow":[]})");
  EXPECT_EQ(a.body["skills"], json::Ordered::array());
}

TEST(IntrospectionUnloaded, BeforeAConfigurationLoadsAndWithoutASource) {
  // A null generation: the source is there but has nothing to give yet, which is a different case
  // from a server without a source.
  spec::ConfigPtr none;
  ApiServer loading([&](Server& api, httpserver::Server&) {
    api.SetConfigSource([&] { return none; });
    // Has an agent but no description, so the answer below must contain the one key and leave the
    // other out.
    api.SetSkillsSource([] { return std::vector<SkillView>{{.name = "notes", .agent = "main"}}; });
  });
  ApiServer unwired;
  for (const std::string target :
       {"/v2/agents", "/v2/agents/main", "/v2/mcps", "/v2/config", "/v2/secrets"}) {
    SCOPED_TRACE(target);
    const auto a = call(loading, "GET", target);
    EXPECT_EQ(a.status, 503);
    // Retryable is true here because a later request may find the configuration loaded. Without a
    // source it is false, since waiting changes nothing.
    EXPECT_EQ(a.text, R"({"error":"config is not loaded yet","code":"config_unavailable","retryable":true})");
    const auto b = call(unwired, "GET", target);
    EXPECT_EQ(b.status, 503);
    EXPECT_EQ(b.text,
              R"({"error":"no config source is wired","code":"config_unavailable","retryable":false})");
  }
  // The skills need no configuration.
  const auto skills = call(loading, "GET", "/v2/skills");
  EXPECT_EQ(skills.status, 200);
  EXPECT_EQ(skills.text, R"({"skills":[{"name":"notes","agent":"main"}]})");
  // A server without a skill source answers with an empty list and not with 503.
  EXPECT_EQ(call(unwired, "GET", "/v2/skills").text, R"({"skills":[]})");
}

}  // namespace
}  // namespace tessarune::api
