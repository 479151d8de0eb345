// Retrieval: the retriever interface the knowledge base serves, the file retriever that scores
// every catalogued document against a query, and Query, which turns any retriever's documents
// into outlines (Hit) with the headings that fit the query.
//
// A document's score is lexical (over its catalog outline) and, when the index holds vectors, the
// cosine between the query's embedding and the document's vector.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "framework/model.h"
#include "kb/store.h"

namespace tessarune::kb {

// --- The retriever interface -------------------------------------------------------------------

inline constexpr std::string_view kScoreKey = "_score";

struct Document {
  std::string id;
  std::string content;
  std::map<std::string, std::any, std::less<>> metadata;
  std::vector<double> dense_vector;  // empty: none

  void set_score(double score) { metadata[std::string(kScoreKey)] = score; }
  // metadata "_score" when it is a double, else 0.
  double score() const;
};

// Per-call settings; each one set wins over the retriever's own.
struct RetrieveOptions {
  std::optional<int64_t> top_k;
  std::optional<double> score_threshold;
  std::shared_ptr<framework::Embedder> embedder;
};

// May be called from many threads at once.
class Retriever {
 public:
  virtual ~Retriever() = default;
  // The documents in ranking order; a failure returns none at all.
  virtual Result<std::vector<Document>> retrieve(const Context& ctx, std::string_view query,
                                                 const RetrieveOptions& opts) = 0;
  virtual std::string type() const { return {}; }
  virtual bool callbacks_enabled() const { return false; }
};

// --- The file retriever ------------------------------------------------------------------------

// One scored document, handed to the document converter.
struct Match {
  kb::Entry Entry;
  kb::Vector Vector;  // empty when the document has none
  double Score = 0;
};

using DocumentConverter = std::function<Result<Document>(const Context& ctx, const Match& match)>;

struct RetrieverConfig {
  std::shared_ptr<kb::Store> Store;  // required
  std::string Index;                 // when set, the base name of the store's directory
  std::string VectorField;           // "vector_content" when empty; kept, not consulted
  // The lowest score a document may have; applies only while no embedder is in force.
  std::optional<double> DistanceThreshold;
  std::vector<std::string> ReturnFields;  // "content", "vector_content" when empty
  int64_t TopK = 0;                       // 0 means 5
  std::shared_ptr<framework::Embedder> Embedding;
  kb::DocumentConverter DocumentConverter;  // DefaultDocumentConverter(ReturnFields) when empty
};

class FileRetriever final : public Retriever {
 public:
  explicit FileRetriever(std::shared_ptr<const RetrieverConfig> cfg) : cfg_(std::move(cfg)) {}

  Result<std::vector<Document>> retrieve(const Context& ctx, std::string_view query,
                                         const RetrieveOptions& opts) override;
  std::string type() const override { return "File"; }
  // It reports to the callback handlers itself.
  bool callbacks_enabled() const override { return true; }

 private:
  Result<std::vector<Document>> run(const Context& ctx, std::string_view query,
                                    const RetrieveOptions& opts) const;

  std::shared_ptr<const RetrieverConfig> cfg_;
};

// Checks cfg and writes its defaults into it; the retriever keeps it.
Result<std::shared_ptr<FileRetriever>> NewRetriever(const Context& ctx, std::shared_ptr<RetrieverConfig> cfg);

// Fields: "content" (always set), "source" (metadata: the path), "kb_entry" (metadata: the Entry),
// "vector_content" (the dense vector, when there is one); any other name fails the conversion.
DocumentConverter DefaultDocumentConverter(std::vector<std::string> return_fields);

// --- Query -------------------------------------------------------------------------------------

struct Hit {
  std::string ID;
  std::string Source;
  std::string Title;
  std::string Summary;
  std::vector<Section> Sections;  // at most kMaxHitSections, in document order
  int64_t SectionsOmitted = 0;    // the entry's headings that were not picked
  int64_t SectionsTruncated = 0;  // headings dropped when the document was indexed
  std::vector<std::string> Links;
  bool Stale = false;
  std::string Content;
  double Score = 0;
};

// Keys left out when empty: title, summary, sections, sections_omitted, sections_truncated, links, stale.
void to_json(nlohmann::ordered_json& j, const Hit& h);

// The best documents of retriever as outlines. A non-empty instruction is put right before the
// query for the retriever; the headings are picked by the query's own terms.
Result<std::vector<Hit>> Query(const Context& ctx, Retriever& retriever, std::string_view instruction,
                               std::string_view query, int64_t top_k);

}  // namespace tessarune::kb
