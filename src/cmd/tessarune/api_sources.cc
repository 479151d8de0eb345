/*
 * Bridges the builder and the live configuration to the API without keeping results of its own.
 * Adapter methods ask the builder and pass its records through the toAPI overloads, nested lists
 * included. The source functions return closures that share ownership of the builder or the
 * configuration holder, so these live at least as long as the closures do. Settings that are
 * missing or not positive fall back to the run defaults.
 */
#include "cmd/tessarune/api_sources.h"

#include "build/skills.h"
#include "run/run.h"

namespace tessarune::cmd {
namespace {

template <class To, class From, class Convert>
std::vector<To> copyAll(const std::vector<From>& from, Convert convert) {
  std::vector<To> out;
  out.reserve(from.size());
  for (const From& f : from) out.push_back(convert(f));
  return out;
}

api::ToolVerdict toAPI(const build::ToolVerdict& v) {
  return {.Name = v.Name,
          .Tier = v.Tier,
          .Reason = v.Reason,
          .Present = v.Present,
          .ObservedKnown = v.ObservedKnown};
}

api::MCPToolView toAPI(const build::MCPToolView& t) {
  return {
      .Name = t.Name, .ExposedName = t.ExposedName, .Tier = t.Tier, .Status = t.Status, .Reason = t.Reason};
}

api::MCPServerView toAPI(const build::MCPServerView& s) {
  return {.Name = s.Name,
          .Transport = s.Transport,
          .Status = s.Status,
          .Error = s.Error,
          .Tools = copyAll<api::MCPToolView>(s.Tools, [](const build::MCPToolView& t) { return toAPI(t); })};
}

api::DescriptionVerdict toAPI(const build::DescriptionVerdict& d) {
  return {.AgentID = d.AgentID, .Empty = d.Empty, .Duplicates = d.Duplicates, .Distinct = d.Distinct};
}

api::SkillView toAPI(const build::SkillInfo& s) {
  return {
      .name = s.Name, .description = s.Description, .context = s.Context, .agent = s.Agent, .model = s.Model};
}

template <class To, class From>
std::vector<To> copied(const std::vector<From>& from) {
  // The lambda is needed because toAPI is an overloaded name and cannot be passed as it stands;
  // inside it the record type picks the overload.
  return copyAll<To>(from, [](const From& f) { return toAPI(f); });
}

}  // namespace

std::vector<api::MCPServerView> mcpAdapter::MCPServers(const Context& ctx, std::string_view agent_id) {
  return copied<api::MCPServerView>(b->MCPServers(ctx, agent_id));
}

std::vector<api::DescriptionVerdict> toolsAdapter::DescriptionVerdicts() {
  return copied<api::DescriptionVerdict>(b->DescriptionVerdicts());
}

std::vector<api::ToolVerdict> toolsAdapter::EffectiveTools(std::string_view agent_id) {
  return copied<api::ToolVerdict>(b->EffectiveTools(agent_id));
}

std::vector<api::ToolVerdict> toolsAdapter::PolicyTools() {
  return copied<api::ToolVerdict>(b->PolicyTools());
}

api::Observed toolsAdapter::RuntimeTools(std::string_view agent_id) {
  // One call supplies both fields, so Names and Known belong to the same answer.
  const build::Observed o = b->RuntimeTools(agent_id);
  return {.Names = o.Names, .Known = o.Known};
}

Duration startTimeoutOf(const spec::Config* cfg) {
  // No configuration counts as zero, and zero or a negative setting selects the default: -5 s
  // gives kDefaultStartTimeout, 5 s stays 5 s.
  const Duration set = cfg ? Duration(cfg->Server.StartTimeout.value()) : Duration{};
  return set > Duration{} ? set : run::kDefaultStartTimeout;
}

Duration leaseTTLOf(const spec::Config* cfg) {
  const Duration set = cfg ? Duration(cfg->Server.LeaseTTL.value()) : Duration{};
  return set > Duration{} ? set : run::kDefaultLeaseTTL;
}

api::ConfigSource configSource(std::shared_ptr<agentConfig> mgr) {
  return [mgr = std::move(mgr)] { return mgr->Current(); };
}

api::LogLevelSource levelSource(obs::LevelVar level) {
  return [level = std::move(level)] { return obs::LevelName(level->load()); };
}

api::StartTimeoutSource startTimeoutSource(std::shared_ptr<agentConfig> mgr) {
  // The temporary pointer from Current() lives until the full expression ends, which keeps the
  // configuration alive while startTimeoutOf reads it.
  return [mgr = std::move(mgr)] { return startTimeoutOf(mgr->Current().get()); };
}

api::PoolSource poolSource(std::shared_ptr<build::Builder> b, std::shared_ptr<agentConfig> mgr) {
  return [b = std::move(b), mgr = std::move(mgr)] {
    // The counters and the configuration are read one after the other, so a reload in between can
    // pair older counters with a newer version.
    const build::PoolStats stats = b->Stats();
    const spec::ConfigPtr cfg = mgr->Current();
    return json::Ordered{{"hits", stats.hits},
                         {"misses", stats.misses},
                         {"size", stats.entries},
                         {"version", cfg ? cfg->Version : ""}};
  };
}

api::SkillsSource skillsSource(std::string configRoot, logging::Logger log) {
  return [root = std::move(configRoot), log = std::move(log)] {
    // A fresh context is passed, so no caller's cancellation reaches this read.
    return copied<api::SkillView>(build::Skills(Context(), log, root));
  };
}

}  // namespace tessarune::cmd
