/*
 * Resolves a configuration into the agentSpec that assembly works from, and makes the tool tables
 * of its top-level agents. specOf completes the entries, then makes sure the default agent is
 * among them before it derives policy, depth limit and server names; a failure returns no partial
 * result.
 */
#include "build/agent_spec.h"

#include "base/text.h"
#include "build/mcp_names.h"

namespace tessarune::build {

const std::string kBaseInstruction =
    "You are a helpful assistant exploring a code base written in C++.\n"
    "\n"
    "- Always pass ABSOLUTE paths to filesystem tools (ls, read_file, glob, grep).\n"
    "- The directory you work in is named in the round's context: when the user\n"
    "  names a relative path, use that directory.\n"
    "- When writing or editing a file and then claiming it compiles, run the build\n"
    "  first with the execute tool; never assume a build succeeded.\n"
    "- Anything that mutates the machine (write_file, edit_file, execute) requires\n"
    "  explicit human approval. Explain what you intend to do before asking.";

std::string leftOutMessage(const spec::Config* cfg, std::string_view id) {
  // An empty result means there is nothing to report, which is how specOf tells a left-out agent
  // from an undeclared one.
  if (cfg == nullptr) return {};
  const auto& left = cfg->LeftOut();
  const auto it = left.find(std::string(id));
  if (it == left.end()) return {};
  return fmt::format("agent {} is left out of the tree: {}", text::quote(id), it->second);
}

Result<agentSpec> specOf(const spec::Config* cfg) {
  if (cfg == nullptr) return failf("agent: nil config");
  agentSpec out;
  out.agents = TRY(cfg->AgentSpecs());
  for (auto& [id, s] : out.agents) {
    const std::string_view own = text::trim_space(s.Instruction);
    // own is a view into s.Instruction, so the joined text is built in full before it replaces
    // that string. A blank instruction becomes the base text alone.
    s.Instruction = own.empty() ? kBaseInstruction : kBaseInstruction + "\n\n" + std::string(own);
    if (s.MaxIter <= 0) s.MaxIter = kDefaultMaxIter;
  }
  out.defaultAgent = cfg->DefaultAgent();
  if (!out.agents.contains(out.defaultAgent)) {
    // The reason for leaving the agent out is more useful than "not declared", so it is tried
    // first.
    if (auto left = leftOutMessage(cfg, out.defaultAgent); !left.empty()) return fail(Error(left));
    return failf("agent: the default agent {} is not declared", text::quote(out.defaultAgent));
  }
  out.policy = std::make_shared<const Policy>(policyOf(cfg));
  out.maxDepth = cfg->MaxDepth();
  out.mcpServers = mcpServersOfConfig(cfg);
  return out;
}

std::map<std::string, std::shared_ptr<Table>> tablesOf(const agentSpec& spec) {
  std::map<std::string, std::shared_ptr<Table>> out;
  // Only top-level agents get a table here; agents under Sub have no entry.
  for (const auto& [id, s] : spec.agents) out[id] = newTable(s.ID, s.Tools, s.MCPServers);
  return out;
}

}  // namespace tessarune::build
