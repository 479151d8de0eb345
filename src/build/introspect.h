// Tool introspection: the records behind the settings views — which tools an agent has, which ask
// for approval, which it cannot reach and why, which the framework really offered it, and whether
// its description sets it apart from the other agents. The Builder's EffectiveTools, RuntimeTools,
// PolicyTools and DescriptionVerdicts compute them anew from the current snapshot on every call.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "build/policy.h"
#include "spec/decl/decl.h"

namespace tessarune::build {

// One tool name judged for one agent, or for the policy as a whole.
struct ToolVerdict {
  std::string Name;
  std::string Tier;            // "allow" when the allow set holds exactly this name, else "ask"
  std::string Blocked;         // the Layer that keeps the agent from the tool; empty when it can reach it
  bool Present = false;        // among the names the agent's table has been handed
  bool ObservedKnown = false;  // the table has filtered a turn, so Present means something
  std::string Reason;          // "tools" for not_loaded, "mcps" for not_mounted: the list to change

  bool Reached() const { return Blocked.empty(); }
  friend bool operator==(const ToolVerdict&, const ToolVerdict&) = default;
};

// What one agent's tool table has been handed in its turns, before it removed the unreachable.
struct Observed {
  std::vector<std::string> Names;  // ascending
  bool Known = false;              // the table has filtered at least one turn

  bool Has(std::string_view name) const;
  friend bool operator==(const Observed&, const Observed&) = default;
};

// One agent's description judged against every other top-level agent's.
struct DescriptionVerdict {
  std::string AgentID;
  bool Empty = false;                   // blank once trimmed
  std::vector<std::string> Duplicates;  // the other agents too similar to it, ascending
  bool Distinct = false;                // neither Empty nor with Duplicates
  friend bool operator==(const DescriptionVerdict&, const DescriptionVerdict&) = default;
};

// --- The steps behind the views --------------------------------------------------------------------

// What names are judged against: the policy and, for one agent's view, its table (may be none).
struct judging {
  const Policy& policy;
  const Table* table = nullptr;
};

Observed observedOf(const Table* table);

// The sorted names to judge, each once: the allow list, the enabled tool names, every reserved
// name, the table's Load entries, the `tools` of specs and of their sub-agents, the observed names.
std::vector<std::string> toolNameUniverse(const judging& j, const std::vector<std::string>& enabled,
                                          const std::vector<const decl::SubAgentSpec*>& specs,
                                          const Observed& observed);
ToolVerdict verdictOf(const judging& j, const std::string& name, const Observed& observed);

// The set of adjacent pairs of lower-cased letters and decimal digits; the other characters are
// dropped first, so pairs run across them.
using descriptionTokenSet = std::set<std::string>;
descriptionTokenSet descriptionTokens(std::string_view text);
// The Jaccard index of the two token sets is at least 0.8; never for an empty set.
bool similarTokens(const descriptionTokenSet& a, const descriptionTokenSet& b);
bool similarDescriptions(std::string_view a, std::string_view b);

}  // namespace tessarune::build
