// The agent specification of a snapshot: every declared agent resolved with its sub-agent tree, the
// default agent, the tool policy, the sub-agent depth limit and the MCP server names; and one tool
// table per agent.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "build/policy.h"
#include "spec/config.h"
#include "spec/decl/decl.h"

namespace tessarune::build {

// What every entry agent's instruction starts with.
extern const std::string kBaseInstruction;

// An iteration limit of zero or less becomes this for an entry agent.
inline constexpr int64_t kDefaultMaxIter = 50;

struct agentSpec {
  // Per declared agent. The top-level entries carry the base instruction in front of their own and
  // an iteration limit of at least 1; the specifications under Sub stay as declared.
  std::map<std::string, decl::SubAgentSpec> agents;
  std::string defaultAgent;  // what an empty agent id means
  std::shared_ptr<const Policy> policy;
  int64_t maxDepth = 1;                 // at least 1
  std::vector<std::string> mcpServers;  // every declared server, ascending
};

// Fails with "agent: nil config", the error of AgentSpecs unchanged, the left-out message of the
// default agent, or "agent: the default agent %q is not declared".
Result<agentSpec> specOf(const spec::Config* cfg);

// A new table per agent of spec, from its id, `tools:` and `mcps:`.
std::map<std::string, std::shared_ptr<Table>> tablesOf(const agentSpec& spec);

// "agent %q is left out of the tree: <reason>" when cfg left the agent out; else empty.
std::string leftOutMessage(const spec::Config* cfg, std::string_view id);

}  // namespace tessarune::build
