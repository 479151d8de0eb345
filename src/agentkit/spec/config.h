// One generation of the configuration tree, the section table, and the views the agent builder
// reads from a generation. A generation is built by one load and never changed once returned, so
// any number of tasks read it without locks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentkit/spec/decl/decl.h"
#include "agentkit/spec/records.h"
#include "base/error.h"

namespace tessarune::spec {

// One section of the tree.
struct Category {
  std::string ID;
  std::string Label;
  std::string Dir;
  std::string Ext;
  bool Editable = false;  // the write gate admits it
  bool hot = false;       // changes apply without a restart
  bool Nested = false;    // each item is a folder holding one file
  bool Hot() const { return hot; }
};

// llm, agents, server, tools, mcps, skills: the order a load reads them in.
const std::vector<Category>& Categories();
// The first section whose Dir is dir exactly.
std::optional<Category> CategoryByDir(std::string_view dir);
// The Dir of every hot section, ascending: agents, llm, mcps, skills, tools.
const std::vector<std::string>& HotDirs();

struct Config {
  decl::Server Server;
  decl::KB KB;
  decl::ToolsCfg Tools;  // an absent record means an absent file
  decl::MCPFiles MCPs;
  std::map<std::string, decl::Provider> Providers;
  std::map<std::string, decl::Model> Models;  // "<provider>/<model id>"
  std::map<std::string, decl::Agent> Agents;  // agents left out by validation are not here
  std::string Version;                        // the configuration version of a validated load
  std::string ConfigRoot;

  // Agents that validation left out, with the reason.
  const std::map<std::string, std::string>& LeftOut() const { return leftOut_; }
  // One text per notice: "<path>: <message>", or the message alone.
  std::vector<std::string> Deferred() const;
  const std::vector<Notice>& Notices() const { return notices_; }
  // "main" unless there are agents but neither a "main" nor a left-out "main": then the first id.
  std::string DefaultAgent() const;
  // agent.max_depth, or 1 when that is 0 or less.
  int64_t MaxDepth() const;

  // --- Agent views -------------------------------------------------------------------------------
  std::vector<std::string> AgentNames() const;
  // Every agent as the root of its own tree of sub-agents, resolved down to MaxDepth.
  Result<std::map<std::string, decl::SubAgentSpec>> AgentSpecs() const;
  // The MCP servers mounted by at least one agent, ascending.
  std::vector<std::string> MCPServersInUse() const;

  // --- Tool tables -------------------------------------------------------------------------------
  // The tools the present tool files switch on (the knowledge-base tools are not among them).
  std::vector<std::string> EnabledToolNames() const;
  // Every non-empty `allows` entry of the present tool files, then the knowledge base's.
  std::vector<std::string> AllowedTools() const;
  // "tools/<file>" of every present tool file, and always "tools/kb.yaml", to its `allows`.
  std::map<std::string, std::vector<std::string>> ToolAllows() const;

  // Used by the load and validation while they build the generation.
  void add_notice(Notice n) { notices_.push_back(std::move(n)); }
  void record_left_out(std::string id, std::string reason) { leftOut_[std::move(id)] = std::move(reason); }

 private:
  Result<std::vector<decl::SubAgentSpec>> specsBelow(const std::string& id, const decl::Agent& agent,
                                                     int64_t depth, int64_t cap) const;

  std::vector<Notice> notices_;
  std::map<std::string, std::string> leftOut_;
};

// "tools/<file>" of every tool file that provides tools, ascending.
std::vector<std::string> ToolConfigFiles();
// "tools/<file>" of the file that provides tool, or empty.
std::string ToolConfigFile(std::string_view tool);

// The token count at which compaction starts for threshold th and a context window, 0 for never.
int64_t SummarizeAt(const decl::Threshold& th, int64_t window);

}  // namespace tessarune::spec
