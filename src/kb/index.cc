// The indexing run and the embedding of the entries that need a vector.
#include <chrono>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/text.h"
#include "framework/callbacks.h"
#include "kb/extract.h"
#include "kb/indexer.h"

namespace tessarune::kb {
namespace {

Result<Entry> extractFile(const std::string& rel, const corpusFile& f) {
  auto data = fs::read_file(f.path);
  if (!data) return fail(wrapf(data.error(), "kb: read {}", rel));
  Entry e = Extract(rel, *data);
  e.MTime = f.mtime;
  e.Size = f.size;
  return e;
}

// catalog.md holds one path a line: a name with a line break would come back as other entries.
bool breaksLine(std::string_view rel) {
  return rel.find_first_of("\r\n") != std::string_view::npos;
}

std::string skippedNamesWarning(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  for (const std::string& n : names) quoted.push_back(text::quote(n));
  return fmt::format("kb: skipped {} {} a line break, which catalog.md cannot hold: {}", names.size(),
                     names.size() == 1 ? "file whose name holds" : "files whose names hold",
                     text::join(quoted, ", "));
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const IndexResult& r) {
  j = nlohmann::ordered_json::object();
  j["Files"] = r.Files;
  j["Changed"] = r.Changed;
  j["Skipped"] = r.Skipped;
  j["Removed"] = r.Removed;
  j["ReEmbedded"] = r.ReEmbedded;
  j["Unchanged"] = r.Unchanged;
  j["Attempts"] = r.Attempts;
  j["Total"] = r.Total;
  j["Warnings"] = r.Warnings.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.Warnings);
  j["DurationMS"] = r.DurationMS;
}

Result<std::shared_ptr<FileIndexer>> NewIndexer(const Context&, std::shared_ptr<IndexerConfig> cfg) {
  if (!cfg) return failf("kb: indexer config not provided");
  if (!cfg->Store) return failf("kb: store not provided for file indexer");
  if (cfg->BatchSize == 0) cfg->BatchSize = kDefaultBatchSize;
  if (cfg->BatchSize < 0) return failf("kb: batch size must be positive, got {}", cfg->BatchSize);
  if (cfg->MaxBatchChars == 0) cfg->MaxBatchChars = kDefaultMaxBatchChars;
  if (cfg->MaxBatchChars < 0)
    return failf("kb: max batch chars must be positive, got {}", cfg->MaxBatchChars);
  return std::make_shared<FileIndexer>(std::move(cfg));
}

Context embeddingCtx(const Context& ctx, const framework::Embedder& embedder) {
  const std::string type = embedder.type();
  return framework::with_run_info(ctx, {.name = type + "Embedding", .type = type, .component = "Embedding"});
}

Result<IndexResult> FileIndexer::Index(const Context& ctx, std::string_view corpus_dir,
                                       const std::map<std::string, std::string>& /*headers*/,
                                       const std::vector<std::string>& paths) const {
  const auto start = std::chrono::steady_clock::now();
  Store& store = *cfg_->Store;
  const std::vector<Entry> current = store.Entries();
  std::map<std::string, const Entry*> by_path;
  std::vector<std::string> base_paths;
  for (const Entry& e : current) {
    by_path[e.Path] = &e;
    base_paths.push_back(e.Path);
  }

  const std::vector<corpusFile> files = TRY(collect(corpus_dir, paths));
  IndexResult res;
  std::vector<Entry> fresh;
  fresh.reserve(files.size());
  std::vector<std::string> unlisted;
  for (const corpusFile& f : files) {
    const std::string rel = relPath(corpus_dir, f.path);
    if (breaksLine(rel)) {
      unlisted.push_back(rel);
      continue;
    }
    const auto known = by_path.find(rel);
    const bool same =
        known != by_path.end() && known->second->MTime == f.mtime && known->second->Size == f.size;
    ++(same ? res.Skipped : res.Changed);
    fresh.push_back(TRY(extractFile(rel, f)));
  }
  res.Files = static_cast<int64_t>(fresh.size());

  ReconcileRequest req{.Corpus = corpusName(corpus_dir),
                       .Fresh = std::move(fresh),
                       .Scope = paths,
                       .BasePaths = std::move(base_paths)};
  auto reconciled = Reconcile(ctx, nullptr, std::move(req));
  if (!reconciled) return fail(wrapf(reconciled.error(), "kb: after {} files this round", res.Changed));
  res.ReEmbedded = reconciled->ReEmbedded;
  res.Unchanged = reconciled->Unchanged;
  res.Attempts = reconciled->Attempts;
  res.Removed = reconciled->Removed;
  res.Warnings = std::move(reconciled->Warnings);
  if (!unlisted.empty()) res.Warnings.push_back(skippedNamesWarning(unlisted));
  res.Total = static_cast<int64_t>(store.Entries().size());
  res.DurationMS =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return res;
}

Result<ReconcileResult> FileIndexer::Reconcile(const Context& ctx,
                                               std::shared_ptr<framework::Embedder> embedder,
                                               ReconcileRequest req) const {
  if (!embedder) embedder = cfg_->Embedding;
  req.Embed = [this, embedder](const Context& c, const std::vector<Entry>& entries) {
    return embedAll(c, entries, embedder.get());
  };
  auto result = TRY(cfg_->Store->Reconcile(ctx, req));
  // Without an embedder no vector is ever computed: what the store counts as dropped vectors
  // would tell the caller that embedding work was done.
  if (!embedder) {
    result.Unchanged += result.ReEmbedded;
    result.ReEmbedded = 0;
  }
  return result;
}

Result<std::map<std::string, ComputedVector>> FileIndexer::embedAll(const Context& ctx,
                                                                    const std::vector<Entry>& entries,
                                                                    framework::Embedder* embedder) const {
  std::map<std::string, ComputedVector> out;
  if (!embedder) {
    for (const Entry& e : entries) out[e.Path] = ComputedVector{.EmbedText = e.EmbedText()};
    return out;
  }
  std::vector<const Entry*> batch;
  std::vector<std::string> texts;
  size_t batch_bytes = 0;
  auto send = [&]() -> Result<void> {
    const std::vector<Vector> vectors = TRY(embedEntries(ctx, texts, *embedder));
    for (size_t i = 0; i < batch.size(); ++i) out[batch[i]->Path] = {vectors[i], std::move(texts[i])};
    batch.clear();
    texts.clear();
    batch_bytes = 0;
    return ok();
  };
  const auto budget = static_cast<size_t>(cfg_->MaxBatchChars);
  for (const Entry& e : entries) {
    std::string text = e.EmbedText();
    const auto stored = cfg_->Store->derOf(e.Path);
    if (stored && stored->EmbedText == text && !stored->Vector.empty()) continue;
    if (!batch.empty() && batch_bytes + text.size() > budget) TRY(send());
    batch_bytes += text.size();
    batch.push_back(&e);
    texts.push_back(std::move(text));
  }
  if (!batch.empty()) TRY(send());
  return out;
}

Result<std::vector<Vector>> FileIndexer::embedEntries(const Context& ctx,
                                                      const std::vector<std::string>& texts,
                                                      framework::Embedder& embedder) const {
  const Context call_ctx = embeddingCtx(ctx, embedder);
  const auto per_request = static_cast<size_t>(cfg_->BatchSize);
  std::vector<Vector> out;
  out.reserve(texts.size());
  for (size_t first = 0; first < texts.size(); first += per_request) {
    const std::span<const std::string> request(texts.data() + first,
                                               std::min(per_request, texts.size() - first));
    auto vectors = embedder.embed_strings(call_ctx, request);
    if (!vectors) {
      size_t bytes = 0;
      for (const std::string& t : request) bytes += t.size();
      return fail(Error::with_cause(
          fmt::format("kb: embedding {} texts ({} chars, batch limit {} texts / {} chars) failed: {}; lower "
                      "kb.batch_size or kb.max_batch_chars, or raise the embedding server's context size",
                      request.size(), bytes, cfg_->BatchSize, cfg_->MaxBatchChars, vectors.error().message()),
          vectors.error()));
    }
    if (vectors->size() != request.size()) {
      return failf("kb: invalid vector length, expected={}, got={}", request.size(), vectors->size());
    }
    for (const std::vector<double>& v : *vectors) out.emplace_back(std::vector<float>(v.begin(), v.end()));
  }
  return out;
}

}  // namespace tessarune::kb
