// The agent views of a generation: each agent with its sub-agents resolved, and the MCP servers
// the agents mount.
#include <algorithm>
#include <set>

#include "base/text.h"
#include "spec/config.h"

namespace tessarune::spec {
namespace {

decl::SubAgentSpec spec_of(const decl::Agent& a) {
  return decl::SubAgentSpec{
      .ID = a.ID,
      .Description = a.Description,
      .Instruction = a.Instruction,
      .MaxIter = a.MaxIterations,
      .ModelRef = a.ModelRef,
      .Tools = a.Tools,
      .Skills = a.Skills,
      .MCPServers = a.MCPServers,
      .Reasoning = a.Reasoning,
      .Temperature = a.Temperature,
      .MaxTokens = a.MaxTokens,
      .SummarizeAt = a.SummarizeAt,
      .Sub = {},
  };
}

}  // namespace

std::vector<std::string> Config::AgentNames() const {
  std::vector<std::string> out;
  out.reserve(Agents.size());
  for (const auto& [id, agent] : Agents) out.push_back(id);
  return out;
}

Result<std::map<std::string, decl::SubAgentSpec>> Config::AgentSpecs() const {
  std::map<std::string, decl::SubAgentSpec> out;
  for (const auto& [id, agent] : Agents) {
    decl::SubAgentSpec spec = spec_of(agent);
    spec.Sub = TRY(specsBelow(id, agent, 1, MaxDepth()));
    out.emplace(id, std::move(spec));
  }
  return out;
}

// The specs of the sub-agents of agent id, which sit at depth.
Result<std::vector<decl::SubAgentSpec>> Config::specsBelow(const std::string& id, const decl::Agent& agent,
                                                           int64_t depth, int64_t cap) const {
  // However high the depth cap, no deeper tree is built; this also ends the walk on a cycle in a
  // generation that skipped validation.
  if (depth > kMaxAgentLevels)
    return failf("agent nesting is too deep (>{} levels), likely a config error", kMaxAgentLevels);
  std::vector<decl::SubAgentSpec> out;
  for (const std::string& sub : agent.SubAgents) {
    const auto it = Agents.find(sub);
    if (it == Agents.end()) {
      return failf("agent {} subagents references unknown agent {}", text::quote(id), text::quote(sub));
    }
    decl::SubAgentSpec spec = spec_of(it->second);
    if (depth < cap && !it->second.SubAgents.empty())
      spec.Sub = TRY(specsBelow(sub, it->second, depth + 1, cap));
    out.push_back(std::move(spec));
  }
  return out;
}

std::vector<std::string> Config::MCPServersInUse() const {
  std::set<std::string> names;
  for (const auto& [id, agent] : Agents) names.insert(agent.MCPServers.begin(), agent.MCPServers.end());
  return {names.begin(), names.end()};
}

int64_t SummarizeAt(const decl::Threshold& th, int64_t window) {
  if (th.Off) return 0;
  if (th.Percent > 0) return window > 0 ? th.Percent * window / 100 : 0;
  if (th.Tokens >= 1) return th.Tokens;
  return window > 0 ? 80 * window / 100 : 0;
}

}  // namespace tessarune::spec
