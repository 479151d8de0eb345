// The file retriever: every document scored, the best ones converted.
#include <algorithm>
#include <limits>

#include "base/path.h"
#include "base/text.h"
#include "framework/callbacks.h"
#include "kb/docset.h"
#include "kb/indexer.h"
#include "kb/retriever.h"
#include "kb/score.h"

namespace tessarune::kb {
namespace {

// Used when a config leaves TopK at 0. A per-call top_k replaces it without passing through this
// default.
constexpr int64_t kDefaultTopK = 5;

struct Scored {
  size_t doc;
  double score;
};

// Serves as the less-than of the heap functions, so the heap's front is the candidate that ranks
// last, not first. Breaking ties on doc makes the order total: at equal scores of 0.5, document 2
// ranks before document 7 whatever order they were offered in.
bool before(const Scored& a, const Scored& b) {
  return a.score > b.score || (a.score == b.score && a.doc < b.doc);
}

// The top_k best documents in ranking order: by score, equal scores in document (path) order, as a
// stable sort would give. Keeps only top_k candidates at a time, the worst of them on top.
class Best {
 public:
  // A top_k of zero or less becomes k_ 0. The cast would otherwise turn a negative count into a
  // huge one.
  explicit Best(int64_t top_k) : k_(top_k > 0 ? static_cast<size_t>(top_k) : 0) {}
  void offer(Scored s) {
    if (heap_.size() < k_) {
      heap_.push_back(s);
      // While there is room every candidate is kept, and the heap order is restored after each
      // push, since the next offer may already need front().
      std::push_heap(heap_.begin(), heap_.end(), before);
    } else if (k_ > 0 && before(s, heap_.front())) {
      // pop_heap moves the worst candidate to the back, where the newcomer overwrites it, and
      // push_heap then sifts the newcomer into place. With k_ 2 and scores 0.9 and 0.4 held, an
      // offer of 0.6 replaces 0.4, while an offer of 0.3 never gets this far.
      std::pop_heap(heap_.begin(), heap_.end(), before);
      heap_.back() = s;
      std::push_heap(heap_.begin(), heap_.end(), before);
    }
  }
  // Sorting by before puts the best document first. It empties the object, hence the rvalue
  // qualifier: a Best is spent once its ranking is taken.
  std::vector<Scored> ranked() && {
    std::sort_heap(heap_.begin(), heap_.end(), before);
    return std::move(heap_);
  }

 private:
  size_t k_;
  std::vector<Scored> heap_;
};

// Documents scoring below floor are dropped.
std::vector<Scored> search(const DocSet& set, const std::vector<std::string>& terms,
                           std::span<const float> query, double floor, int64_t top_k) {
  // lexical, set.rows and set.docs are read with the same index i, so the three must stay
  // parallel.
  const std::vector<double> lexical = lexScores(set, terms);
  // The query's length and its widened copy are the same for every row, so they are computed once,
  // outside the loop.
  const double query_length = lengthOf(query);
  const std::vector<double> wide(query.begin(), query.end());
  Best best(top_k);
  for (size_t i = 0; i < set.docs.size(); ++i) {
    const DocSet::Row& row = set.rows[i];
    // A row without a vector, or one of another dimension than the query, is not an error: fuse
    // then falls back to its lexical score.
    const bool comparable = row.size != 0 && !query.empty() && row.size == query.size();
    const double cos = comparable ? cosineOf(dot({row.data, row.size}, wide), row.length, query_length) : 0;
    const double score = fuse(lexical[i], comparable, cos);
    // A NaN score fails this comparison even when floor is minus infinity. That keeps NaN out of
    // the heap, where it would break the ordering before relies on.
    if (score >= floor) best.offer({i, score});
  }
  return std::move(best).ranked();
}

framework::RunInfo runInfo(const Context& ctx, const Retriever& r) {
  // Run info already carried by the context wins; the fallback for a FileRetriever is named
  // "FileRetriever".
  if (const framework::RunInfo* info = framework::run_info_of(ctx)) return *info;
  return {.name = r.type() + "Retriever", .type = r.type(), .component = "Retriever"};
}

}  // namespace

double Document::score() const {
  const auto it = metadata.find(kScoreKey);
  if (it == metadata.end()) return 0;
  // The pointer form of any_cast yields null on a type mismatch instead of throwing, so a score
  // stored as an int or a float reads as 0.
  const double* s = std::any_cast<double>(&it->second);
  return s ? *s : 0;
}

// The order matters: TopK gets its default before the sign check, and ReturnFields before the
// converter is built, because the converter takes its own copy of the list. The defaults are
// written into the caller's object, even when a later check fails.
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
  // An empty Index skips the check. Otherwise it has to equal the last component of the store's
  // directory exactly.
  if (const std::string dir = path::base(cfg->Store->Dir()); !cfg->Index.empty() && cfg->Index != dir) {
    return failf("kb: retriever index {} does not match store dir {}", text::quote(cfg->Index),
                 text::quote(dir));
  }
  return std::make_shared<FileRetriever>(std::move(cfg));
}

DocumentConverter DefaultDocumentConverter(std::vector<std::string> return_fields) {
  // Field names are checked when a match is converted, not when the converter is built, so an
  // unknown name surfaces at the first document found and not at all when nothing is found.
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
    // The path ends up in the metadata whether or not "source" was asked for.
    if (!doc.metadata.contains("source")) doc.metadata["source"] = m.Entry.Path;
    doc.set_score(m.Score);
    return doc;
  };
}

Result<std::vector<Document>> FileRetriever::retrieve(const Context& ctx, std::string_view query,
                                                      const RetrieveOptions& opts) {
  // The run is reported around the real work in run(), which receives the report's context instead
  // of the caller's. Each outcome is reported once, as a failure or as an end.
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
  // A per-call value skips the checks in NewRetriever. Zero or a negative number gives an empty
  // result here, not an error.
  const int64_t top_k = opts.top_k.value_or(cfg.TopK);
  const std::shared_ptr<framework::Embedder> embedder = opts.embedder ? opts.embedder : cfg.Embedding;
  // The fused score has no distance scale to cut at.
  double floor = -std::numeric_limits<double>::infinity();
  // What counts is whether an embedder is in force, not whether vectors were compared: with an
  // embedder and an index without vectors, scores are purely lexical and still no threshold
  // applies.
  if (!embedder) floor = opts.score_threshold.value_or(cfg.DistanceThreshold.value_or(floor));

  const std::vector<std::string> terms = parseQuery(query);
  // The shared pointer keeps this one set alive for the whole call, so the indexes search returns
  // still fit set->docs below.
  const std::shared_ptr<const DocSet> set = cfg.Store->docSet();
  std::vector<float> query_vector;
  // Without stored vectors there is nothing to compare, so the embedding call is saved. The query
  // vector stays empty, which makes every row incomparable in search.
  if (embedder && set->has_vectors) {
    const std::string text(query);
    auto vectors = embedder->embed_strings(embeddingCtx(ctx, *embedder), std::span(&text, 1));
    if (!vectors) return fail(wrap("kb: embedding query failed", vectors.error()));
    if (vectors->size() != 1) return failf("kb: invalid vector count for one query, got={}", vectors->size());
    query_vector.assign(vectors->front().begin(), vectors->front().end());
  }

  std::vector<Document> docs;
  for (const Scored& s : search(*set, terms, query_vector, floor, top_k)) {
    const docState& d = set->docs[s.doc];
    // The first conversion that fails ends the call, and the documents converted so far are
    // discarded.
    docs.push_back(TRY(cfg.DocumentConverter(ctx, Match{d.Entry, d.Vector, s.score})));
  }
  return docs;
}

}  // namespace tessarune::kb
