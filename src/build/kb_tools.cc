/*
 * Builds the knowledge-base search and index tools over a store that is shared by directory. The
 * provider passes its environment on, the configured model is resolved into an embedder, and the
 * tools are then assembled inside kbStores::with, which opens the store or reuses an open one. The
 * map of open stores is the shared state, guarded by one mutex. A store leaves the map when its
 * tracked closer runs or when the setup that first opened it fails.
 */
#include "build/kb_tools.h"

#include "base/path.h"
#include "build/embedder.h"
#include "build/models.h"
#include "kb/indexer.h"
#include "kb/retriever.h"
#include "kb/tools.h"

namespace tessarune::build {

// The lock is held through opening and setup, so two callers cannot both open the same directory.
// The mutex is not recursive: setup must not call with() again or run a tracked closer, or it
// would deadlock.
Result<std::vector<ToolPtr>> kbStores::with(const std::string& dir, const TrackFn& track,
                                            const Setup& setup) {
  std::lock_guard lock(mu_);
  std::shared_ptr<kb::Store> store;
  const bool opened = !open_.contains(dir);
  if (opened) {
    // A failed open returns before the map is touched, so the next call tries the directory
    // afresh.
    store = TRY(kb::NewStore(dir));
    open_[dir] = store;
    if (track) {
      // The closer holds the store strongly but this object only weakly, so it can run after the
      // kbStores is gone; it then just closes the store, with no map left to update.
      track([weak = weak_from_this(), dir, store] {
        if (auto self = weak.lock()) {
          self->close(dir, store);
        } else {
          (void)store->Close();
        }
      });
    }
  } else {
    store = open_[dir];
  }
  auto tools = setup(store);
  // Only the call that opened the store cleans up. On a reused store the error is returned and the
  // entry stays.
  if (!tools && opened) {
    open_.erase(dir);
    (void)store->Close();  // the builder's later close of it finds it closed
  }
  return tools;
}

// The entry is erased only if it still holds this very store. After a failed setup, a later call
// may have opened a new store for the same directory, and the old store's closer must not drop
// that one. The lock ends before Close, so closing does not hold up other callers.
void kbStores::close(const std::string& dir, const std::shared_ptr<kb::Store>& store) {
  {
    std::lock_guard lock(mu_);
    if (auto it = open_.find(dir); it != open_.end() && it->second == store) open_.erase(it);
  }
  (void)store->Close();
}

Result<std::vector<ToolPtr>> kbToolProvider::Provide(const Context& ctx, const toolEnv& env) const {
  return buildKBTools(ctx, env.cfg.get(), env.projectRoot, env.dataDir, env.log, env.track, *stores_);
}

Result<std::vector<ToolPtr>> buildKBTools(const Context& ctx, const spec::Config* cfg,
                                          const std::string& projectRoot, const std::string& dataDir,
                                          const logging::Logger& log, const TrackFn& track,
                                          kbStores& stores) {
  // Tested before the model is resolved, so a configuration with the knowledge base off needs no
  // valid model.
  if (cfg == nullptr || cfg->KB.CorpusDir.empty()) return std::vector<ToolPtr>{};
  const ResolvedModel resolved = TRY(Resolve(*cfg, cfg->KB.Model));
  // The embedder is made before any store is opened, so a failure here leaves nothing to close.
  std::shared_ptr<framework::Embedder> embedder =
      TRY(NewEmbedder(ctx, resolved.Provider, resolved.Model, log, cfg->Server.LogRequests));
  return buildKBToolsWithEmbedder(ctx, cfg, std::move(embedder), projectRoot, dataDir, track, stores);
}

Result<std::vector<ToolPtr>> buildKBToolsWithEmbedder(const Context& ctx, const spec::Config* cfg,
                                                      std::shared_ptr<framework::Embedder> embedder,
                                                      const std::string& projectRoot,
                                                      const std::string& dataDir, const TrackFn& track,
                                                      kbStores& stores) {
  if (cfg == nullptr || cfg->KB.CorpusDir.empty()) return std::vector<ToolPtr>{};
  const decl::KB& kb = cfg->KB;
  const std::string corpus = path::join(projectRoot, kb.CorpusDir);
  // The same name picks the directory and is given to the retriever. With dataDir "/data" and no
  // index set, the store lives in /data/kb/default.
  const std::string index = kb.Index.empty() ? "default" : kb.Index;
  // The lambda captures locals by reference, which works because with() calls setup before it
  // returns and does not keep it.
  return stores.with(
      path::join(dataDir, "kb", index), track,
      [&](const std::shared_ptr<kb::Store>& store) -> Result<std::vector<ToolPtr>> {
        // The identity is recorded before the indexer and retriever are built; a null embedder
        // counts as dimension 0. A failing TRY in this lambda is the failed setup that with()
        // cleans up after.
        TRY(store->SetIdentity(kb.Model, embedder ? embedder->dimensions() : 0));
        auto indexer = TRY(kb::NewIndexer(ctx, std::make_shared<kb::IndexerConfig>(kb::IndexerConfig{
                                                   .Store = store,
                                                   .BatchSize = kb.BatchSize,
                                                   .MaxBatchChars = kb.MaxBatchChars,
                                                   .Embedding = embedder,
                                               })));
        // Indexer and retriever share one store and one embedder, so queries and corpus text are
        // embedded by the same model.
        auto retriever = TRY(kb::NewRetriever(ctx, std::make_shared<kb::RetrieverConfig>(kb::RetrieverConfig{
                                                       .Store = store,
                                                       .Index = index,
                                                       .ReturnFields = {"content", "source", "kb_entry"},
                                                       .TopK = kb.TopK,
                                                       .Embedding = embedder,
                                                   })));
        ToolPtr search = TRY(kb::NewSearchTool(
            {.Retriever = std::move(retriever), .Instruction = kb.QueryInstruction, .TopK = kb.TopK}));
        ToolPtr reindex = TRY(kb::NewIndexTool({.Store = store,
                                                .Indexer = std::move(indexer),
                                                .CorpusDir = corpus,
                                                .ProjectRoot = projectRoot,
                                                .Headers = kb.Splitter.Headers}));
        return std::vector<ToolPtr>{std::move(search), std::move(reindex)};
      });
}

}  // namespace tessarune::build
