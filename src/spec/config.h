// One generation of the configuration tree, the section table, and the views the agent builder
// reads from a generation. A generation is built by one load and never changed once returned, so
// any number of tasks read it without locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "spec/decl/decl.h"
#include "spec/records.h"
#include "spec/secrets.h"

namespace tessarune::spec {

struct Config;
// Reads one file of a section (its name and content) into the generation.
using SectionLoader = Result<void> (Config::*)(const std::string& file, std::string_view content);

// One section of the tree.
struct Category {
  std::string ID;
  std::string Label;
  std::string Dir;
  std::string Ext;
  bool Editable = false;           // the write gate admits it
  bool hot = false;                // changes apply without a restart
  SectionLoader loader = nullptr;  // none for skills, which the agent framework reads
  bool Nested = false;             // each item is a folder holding one file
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
  // retry.max_retries, or 5 when that is 0 or less.
  int64_t MaxRetries() const;
  // watch.debounce, or 200 ms when that is 0 or less.
  decl::Nanos Debounce() const;
  // watch.enabled; true when the key is absent.
  bool WatchEnabled() const;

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

  // --- Model views -------------------------------------------------------------------------------
  // The declared model references "<provider>/<model id>", ascending.
  std::vector<std::string> ModelRefs() const;
  // Each declared model with at least one reasoning level, to its level names, ascending.
  std::map<std::string, std::vector<std::string>> ReasoningLevels() const;

  // --- Used by the load and validation while they build the generation ---------------------------
  void add_notice(Notice n) { notices_.push_back(std::move(n)); }
  void record_left_out(std::string id, std::string reason) { leftOut_[std::move(id)] = std::move(reason); }
  // A value a decoder tolerated; the load reports these after its other findings.
  void add_fallback(Notice n) { fallbacks_.push_back(std::move(n)); }
  // The resolver keys are resolved through: the service's, else the package default.
  const secretResolver& secrets() const { return secrets_ ? *secrets_ : defaultSecretResolver(); }
  void set_secrets(std::optional<secretResolver> r) { secrets_ = std::move(r); }
  // Resolves a secret's variable through secrets() and records what it resolved to.
  Result<SecretResolution> resolveSecret(std::string_view var);

  // --- Secrets -----------------------------------------------------------------------------------
  // Each secret variable the load resolved (provider keys, secret references of MCP servers) to the
  // digest of its resolution (SecretDigest); no value is kept here.
  const std::map<std::string, std::string>& SecretDigests() const { return secretDigests_; }
  // One digest over SecretDigests: two generations with equal digests hold the same secrets.
  std::string SecretsDigest() const;

  // The section loaders, one per row of the category table.
  Result<void> loadProvider(const std::string& file, std::string_view content);
  Result<void> loadAgent(const std::string& file, std::string_view content);
  Result<void> loadServer(const std::string& file, std::string_view content);
  Result<void> loadTool(const std::string& file, std::string_view content);
  Result<void> loadMCP(const std::string& file, std::string_view content);
  // The category's loader bound to this generation.
  std::function<Result<void>(const std::string& file, std::string_view content)> loaderFor(const Category& c);

  // The load-wide notices, added once every section is read.
  void noteRetiredDirs(std::string_view root);
  void noticeConfigToolsAbsent();
  void collectBadDurations();

  // The rules over the whole tree: adds notices, leaves out agents whose model nobody declares, and
  // fails on the first broken rule.
  Result<void> validate();

 private:
  Result<std::vector<decl::SubAgentSpec>> specsBelow(const std::string& id, const decl::Agent& agent,
                                                     int64_t depth, int64_t cap) const;

  std::vector<Notice> notices_;
  std::vector<Notice> fallbacks_;
  std::map<std::string, std::string> leftOut_;
  std::optional<secretResolver> secrets_;
  std::map<std::string, std::string> secretDigests_;
};

// A published generation, shared by every reader and never changed.
using ConfigPtr = std::shared_ptr<const Config>;

// The deepest sub-agent tree AgentSpecs builds below an agent.
inline constexpr int64_t kMaxAgentLevels = 64;

// "tools/<file>" of every tool file that provides tools, ascending.
std::vector<std::string> ToolConfigFiles();
// "tools/<file>" of the file that provides tool, or empty.
std::string ToolConfigFile(std::string_view tool);

// The token count at which compaction starts for threshold th and a context window, 0 for never.
int64_t SummarizeAt(const decl::Threshold& th, int64_t window);

}  // namespace tessarune::spec
