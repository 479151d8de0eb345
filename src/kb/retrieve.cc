// The file retriever: every document scored, the best ones converted.
#include <algorithm>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "base/path.h"
#include "base/text.h"
#include "framework/callbacks.h"
#include "kb/docset.h"
#include "kb/indexer.h"
#include "kb/retriever.h"
#include "kb/score.h"

namespace tessarune::kb {
namespace {

constexpr int64_t kDefaultTopK = 5;

struct Scored {
  size_t doc;
  double score;
};

// The first top_k by score, equal scores in document (path) order, as a stable sort would give.
std::vector<Scored> best(std::vector<Scored> scored, int64_t top_k) {
  if (top_k <= 0) return {};
  const auto k = std::min(scored.size(), static_cast<size_t>(top_k));
  auto before = [](const Scored& a, const Scored& b) {
    return a.score > b.score || (a.score == b.score && a.doc < b.doc);
  };
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(k), scored.end(), before);
  scored.resize(k);
  return scored;
}

// Documents scoring below floor are dropped.
std::vector<Scored> search(const DocSet& set, const std::vector<std::string>& terms,
                           std::span<const float> query, double floor) {
  const std::vector<double> lexical = lexScores(set, terms);
  const double query_norm = dot(query, query);
  std::vector<Scored> scored;
  scored.reserve(set.docs.size());
  for (size_t i = 0; i < set.docs.size(); ++i) {
    const auto v = set.docs[i].Vector.values();
    const bool comparable = !v.empty() && !query.empty() && v.size() == query.size();
    const double cos = comparable ? cosineOf(dot(v, query), set.norms[i], query_norm) : 0;
    const double score = fuse(lexical[i], comparable, cos);
    if (score < floor) continue;
    scored.push_back({i, score});
  }
  return scored;
}

framework::RunInfo runInfo(const Context& ctx, const Retriever& r) {
  if (const framework::RunInfo* info = framework::run_info_of(ctx)) return *info;
  return {.name = r.type() + "Retriever", .type = r.type(), .component = "Retriever"};
}

}  // namespace

double Document::score() const {
  const auto it = metadata.find(kScoreKey);
  if (it == metadata.end()) return 0;
  const double* s = std::any_cast<double>(&it->second);
  return s ? *s : 0;
}

Result<std::shared_ptr<FileRetriever>> NewRetriever(const Context&, std::shared_ptr<RetrieverConfig> cfg) {
  if (!cfg) return failf("kb: retriever config not provided");
  if (!cfg->Store) return failf("kb: store not provided for file retriever");
  if (cfg->TopK == 0) cfg->TopK = kDefaultTopK;
  if (cfg->TopK < 0) return failf("kb: top k must be positive, got {}", cfg->TopK);
  if (cfg->VectorField.empty()) cfg->VectorField = "vector_content";
  if (cfg->ReturnFields.empty()) cfg->ReturnFields = {"content", "vector_content"};
  if (!cfg->DocumentConverter) cfg->DocumentConverter = DefaultDocumentConverter(cfg->ReturnFields);
  if (cfg->Embedding && cfg->DistanceThreshold) {
    cfg->Store->logger().warn(
        "[kb] DistanceThreshold is ignored while an embedding is configured; the fused score has no "
        "cosine-distance dimension (see docs/kb-design.md \u00a78.4)");
  }
  if (const std::string dir = path::base(cfg->Store->Dir()); !cfg->Index.empty() && cfg->Index != dir) {
    return failf("kb: retriever index {} does not match store dir {}", text::quote(cfg->Index),
                 text::quote(dir));
  }
  return std::make_shared<FileRetriever>(std::move(cfg));
}

DocumentConverter DefaultDocumentConverter(std::vector<std::string> return_fields) {
  return [fields = std::move(return_fields)](const Context&, const Match& m) -> Result<Document> {
    Document doc{.id = m.Entry.Path, .content = m.Entry.EmbedText()};
    for (const std::string& field : fields) {
      if (field == "source") {
        doc.metadata["source"] = m.Entry.Path;
      } else if (field == "kb_entry") {
        doc.metadata["kb_entry"] = m.Entry;
      } else if (field == "vector_content") {
        const auto v = m.Vector.values();
        if (!v.empty()) doc.dense_vector.assign(v.begin(), v.end());
      } else if (field != "content") {
        return failf("kb: return field {} is not carried by the file retriever; known fields: {}, {}, {}, {}",
                     text::quote(field), "content", "vector_content", "source", "kb_entry");
      }
    }
    if (!doc.metadata.contains("source")) doc.metadata["source"] = m.Entry.Path;
    doc.set_score(m.Score);
    return doc;
  };
}

Result<std::vector<Document>> FileRetriever::retrieve(const Context& ctx, std::string_view query,
                                                      const RetrieveOptions& opts) {
  framework::CallbackRun report(ctx, runInfo(ctx, *this), {.text = query});
  auto docs = run(report.context(), query, opts);
  if (!docs) {
    report.fail(docs.error());
  } else {
    report.end({});
  }
  return docs;
}

Result<std::vector<Document>> FileRetriever::run(const Context& ctx, std::string_view query,
                                                 const RetrieveOptions& opts) const {
  const RetrieverConfig& cfg = *cfg_;
  const int64_t top_k = opts.top_k.value_or(cfg.TopK);
  const std::shared_ptr<framework::Embedder> embedder = opts.embedder ? opts.embedder : cfg.Embedding;
  // The fused score has no distance scale to cut at.
  double floor = -std::numeric_limits<double>::infinity();
  if (!embedder) floor = opts.score_threshold.value_or(cfg.DistanceThreshold.value_or(floor));

  const std::vector<std::string> terms = parseQuery(query);
  const std::shared_ptr<const DocSet> set = cfg.Store->docSet();
  std::vector<float> query_vector;
  if (embedder && set->has_vectors) {
    const std::string text(query);
    auto vectors = embedder->embed_strings(embeddingCtx(ctx, *embedder), std::span(&text, 1));
    if (!vectors) return fail(wrap("kb: embedding query failed", vectors.error()));
    if (vectors->size() != 1) return failf("kb: invalid vector count for one query, got={}", vectors->size());
    query_vector.assign(vectors->front().begin(), vectors->front().end());
  }

  std::vector<Document> docs;
  for (const Scored& s : best(search(*set, terms, query_vector, floor), top_k)) {
    const docState& d = set->docs[s.doc];
    docs.push_back(TRY(cfg.DocumentConverter(ctx, Match{d.Entry, d.Vector, s.score})));
  }
  return docs;
}

}  // namespace tessarune::kb
