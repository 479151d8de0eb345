// The tool policy and the per-agent tool tables of a configuration snapshot.
//
// The policy gives every tool name a tier, the same for every agent of the snapshot: "allow" runs at
// once, "ask" needs the user's approval. An agent's table says which tools the agent may see at all
// (its `tools:` entries, exact or with one trailing "*"; an MCP tool only through its server in
// `mcps:`) and remembers which tools the framework handed the agent at its latest start.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "build/mcp_names.h"
#include "build/registry.h"
#include "spec/config.h"

namespace tessarune::build {

// "allow" or "ask"; there is no third tier.
using Tier = std::string;
inline constexpr std::string_view TierAllow = "allow";
inline constexpr std::string_view TierAsk = "ask";

// Why an agent cannot reach a tool; empty when it can.
using Layer = std::string;
inline constexpr std::string_view LayerNotLoaded = "not_loaded";  // its `tools:` do not name it
inline constexpr std::string_view LayerNotMounted =
    "not_mounted";  // an MCP tool of a server it does not mount

// The list of the agent's file that would let a blocked tool through: "tools" for not_loaded,
// "mcps" for not_mounted, "" otherwise.
std::string layerList(std::string_view layer);

struct Policy {
  // builtinAllowedTools, then the tool files' `allows` (Config::AllowedTools), then the exposed names
  // of the MCP files' `allows`.
  std::vector<std::string> Allow;
  NameSet allow;  // the same names

  // Exact and case-sensitive: an `allows:` entry is a name, never a pattern.
  Tier TierOf(std::string_view tool) const;
};

// The policy of a snapshot; for no configuration, the built-in allow list alone.
Policy policyOf(const spec::Config* cfg);

// One agent's view of the tools. Everything but the observed names is fixed at construction, so
// pooled agents share a table across sessions; the observed names are swapped whole under a lock.
class Table {
 public:
  Table(std::string agent, const std::vector<std::string>& tools, const std::vector<std::string>& mcps);
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  const std::string Name;               // the agent id
  const std::vector<std::string> Load;  // its `tools:` entries that are not MCP names, as written

  Layer Blocked(std::string_view tool) const;

  struct Filtered {
    std::vector<ToolPtr> kept;     // in their order
    std::map<Layer, int> dropped;  // per layer
  };
  // Records the names of the tools (the latest call wins), then drops those the agent cannot reach.
  // A tool whose info() fails is kept and not recorded. The same tools as the last call, each
  // described then, get its answer again without being described anew.
  Filtered Filter(const std::vector<ToolPtr>& tools);

  struct ObservedNames {
    std::vector<std::string> names;  // ascending
    bool known = false;              // false until the table has filtered once
  };
  ObservedNames Observed() const;

 private:
  NameSet loaded_;
  std::vector<std::string> loadPrefix_;
  NameSet servers_;
  // The last list filtered when every tool of it described itself, and its answer as positions in
  // that list. Weak, so the table keeps no tool alive (a tool may hold what holds the table); a tool
  // that is still there is the one that was described.
  struct LastFilter {
    std::vector<std::weak_ptr<const framework::Tool>> tools;
    std::vector<size_t> kept;
    std::map<Layer, int> dropped;
  };
  bool sameAsLastLocked(const std::vector<ToolPtr>& tools) const;

  mutable std::shared_mutex mu_;  // guards observed_ and last_
  std::optional<std::set<std::string>> observed_;
  std::optional<LastFilter> last_;
};

// The table of an agent: its id, `tools:` entries and `mcps:` names.
std::shared_ptr<Table> newTable(std::string agent, const std::vector<std::string>& tools,
                                const std::vector<std::string>& mcps);

}  // namespace tessarune::build
