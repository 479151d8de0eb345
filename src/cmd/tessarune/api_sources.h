// What start-up hands the API of the agent builder and the live configuration: adapters that give
// the builder's views in the API's own records, and function sources read again at every call, so
// they follow every configuration that reaches the holder. The adapters keep no state and add no
// locking: the builder locks itself.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "agentkit/build/builder.h"
#include "agentkit/obs/obs.h"
#include "api/sources.h"
#include "base/time.h"
#include "cmd/tessarune/live_config.h"
#include "contract/contract.h"

namespace tessarune::cmd {

class contextsAdapter final : public api::ContextSource {
 public:
  explicit contextsAdapter(std::shared_ptr<build::Builder> b) : b(std::move(b)) {}
  // Exactly as the builder gives them.
  std::map<std::string, contract::AgentContext> Contexts() override { return b->Contexts(); }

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

}  // namespace tessarune::cmd
