// What the API reads of the agent builder and of start-up, through sources that start-up installs
// on the Server. The API never depends on the builder itself; every source may be absent, and each
// view says what it shows then. Sources must be safe to call from any number of requests at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "contract/contract.h"
#include "run/compact.h"
#include "spec/config.h"

namespace tessarune::api {

// The live configuration generation, or none while no configuration is loaded.
using ConfigSource = std::function<spec::ConfigPtr()>;

struct ToolVerdict {
  std::string Name;
  std::string Tier;
  std::string Reason;
  bool Present = false;
  bool ObservedKnown = false;
};

// The tool names an agent really exposed at run time.
struct Observed {
  std::vector<std::string> Names;
  bool Known = false;  // the agent has run at least once
};

struct DescriptionVerdict {
  std::string AgentID;
  bool Empty = false;                   // the agent has no description
  std::vector<std::string> Duplicates;  // other agents whose description is too similar
  bool Distinct = false;
};

class ToolsSource {
 public:
  virtual ~ToolsSource() = default;
  virtual std::vector<DescriptionVerdict> DescriptionVerdicts() = 0;
  virtual std::vector<ToolVerdict> EffectiveTools(std::string_view agent_id) = 0;
  // The tool policy of the whole tree.
  virtual std::vector<ToolVerdict> PolicyTools() = 0;
  virtual Observed RuntimeTools(std::string_view agent_id) = 0;
};

struct MCPToolView {
  std::string Name;         // the server's own tool name
  std::string ExposedName;  // the name agents see
  std::string Tier;
  std::string Status;
  std::string Reason;
};

struct MCPServerView {
  std::string Name;
  std::string Transport;
  std::string Status;
  std::string Error;
  std::vector<MCPToolView> Tools;
};

class MCPSource {
 public:
  virtual ~MCPSource() = default;
  virtual std::vector<MCPServerView> MCPServers(const Context& ctx, std::string_view agent_id) = 0;
};

class ContextSource {
 public:
  virtual ~ContextSource() = default;
  // Per agent id; an agent missing from the map counts as all zero.
  virtual std::map<std::string, contract::AgentContext> Contexts() = 0;
};

class CompactorSource {
 public:
  virtual ~CompactorSource() = default;
  // A summarizer for the agent's model.
  virtual Result<std::shared_ptr<run::Summarizer>> Summarizer(const Context& ctx,
                                                              std::string_view agent_id) = 0;
};

// One skill; every key but name is left out when empty.
struct SkillView {
  std::string name;
  std::string description;
  std::string context;
  std::string agent;
  std::string model;
};
json::Ordered to_json(const SkillView& s);

using SkillsSource = std::function<std::vector<SkillView>()>;
// The agent pool's counters, shown verbatim.
using PoolSource = std::function<json::Ordered()>;
using StartTimeoutSource = std::function<Duration()>;
// The name of the process's log level.
using LogLevelSource = std::function<std::string()>;
// Opens a folder chooser at the start folder; gives the chosen folder.
using PickDirFn = std::function<Result<std::string>(const Context& ctx, std::string_view start)>;

}  // namespace tessarune::api
