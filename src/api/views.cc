// The read-only views of what the server runs: agents with their models and tools, skills, the MCP
// servers an agent mounts and the whole configuration, answered from the live generation and the
// builder's sources at the moment of the request.
#include <algorithm>

#include "api/server.h"
#include "base/json_record.h"
#include "base/text.h"
#include "build/models.h"
#include "spec/parsers.h"

namespace tessarune::api {
namespace {

// The reason is left out when empty, while present and observedKnown are always written, so a
// verdict that never set them shows false for both.
json::Ordered toolView(const ToolVerdict& v) {
  json::Ordered o{{"name", v.Name}, {"tier", v.Tier}};
  json::put_nonempty(o, "reason", v.Reason);
  o["present"] = v.Present;
  o["observedKnown"] = v.ObservedKnown;
  return o;
}

// The model's reasoning level names, ascending (a map keeps them in byte order).
json::Ordered levelNames(const decl::Model& m) {
  json::Ordered levels = json::Ordered::array();
  for (const auto& [level, fields] : m.Reasoning) levels.push_back(level);
  return levels;
}

// Fills a fixed set of keys in stages, so a reply has the same shape however far it gets. A
// reference that does not parse leaves all the blanks. One that parses but does not resolve shows
// provider, model and the agent's own reasoning, with reasoningAvailable still null. Null
// therefore means the model was not resolved, and an empty array means it has no levels.
json::Ordered modelOf(const spec::Config& cfg, const decl::Agent& agent) {
  json::Ordered v{{"provider", ""},         {"model", ""},
                  {"reasoning", ""},        {"reasoningAvailable", nullptr},
                  {"reasoningDefault", ""}, {"contextWindow", 0}};
  const auto ref = spec::ParseRef(agent.ModelRef);
  if (!ref) return v;
  v["provider"] = ref->ProviderID;
  v["model"] = ref->ModelID;
  v["reasoning"] = agent.Reasoning;
  const auto resolved = build::Resolve(cfg, agent.ModelRef);
  if (!resolved) return v;
  const decl::Model& m = *resolved->Model;
  v["reasoningAvailable"] = levelNames(m);
  v["reasoningDefault"] = m.ReasoningDefault;
  // The agent's own level wins; the model's default fills in only when the agent names none.
  if (agent.Reasoning.empty()) v["reasoning"] = m.ReasoningDefault;
  v["contextWindow"] = m.ContextWindow;
  return v;
}

std::string agentNotFound(std::string_view id) {
  return "agent " + std::string(id) + " is not declared";
}

// The policy tools whose tier is exactly "allow" with no reason, ascending.
json::Ordered allowNames(const std::vector<ToolVerdict>& tools) {
  std::vector<std::string> names;
  for (const ToolVerdict& t : tools) {
    if (t.Tier == "allow" && t.Reason.empty()) names.push_back(t.Name);
  }
  // Sorted here because the tools source promises no order, so the reply does not shift with it.
  std::sort(names.begin(), names.end());
  return names;
}

// Providers come in id order, and the models of each in the order they are declared.
json::Ordered providerViews(const spec::Config& cfg) {
  json::Ordered out = json::Ordered::array();
  for (const auto& [id, p] : cfg.Providers) {  // a map: byte order
    json::Ordered models = json::Ordered::array();
    for (const std::optional<decl::Model>& m : p.Models) {
      // A slot in the list may hold no model; it is skipped, so the array can be shorter than the
      // declared list.
      if (!m) continue;
      json::Ordered brief{{"id", m->ID}, {"contextWindow", m->ContextWindow}};
      // Zero or a negative timeout leaves the key out.
      if (m->Timeout.value().count() > 0) brief["timeout"] = text::format_duration(m->Timeout.value());
      json::put_nonempty(brief, "reasoningLevels", levelNames(*m));
      models.push_back(std::move(brief));
    }
    // The key itself never leaves the server: only whether there is one, and where it came from.
    out.push_back(json::Ordered{{"id", id},
                                {"baseUrl", p.BaseURL},
                                {"hasApiKey", !p.APIKey.empty()},
                                {"keySource", p.KeySource},
                                {"models", std::move(models)}});
  }
  return out;
}

// A duration as the tree declares it; 0s when the file left the default standing.
std::string declared(const decl::LenientDuration& d) {
  return text::format_duration(d.Set ? d.value() : Duration(0));
}

// The two durations show what was declared, so 0s can mean unset, while the retry, depth and watch
// values come from the config's accessors.
json::Ordered serverView(const spec::Config& cfg, std::string logLevel) {
  return json::Ordered{{"startTimeout", declared(cfg.Server.StartTimeout)},
                       {"maxRetries", cfg.MaxRetries()},
                       {"maxDepth", cfg.MaxDepth()},
                       {"watchEnabled", cfg.WatchEnabled()},
                       {"watchDebounce", declared(cfg.Server.Watch.Debounce)},
                       {"logLevel", std::move(logLevel)}};
}

// The builder's record key by key; the error is always there, possibly empty.
json::Ordered mcpServerView(const MCPServerView& s) {
  json::Ordered tools = json::Ordered::array();
  for (const MCPToolView& t : s.Tools) {
    json::Ordered tv{
        {"name", t.Name}, {"exposedName", t.ExposedName}, {"tier", t.Tier}, {"status", t.Status}};
    json::put_nonempty(tv, "reason", t.Reason);
    tools.push_back(std::move(tv));
  }
  return json::Ordered{{"name", s.Name},
                       {"transport", s.Transport},
                       {"status", s.Status},
                       {"error", s.Error},
                       {"tools", std::move(tools)}};
}

// Built from the configuration alone, with no call to the MCP source, so it holds no status or
// tools; v2MCPServers gives those for one agent.
json::Ordered configuredMCP(const spec::Config& cfg) {
  json::Ordered out = json::Ordered::array();
  for (const auto& [name, m] : cfg.MCPs)
    out.push_back(json::Ordered{{"name", name}, {"transport", m.Transport}});
  return out;
}

}  // namespace

// A null result means the 503 has already been written, so the caller must return without replying
// again. Handlers call this once and pass the same generation to every helper, so a reload during
// the request cannot mix two configurations in the parts read from it.
spec::ConfigPtr Server::requireConfig(httpserver::Context& c) const {
  if (!cfgFn_) {
    v2Err(c, 503, "no config source is wired", "config_unavailable", "", "", false, std::nullopt);
    return nullptr;
  }
  spec::ConfigPtr cfg = cfgFn_();
  if (!cfg) v2Err(c, 503, "config is not loaded yet", "config_unavailable", "", "", true, std::nullopt);
  return cfg;
}

// Builds one object per declared agent, or just the one named by only. Verdicts and contexts are
// fetched once before the loop and looked up by id; the tool sources are asked per agent, and only
// with detail set.
json::Ordered Server::agentViews(const spec::Config& cfg, bool detail,
                                 std::optional<std::string_view> only) const {
  std::map<std::string, DescriptionVerdict> verdicts;
  if (toolsFn_) {
    // If two verdicts carry the same agent id, the later one replaces the earlier.
    for (DescriptionVerdict& v : toolsFn_->DescriptionVerdicts()) verdicts[v.AgentID] = std::move(v);
  }
  const std::map<std::string, contract::AgentContext> contexts =
      contextsFn_ ? contextsFn_->Contexts() : std::map<std::string, contract::AgentContext>{};

  json::Ordered out = json::Ordered::array();
  for (const std::string& id : cfg.AgentNames()) {
    // Filtering comes before the tool calls, so other agents cost nothing. An undeclared id
    // matches nothing and leaves the array empty, which v2AgentDetail turns into a 404.
    if (only && id != *only) continue;
    // at() throws on a missing key, so AgentNames must list only ids that Agents holds.
    const decl::Agent& agent = cfg.Agents.at(id);
    json::Ordered v{{"id", id}};
    json::put_nonempty(v, "description", agent.Description);
    v["model"] = modelOf(cfg, agent);
    v["maxIterations"] = agent.MaxIterations;
    v["subagents"] = agent.SubAgents;
    v["tools"] = agent.Tools;
    v["skills"] = agent.Skills;
    // Stays false without detail or a tools source, so a false in the list form does not say that
    // the agent has never run.
    bool known = false;
    if (detail && toolsFn_) {
      json::Ordered effective = json::Ordered::array();
      for (const ToolVerdict& t : toolsFn_->EffectiveTools(id)) effective.push_back(toolView(t));
      json::put_nonempty(v, "effectiveTools", effective);
      // One call supplies both the names and the known flag, so the two describe the same moment.
      const Observed observed = toolsFn_->RuntimeTools(id);
      json::put_nonempty(v, "runtimeTools", observed.Names);
      known = observed.Known;
    }
    v["runtimeToolsKnown"] = known;
    const auto verdict = verdicts.find(id);
    // An agent without a verdict counts as not distinct, and so does every agent when there is no
    // tools source.
    v["descriptionDistinct"] = verdict != verdicts.end() && verdict->second.Distinct;
    if (verdict != verdicts.end()) json::put_nonempty(v, "descriptionDuplicates", verdict->second.Duplicates);
    const auto ctx = contexts.find(id);
    v["summarizeAt"] = ctx != contexts.end() ? ctx->second.SummarizeAt : 0;
    out.push_back(std::move(v));
  }
  return out;
}

// Without a skills source the result is an empty array, not null.
json::Ordered Server::skillViews() const {
  json::Ordered out = json::Ordered::array();
  if (skillsFn_) {
    for (const SkillView& s : skillsFn_()) out.push_back(to_json(s));
  }
  return out;
}

void Server::v2Agents(httpserver::Context& c) {
  const spec::ConfigPtr cfg = requireConfig(c);
  if (!cfg) return;
  c.json(200, json::Ordered{{"defaultAgent", cfg->DefaultAgent()},
                            {"maxDepth", cfg->MaxDepth()},
                            {"agents", agentViews(*cfg, false)},
                            {"version", cfg->Version}});
}

void Server::v2AgentDetail(httpserver::Context& c) {
  const spec::ConfigPtr cfg = requireConfig(c);
  if (!cfg) return;
  const std::string id = c.param("agentId");
  // Only the asked agent: the tool views are worked out per agent.
  const json::Ordered views = agentViews(*cfg, true, id);
  // The array holds the asked agent or nothing, so its first element is the whole answer.
  if (!views.empty()) return c.json(200, views[0]);
  v2Err(c, 404, agentNotFound(id), "agent_not_found", "", "", false, std::nullopt);
}

// Needs no configuration, so it answers even while none is loaded.
void Server::v2Skills(httpserver::Context& c) {
  c.json(200, json::Ordered{{"skills", skillViews()}});
}

void Server::v2MCPServers(httpserver::Context& c) {
  const spec::ConfigPtr cfg = requireConfig(c);
  if (!cfg) return;
  std::string agent = c.query("agent");
  // The default agent goes through the same check as a named one, so a request without the
  // parameter can also end in a 404.
  if (agent.empty()) agent = cfg->DefaultAgent();
  if (!cfg->Agents.contains(agent)) {
    return v2Err(c, 404, agentNotFound(agent), "agent_not_found", "", "", false, std::nullopt);
  }
  json::Ordered servers = json::Ordered::array();
  // Without an MCP source the reply is still a 200, with an empty server list.
  if (mcpFn_) {
    for (const MCPServerView& s : mcpFn_->MCPServers(c.ctx(), agent)) servers.push_back(mcpServerView(s));
  }
  c.json(200, json::Ordered{{"agent", agent}, {"servers", std::move(servers)}});
}

void Server::v2Config(httpserver::Context& c) {
  const spec::ConfigPtr cfg = requireConfig(c);
  if (!cfg) return;
  // Null tells a client that there is no tools source; a source with no tools gives an empty
  // array. The policy list stays empty in the first case, so its allow list is empty too.
  json::Ordered tools = nullptr;
  std::vector<ToolVerdict> policy;
  if (toolsFn_) {
    policy = toolsFn_->PolicyTools();
    tools = json::Ordered::array();
    // Only name, tier and reason are copied, because this is the policy of the whole tree and not
    // of one agent. The present and observedKnown keys therefore show false whatever the source
    // set.
    for (const ToolVerdict& t : policy)
      tools.push_back(toolView({.Name = t.Name, .Tier = t.Tier, .Reason = t.Reason}));
  }
  // The default tier is a fixed text here, not read from the configuration. The agents are in the
  // list form, without effective or runtime tools.
  c.json(200, json::Ordered{{"tools", std::move(tools)},
                            {"policy", {{"defaultTier", "ask"}, {"allow", allowNames(policy)}}},
                            {"deferred", cfg->Deferred()},
                            {"defaultAgent", cfg->DefaultAgent()},
                            {"maxDepth", cfg->MaxDepth()},
                            {"agents", agentViews(*cfg, false)},
                            {"version", cfg->Version},
                            {"providers", providerViews(*cfg)},
                            {"skills", skillViews()},
                            {"server", serverView(*cfg, logLevelFn_ ? logLevelFn_() : "")},
                            {"mcpServers", configuredMCP(*cfg)}});
}

}  // namespace tessarune::api
