// The knowledge-base tool provider: `kb_search` and `kb_index` over the index that `tools/kb.yaml`
// names, embedded with its `model`. An empty `corpus_dir` switches the knowledge base off.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "build/registry.h"
#include "framework/model.h"
#include "kb/store.h"
#include "spec/config.h"

namespace tessarune::build {

// The stores a builder has opened, by directory. Every snapshot with the knowledge base on needs
// its store; a later one reuses the store that is open already instead of opening its lock files
// again, so open files do not grow with each configuration change. Make it with make_shared.
class kbStores : public std::enable_shared_from_this<kbStores> {
 public:
  using Setup = std::function<Result<std::vector<ToolPtr>>(const std::shared_ptr<kb::Store>& store)>;

  // Runs setup over the open store of dir, opening it (and handing its closer to track, once) when
  // there is none. A failed setup closes a store that this call opened; a store opened earlier
  // stays open for the tools that use it. Setups run one at a time.
  Result<std::vector<ToolPtr>> with(const std::string& dir, const TrackFn& track, const Setup& setup);

 private:
  // Closes the store and forgets it, so that a later snapshot opens the directory again.
  void close(const std::string& dir, const std::shared_ptr<kb::Store>& store);

  std::mutex mu_;  // held through a whole `with`
  std::map<std::string, std::shared_ptr<kb::Store>> open_;
};

class kbToolProvider final : public toolProvider {
 public:
  std::string ID() const override { return "kb"; }
  bool Optional() const override { return true; }
  Result<std::vector<ToolPtr>> Provide(const Context& ctx, const toolEnv& env) const override;

 private:
  std::shared_ptr<kbStores> stores_ = std::make_shared<kbStores>();
};

// The two tools, with the embedder of `model` (its request log dumps bodies when `log_requests` is
// on). No tools and no error when the knowledge base is off. Failures come back unwrapped.
Result<std::vector<ToolPtr>> buildKBTools(const Context& ctx, const spec::Config* cfg,
                                          const std::string& projectRoot, const std::string& dataDir,
                                          const logging::Logger& log, const TrackFn& track, kbStores& stores);

// The same with the caller's embedder. The store lives in <dataDir>/kb/<index> ("default" when
// `index` is empty) and is recorded as embedded with `model` and the embedder's dimension; the
// corpus is <projectRoot>/<corpus_dir>.
Result<std::vector<ToolPtr>> buildKBToolsWithEmbedder(const Context& ctx, const spec::Config* cfg,
                                                      std::shared_ptr<framework::Embedder> embedder,
                                                      const std::string& projectRoot,
                                                      const std::string& dataDir, const TrackFn& track,
                                                      kbStores& stores);

}  // namespace tessarune::build
