// The agent builder: the one long-lived object that turns the configuration generation in force
// into runnable agents. Each turn asks Build for the agent of its agent id; the builder refreshes
// the MCP tool lists, reloads the tree when files were written through the configuration service
// or a secret the generation resolved resolves to something else now (read again on every turn),
// takes the snapshot of the current generation and MCP tool surface (made anew only when either
// changed) and hands out the pooled agent of the agent's tree fingerprint and the generation's
// secrets, building it on a miss. A resumed run passes the fingerprint it was built from and gets
// that very agent back while the pool holds it with the secrets in force (pool.h).
//
// Lock order: the builder's lock, then the configuration holder's read lock, then the MCP
// manager's; the reload lock comes before the holder's write lock and never meets the builder's
// lock; the pool's lock and the closers' lock are innermost. Agents are built outside every
// lock of the builder, so a slow build never holds up turns whose agents are pooled.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "build/introspect.h"
#include "build/mcp_manager.h"
#include "build/mcp_tools.h"
#include "build/pool.h"
#include "build/registry.h"
#include "build/skill_hubs.h"
#include "build/skills.h"
#include "build/snapshot.h"
#include "run/compact.h"
#include "run/run.h"
#include "spec/config.h"
#include "spec/service.h"

namespace tessarune::build {

// The live configuration holder that start-up implements.
class ConfigManager {
 public:
  virtual ~ConfigManager() = default;
  // The generation in force, or none before the first load. Generations are immutable and
  // compared by identity.
  virtual spec::ConfigPtr Current() const = 0;
  // Stores a generation the builder reloaded from disk, then runs the holder's reaction to it
  // (warming its MCP servers) with no lock held.
  virtual void Publish(spec::ConfigPtr cfg) = 0;
};

// The project-root block of the current round, put in front of each sub-agent's instruction.
using RoundBlockFn = std::function<std::string(const Context&)>;

// Found through wrapping in the error of a Build for an agent id that is not declared.
extern const Error errAgentNotDeclared;  // "agent is not declared"

struct BuilderOptions {
  logging::Logger log;  // discards everything unless set
  std::shared_ptr<spec::Service> svc;
  std::string projectRoot;
  std::string dataDir;
  RoundBlockFn roundBlock;
};
using BuilderOption = std::function<void(BuilderOptions&)>;
BuilderOption WithLogger(logging::Logger log);
// Its root is the configuration root of every later step.
BuilderOption WithConfigService(std::shared_ptr<spec::Service> svc);
BuilderOption WithPaths(std::string projectRoot, std::string dataDir);
BuilderOption WithRoundBlock(RoundBlockFn block);

struct nodeEnv;

class Builder final : public run::AgentBuilder {
 public:
  // Closes what Close would.
  ~Builder() override;
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // The pooled agent of agent_id ("" or blanks: the default agent) and its tree fingerprint.
  // pinned: the fingerprint a resumed run was built from; when the pool no longer holds it the
  // current tree is used ("[agent] the pinned tree is gone, continuing on the current one").
  // Fails with "agent: no config manager is wired", the snapshot's error, "agent is not declared:
  // %q" (wrapping errAgentNotDeclared), the left-out message, or the agent's build error. The
  // session id and the turn kind are not read.
  Result<run::BuiltAgent> Build(const Context& ctx, std::string_view session_id, std::string_view agent_id,
                                contract::TurnKind kind, std::string_view pinned) override;

  // The MCP servers that tool names of the form "mcp__<server>__<tool>" call, as the generation in
  // force declares them: each is started when a start is due and waited for while it starts, at
  // most its start timeout. Fails with the first one that is not up then; names of other tools,
  // and of servers the generation does not declare, wait for nothing.
  Result<void> AwaitTools(const Context& ctx, const std::vector<std::string>& tool_names) override;

  // Starts the MCP servers cfg uses; start-up calls it for every generation stored.
  void Warm(spec::ConfigPtr cfg);
  // Stops the MCP servers, waits for heavy builds under way, then closes the registered closers
  // once each, in registration order. A second Close closes nothing more.
  void Close();
  PoolStats Stats() const;

  // --- Views of the current snapshot ---------------------------------------------------------------

  // Per agent: context window, compaction threshold, provider and model; empty without a snapshot.
  std::map<std::string, contract::AgentContext> Contexts() override;
  // A new summarizer over the model of agent_id ("" or blanks: the default agent) that summarises
  // whatever it is given. Fails with "agent: no configuration is loaded", "agent %q is not
  // declared", or the model's or the middleware's error unchanged.
  Result<std::shared_ptr<run::Summarizer>> SummarizerFor(const Context& ctx, std::string_view agent_id);
  // Per declared server, ascending, its state for agent_id (the default agent when that is empty or
  // not declared) and its tools with their tiers. A server the agent does not mount is "unused" and
  // left alone; asking about a mounted one starts it when a start is due.
  std::vector<MCPServerView> MCPServers(const Context& ctx, std::string_view agent_id);

  // Tool introspection (introspect.h). An empty or unknown agent id means the default agent; no
  // snapshot, or no table for the agent, gives the empty answer.
  std::vector<ToolVerdict> EffectiveTools(std::string_view agent_id);
  Observed RuntimeTools(std::string_view agent_id);
  // Every name any agent loads, judged by tier alone: nothing is blocked.
  std::vector<ToolVerdict> PolicyTools();
  // One per top-level agent, ascending by id.
  std::vector<DescriptionVerdict> DescriptionVerdicts();

  // --- Inside the package --------------------------------------------------------------------------

  // The snapshot of the current generation, made if needed; none without a configuration holder or
  // when it cannot be made. Drains no marks and refreshes no MCP server.
  snapshotPtr currentSnapshot();
  // The entry agent id of snap, pooled; pin as Build's.
  Result<entryPtr> pooledRoot(const Context& ctx, const snapshotPtr& snap, const std::string& id,
                              std::string_view pin);
  // Hands a closer to the builder, which runs it at Close.
  void track(Closer closer);

  // The entry agent of spec with its table: its deep agent, sub-agents below it, and its chain.
  Result<built> assemble(const Context& ctx, const snapshotPtr& snap, const decl::SubAgentSpec* spec,
                         const std::shared_ptr<Table>& table);
  // One node of an agent tree and the nodes below it.
  Result<built> buildNode(const Context& ctx, const snapshotPtr& snap, const nodeEnv& node);

  // The hubs of the entry agent self, whose declared sub-agents are subs.
  skillHubs newSkillHubs(const snapshotPtr& snap, const std::vector<decl::SubAgentSpec>& subs,
                         const std::string& self, const framework::DeepAgentConfig& base,
                         const build::scope& scope);
  // The skill middleware of an entry agent, or none; a failure to make it is logged
  // ("[agent] skill middleware disabled") and leaves the agent without skills.
  std::vector<std::shared_ptr<framework::Middleware>> skillHandlers(
      const Context& ctx, std::shared_ptr<const framework::FsBackend> backend, const skillHubs& hubs,
      const skillScope& scope) const;
  // The compaction middleware of a node whose `summarize_at` comes to a positive number of tokens
  // for its model's window, over the node's model; none otherwise.
  Result<std::shared_ptr<framework::Middleware>> summarizationMiddleware(
      const Context& ctx, const snapshot& snap, const decl::SubAgentSpec* spec,
      const std::shared_ptr<framework::ChatModel>& model) const;
  // summarizationMiddleware, with a failure logged ("[agent] context compaction disabled") as none.
  std::shared_ptr<framework::Middleware> compactionMiddleware(
      const Context& ctx, const snapshot& snap, const decl::SubAgentSpec* spec,
      const std::shared_ptr<framework::ChatModel>& model) const;

  mcpManager& mcp() { return *mcp_; }
  const logging::Logger& log() const { return opts_.log; }

 private:
  friend std::shared_ptr<Builder> NewBuilder(std::shared_ptr<ConfigManager>, std::vector<BuilderOption>);
  Builder(std::shared_ptr<ConfigManager> mgr, BuilderOptions opts);

  Result<snapshotPtr> snapshotFor();
  // Reloads the tree when files were marked or the secrets of the running generation moved.
  void reloadIfChanged();

  const std::shared_ptr<ConfigManager> mgr_;
  const BuilderOptions opts_;
  build::pool pool_;
  std::unique_ptr<mcpManager> mcp_;
  Tasks tasks_;  // heavy builds; before env_, which points at it
  builderEnv env_;

  std::mutex mu_;  // guards snap_; held while a snapshot is chosen or made
  snapshotPtr snap_;

  std::mutex reloadMu_;  // one reload at a time; never held with mu_

  std::mutex closersMu_;  // guards closers_
  std::vector<Closer> closers_;
};

// Cannot fail. Options apply in the order given.
std::shared_ptr<Builder> NewBuilder(std::shared_ptr<ConfigManager> mgr,
                                    std::vector<BuilderOption> options = {});

}  // namespace tessarune::build
