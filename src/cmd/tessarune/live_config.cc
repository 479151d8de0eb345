/*
 * Swaps and reads one configuration pointer under a reader-writer lock; set copies the hook in the
 * same locked step, so replacing it meanwhile cannot disturb the call.
 */
#include "cmd/tessarune/live_config.h"

#include <mutex>

namespace tessarune::cmd {

spec::ConfigPtr agentConfig::Current() const {
  std::shared_lock lock(mu_);
  return cfg_;
}

void agentConfig::Publish(spec::ConfigPtr cfg) {
  set(std::move(cfg));
}

void agentConfig::set(spec::ConfigPtr cfg) {
  WarmFn warm;
  {
    std::unique_lock lock(mu_);
    cfg_ = cfg;
    warm = warm_;
  }
  if (warm) warm(cfg);
}

void agentConfig::setWarm(WarmFn warm) {
  std::unique_lock lock(mu_);
  warm_ = std::move(warm);
}

}  // namespace tessarune::cmd
