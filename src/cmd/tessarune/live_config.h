// The live configuration holder: the generation in force, which the agent builder reads at every
// build (as its ConfigManager) and the API through its configuration source.
//
// Two paths store a generation: the reloader's load hook at start-up and after every hot reload,
// and the builder when it reloaded the tree itself because files were written through the
// configuration service (Publish). The last store wins. Every store calls the warm hook, which
// starts the MCP servers of the new generation, after the lock is released, so a hook that reads
// the holder cannot deadlock with it.
#pragma once

#include <functional>
#include <shared_mutex>

#include "build/builder.h"
#include "spec/config.h"

namespace tessarune::cmd {

class agentConfig final : public build::ConfigManager {
 public:
  using WarmFn = std::function<void(const spec::ConfigPtr&)>;

  // None before the first load; afterwards never none again.
  spec::ConfigPtr Current() const override;
  // The builder's store of a generation it loaded itself: the same as set.
  void Publish(spec::ConfigPtr cfg) override;

  // Stores cfg, then calls the warm hook installed at that moment, if any, with no lock held.
  void set(spec::ConfigPtr cfg);
  // Installs or replaces the warm hook; it is not called here.
  void setWarm(WarmFn warm);

 private:
  mutable std::shared_mutex mu_;  // guards cfg_ and warm_
  spec::ConfigPtr cfg_;
  WarmFn warm_;
};

}  // namespace tessarune::cmd
