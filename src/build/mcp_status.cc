// The status views of the MCP servers, for the HTTP API.
#include "base/text.h"
#include "build/builder.h"
#include "build/mcp_tools.h"

namespace tessarune::build {

// A skip reason from the plan is tested before the table, so a tool that is not mounted shows as
// skipped even when its exposed name is blocked too. The tier is filled in whatever the status.
std::vector<MCPToolView> mcpToolViews(const Policy& policy, const Table* table, const mcpServerPlan& plan) {
  std::vector<MCPToolView> out;
  for (const mcpToolPlan& p : plan.Tools) {
    MCPToolView v{.Name = p.Own,
                  .ExposedName = p.Exposed,
                  .Tier = policy.TierOf(p.Exposed),
                  .Status = std::string(kMCPToolAvailable),
                  .Reason = ""};
    if (!p.Reason.empty()) {
      v.Status = kMCPToolSkipped;
      v.Reason = p.Reason;
    } else if (const Layer layer = table ? table->Blocked(p.Exposed) : Layer(); !layer.empty()) {
      v.Status = kMCPToolBlocked;
      v.Reason = layerList(layer);
    }
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<MCPServerView> Builder::MCPServers(const Context& /*ctx*/, std::string_view agent_id) {
  const snapshotPtr snap = currentSnapshot();
  if (!snap || !snap->cfg) return {};
  const auto& agents = snap->agents.agents;
  // An id that is unknown or empty after trimming falls back to the default agent; the answer is
  // empty when that one is missing as well.
  std::string id(text::trim_space(agent_id));
  if (!agents.contains(id)) id = snap->agents.defaultAgent;
  const auto spec = agents.find(id);
  if (spec == agents.end()) return {};
  auto table = snap->tables.find(id);
  // An agent without its own table is judged by the default agent's; with neither, tbl is null and
  // no tool shows as blocked.
  if (table == snap->tables.end()) table = snap->tables.find(snap->agents.defaultAgent);
  const Table* tbl = table == snap->tables.end() ? nullptr : table->second.get();
  const decl::List& mounted = spec->second.MCPServers;

  std::vector<MCPServerView> out;
  for (const std::string& name : mcpServersOfConfig(snap->cfg.get())) {
    const decl::MCPServerCfg& cfg = snap->cfg->MCPs.at(name);
    MCPServerView v{.Name = name, .Transport = cfg.Transport, .Status = "", .Error = "", .Tools = {}};
    // A server the agent does not mount is reported without asking the manager, so its tool list
    // stays empty.
    if (std::ranges::find(mounted, name) == mounted.end()) {
      v.Status = kMCPUnused;
      out.push_back(std::move(v));
      continue;
    }
    auto up = mcp().Tools(cfg);
    if (up) {
      v.Status = kMCPReady;
    } else if (is(up.error(), ErrServerStarting) || is(up.error(), ErrServerNotStarted)) {
      v.Status = kMCPStarting;
    } else {
      v.Status = kMCPUnreachable;
      v.Error = up.error().message();
    }
    // A server that is not up yields no names, hence an empty plan and no tool views.
    v.Tools =
        mcpToolViews(*snap->agents.policy, tbl, mcpPlan(cfg, up ? up->tools : std::vector<std::string>{}));
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace tessarune::build
