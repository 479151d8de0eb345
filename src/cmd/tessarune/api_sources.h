// What start-up hands the API of the agent builder and the live configuration: adapters that give
// the builder's views in the API's own records, and function sources read again at every call, so
// they follow every configuration that reaches the holder. The adapters keep no state and add no
// locking: the builder locks itself.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "api/sources.h"
#include "base/time.h"
#include "build/builder.h"
#include "cmd/tessarune/live_config.h"
#include "contract/contract.h"
#include "obs/obs.h"

namespace tessarune::cmd {

// Each adapter copies the builder's records into the API's, field by field in the same order; an
// empty list stays a present, empty one.

class contextsAdapter final : public api::ContextSource {
 public:
  explicit contextsAdapter(std::shared_ptr<build::Builder> b) : b(std::move(b)) {}
  // Exactly as the builder gives them.
  std::map<std::string, contract::AgentContext> Contexts() override { return b->Contexts(); }

 private:
  std::shared_ptr<build::Builder> b;
};

class compactorAdapter final : public api::CompactorSource {
 public:
  explicit compactorAdapter(std::shared_ptr<build::Builder> b) : b(std::move(b)) {}
  // The builder's summarizer for the agent, or its error unchanged.
  Result<std::shared_ptr<run::Summarizer>> Summarizer(const Context& ctx,
                                                      std::string_view agent_id) override {
    return b->SummarizerFor(ctx, agent_id);
  }

 private:
  std::shared_ptr<build::Builder> b;
};

class mcpAdapter final : public api::MCPSource {
 public:
  explicit mcpAdapter(std::shared_ptr<build::Builder> b) : b(std::move(b)) {}
  std::vector<api::MCPServerView> MCPServers(const Context& ctx, std::string_view agent_id) override;

 private:
  std::shared_ptr<build::Builder> b;
};

// Tool verdicts lose the builder's Blocked layer: the API shows the reason only.
class toolsAdapter final : public api::ToolsSource {
 public:
  explicit toolsAdapter(std::shared_ptr<build::Builder> b) : b(std::move(b)) {}
  std::vector<api::DescriptionVerdict> DescriptionVerdicts() override;
  std::vector<api::ToolVerdict> EffectiveTools(std::string_view agent_id) override;
  std::vector<api::ToolVerdict> PolicyTools() override;
  api::Observed RuntimeTools(std::string_view agent_id) override;

 private:
  std::shared_ptr<build::Builder> b;
};

// `start_timeout` of the server settings when positive, else 60 s.
Duration startTimeoutOf(const spec::Config* cfg);
// `lease_ttl` of the server settings when positive, else 10 min.
Duration leaseTTLOf(const spec::Config* cfg);

// Current of the holder: none before the first load.
api::ConfigSource configSource(std::shared_ptr<agentConfig> mgr);
// "debug", "info", "warn" or "error": the range the level variable's value falls in.
api::LogLevelSource levelSource(obs::LevelVar level);
// startTimeoutOf the holder's current generation.
api::StartTimeoutSource startTimeoutSource(std::shared_ptr<agentConfig> mgr);
// {"hits", "misses", "size", "version"}: the agent pool's counters and the current generation's
// version ("" before the first load).
api::PoolSource poolSource(std::shared_ptr<build::Builder> b, std::shared_ptr<agentConfig> mgr);
// The skills of the configuration root's skills directory, read anew at every call.
api::SkillsSource skillsSource(std::string configRoot, logging::Logger log);

}  // namespace tessarune::cmd
