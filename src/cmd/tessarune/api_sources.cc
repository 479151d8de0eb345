#include "cmd/tessarune/api_sources.h"

#include "agentkit/run/run.h"

namespace tessarune::cmd {

Duration startTimeoutOf(const spec::Config* cfg) {
  const Duration set = cfg ? Duration(cfg->Server.StartTimeout.value()) : Duration{};
  return set > Duration{} ? set : run::kDefaultStartTimeout;
}

Duration leaseTTLOf(const spec::Config* cfg) {
  const Duration set = cfg ? Duration(cfg->Server.LeaseTTL.value()) : Duration{};
  return set > Duration{} ? set : run::kDefaultLeaseTTL;
}

api::ConfigSource configSource(std::shared_ptr<agentConfig> mgr) {
  return [mgr = std::move(mgr)] { return mgr->Current(); };
}

api::LogLevelSource levelSource(obs::LevelVar level) {
  return [level = std::move(level)] { return obs::LevelName(level->load()); };
}

api::StartTimeoutSource startTimeoutSource(std::shared_ptr<agentConfig> mgr) {
  return [mgr = std::move(mgr)] { return startTimeoutOf(mgr->Current().get()); };
}

api::PoolSource poolSource(std::shared_ptr<build::Builder> b, std::shared_ptr<agentConfig> mgr) {
  return [b = std::move(b), mgr = std::move(mgr)] {
    const build::PoolStats stats = b->Stats();
    const spec::ConfigPtr cfg = mgr->Current();
    return json::Ordered{{"hits", stats.hits},
                         {"misses", stats.misses},
                         {"size", stats.entries},
                         {"version", cfg ? cfg->Version : ""}};
  };
}

}  // namespace tessarune::cmd
