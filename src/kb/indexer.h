// The indexing run: brings one index up to date with its corpus of Markdown files.
//
// A run lists the files (the whole corpus or the named ones), extracts an entry from each, and
// hands the entries to the store, which merges them into the catalog and commits. Vectors are
// computed only for entries whose embed text changed or that have none, in requests bounded by
// text count and bytes. Callers hold the store's run lock (Store::StartRun) for the whole run.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "framework/model.h"
#include "kb/store.h"

namespace tessarune::kb {

inline constexpr int64_t kDefaultBatchSize = 10;
inline constexpr int64_t kDefaultMaxBatchChars = 1200;

struct IndexerConfig {
  std::shared_ptr<kb::Store> Store;  // required
  int64_t BatchSize = 0;             // the most texts per embedding request; 0 means 10
  int64_t MaxBatchChars = 0;         // the most bytes of text collected before sending; 0 means 1200
  std::shared_ptr<framework::Embedder> Embedding;  // none: the index holds no vectors
};

// What one run did.
struct IndexResult {
  int64_t Files = 0;       // listed and extracted
  int64_t Changed = 0;     // new, or another modification time or size than their entry's
  int64_t Skipped = 0;     // the same modification time and size (read and extracted all the same)
  int64_t Removed = 0;     // entries whose file is gone
  int64_t ReEmbedded = 0;  // entries whose vector was dropped or computed
  int64_t Unchanged = 0;   // committed entries minus ReEmbedded
  int64_t Attempts = 0;    // commit attempts, 1 to 3
  int64_t Total = 0;       // entries after the run
  // Catalog lines the store failed to read; then one for the files skipped because their names
  // hold a line break, which catalog.md cannot hold.
  std::vector<std::string> Warnings;
  int64_t DurationMS = 0;
};

// The field names as keys; no warnings are written as null.
void to_json(nlohmann::ordered_json& j, const IndexResult& r);

class FileIndexer {
 public:
  explicit FileIndexer(std::shared_ptr<IndexerConfig> cfg) : cfg_(std::move(cfg)) {}

  // corpus_dir is absolute; paths are clean corpus-relative forward-slash paths, none meaning the
  // whole corpus. headers (the splitter setting) do not change what is extracted.
  Result<IndexResult> Index(const Context& ctx, std::string_view corpus_dir,
                            const std::map<std::string, std::string>& headers,
                            const std::vector<std::string>& paths) const;

  // The store's Reconcile with this indexer's embedding (embedder, or the configured one when none)
  // as the request's callback.
  Result<ReconcileResult> Reconcile(const Context& ctx, std::shared_ptr<framework::Embedder> embedder,
                                    ReconcileRequest req) const;

  const IndexerConfig& config() const { return *cfg_; }

 private:
  Result<std::map<std::string, ComputedVector>> embedAll(const Context& ctx,
                                                         const std::vector<Entry>& entries,
                                                         framework::Embedder* embedder) const;
  Result<std::vector<Vector>> embedEntries(const Context& ctx, const std::vector<std::string>& texts,
                                           framework::Embedder& embedder) const;

  std::shared_ptr<IndexerConfig> cfg_;
};

// Checks cfg and writes its defaults into it; the indexer keeps it.
Result<std::shared_ptr<FileIndexer>> NewIndexer(const Context& ctx, std::shared_ptr<IndexerConfig> cfg);

// The context for embedder's calls: the callback run information of an "Embedding" component.
Context embeddingCtx(const Context& ctx, const framework::Embedder& embedder);

// One listed file of a corpus.
struct corpusFile {
  std::string path;   // the corpus directory joined with the relative path
  int64_t mtime = 0;  // nanoseconds since the Unix epoch
  int64_t size = 0;
};

// The named files (in the order given) or every ".md" file outside hidden directories (by path).
Result<std::vector<corpusFile>> collect(std::string_view corpus_dir, const std::vector<std::string>& paths);

// file relative to corpus_dir, lexically; file itself when there is no such path.
std::string relPath(std::string_view corpus_dir, std::string_view file);

// The last element of the corpus directory: "/home/u/proj/docs/" gives "docs", "/" gives "".
std::string corpusName(std::string_view corpus_dir);

}  // namespace tessarune::kb
