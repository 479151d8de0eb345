/*
 * Computes the context window, compaction threshold, provider and model for each agent of the
 * current snapshot. Builder::Contexts enters the default agent first, then its sub-agents at every
 * depth, then the remaining top-level agents that have no entry yet.
 */
#include "build/contexts.h"

#include <functional>

#include "base/text.h"
#include "build/builder.h"
#include "build/models.h"
#include "spec/parsers.h"

namespace tessarune::build {

// A reference that does not resolve is no error: the caller gets an empty value with window 0.
contract::AgentContext modelContextOf(const spec::Config* cfg, std::string_view ref) {
  ref = text::trim_space(ref);
  if (cfg == nullptr || ref.empty()) return {};
  auto resolved = Resolve(*cfg, ref);
  if (!resolved) return {};
  return {.Window = resolved->Model->ContextWindow,
          .SummarizeAt = 0,
          .Provider = spec::ProviderIDOf(ref),
          .Model = resolved->Model->ID};
}

contract::AgentContext agentContextOf(const spec::Config* cfg, std::string_view id, std::string_view ref) {
  contract::AgentContext c = modelContextOf(cfg, ref);
  decl::Threshold th;
  if (cfg != nullptr) {
    if (auto it = cfg->Agents.find(std::string(id)); it != cfg->Agents.end()) th = it->second.SummarizeAt;
  }
  c.SummarizeAt = spec::SummarizeAt(th, c.Window);
  return c;
}

// The local snapshot pointer keeps the configuration alive while the raw cfg pointer is in use.
std::map<std::string, contract::AgentContext> Builder::Contexts() {
  std::map<std::string, contract::AgentContext> out;
  const snapshotPtr snap = currentSnapshot();
  if (!snap) return out;
  const spec::Config* cfg = snap->cfg.get();
  const auto& agents = snap->agents.agents;
  const auto def = agents.find(snap->agents.defaultAgent);
  if (def == agents.end()) return out;
  out[def->first] = agentContextOf(cfg, def->first, def->second.ModelRef);
  std::function<void(const decl::SubAgentSpec&)> walk = [&](const decl::SubAgentSpec& s) {
    for (const decl::SubAgentSpec& sub : s.Sub) {
      contract::AgentContext c = modelContextOf(cfg, sub.ModelRef);
      // A sub-agent's threshold comes from its own spec, not from a lookup in cfg.
      c.SummarizeAt = spec::SummarizeAt(sub.SummarizeAt, c.Window);
      out[sub.ID] = std::move(c);
      walk(sub);
    }
  };
  walk(def->second);
  for (const auto& [id, s] : agents) {
    // Entries made by the walk win over the top-level declaration.
    if (!out.contains(id)) out[id] = agentContextOf(cfg, id, s.ModelRef);
  }
  return out;
}

}  // namespace tessarune::build
