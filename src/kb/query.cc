// Query: documents of any retriever as outlines.
#include <cstdint>

#include "base/json_record.h"
#include "base/text.h"
#include "kb/retriever.h"
#include "kb/score.h"

namespace tessarune::kb {
namespace {

// Hands the instruction and the query, with nothing between them, to the inner retriever.
class instructed final : public Retriever {
 public:
  instructed(Retriever& inner, std::string_view prefix) : inner_(inner), prefix_(prefix) {}
  Result<std::vector<Document>> retrieve(const Context& ctx, std::string_view query,
                                         const RetrieveOptions& opts) override {
    return inner_.retrieve(ctx, prefix_ + std::string(query), opts);
  }
  std::string type() const override { return inner_.type(); }
  bool callbacks_enabled() const override { return inner_.callbacks_enabled(); }

 private:
  Retriever& inner_;
  std::string prefix_;
};

// A metadata value as text: absent is empty, a text is itself, other values in their plain form.
std::string metaString(const Document& doc, std::string_view key) {
  const auto it = doc.metadata.find(key);
  if (it == doc.metadata.end()) return {};
  const std::any& v = it->second;
  if (const auto* s = std::any_cast<std::string>(&v)) return *s;
  if (const auto* s = std::any_cast<const char*>(&v)) return *s;
  if (const auto* b = std::any_cast<bool>(&v)) return *b ? "true" : "false";
  if (const auto* i = std::any_cast<int64_t>(&v)) return std::to_string(*i);
  if (const auto* i = std::any_cast<int>(&v)) return std::to_string(*i);
  if (const auto* d = std::any_cast<double>(&v)) return text::format_float(*d);
  return {};
}

Hit hitOf(const Document& doc, const std::vector<std::string>& terms) {
  Hit h{.ID = doc.id, .Source = metaString(doc, "source"), .Content = doc.content, .Score = doc.score()};
  const auto it = doc.metadata.find("kb_entry");
  const Entry* e = it == doc.metadata.end() ? nullptr : std::any_cast<Entry>(&it->second);
  if (!e) return h;
  h.Title = e->Title;
  h.Summary = e->Summary;
  h.SectionsTruncated = e->SectionsTruncated;
  h.Links = e->Links;
  h.Stale = e->Stale;
  h.Sections = pickSections(terms, kMaxHitSections, *e);
  h.SectionsOmitted = static_cast<int64_t>(e->Sections.size() - h.Sections.size());
  if (h.Source.empty()) h.Source = e->Path;
  return h;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Hit& h) {
  j = nlohmann::ordered_json::object();
  j["id"] = h.ID;
  j["source"] = h.Source;
  json::put_nonempty(j, "title", h.Title);
  json::put_nonempty(j, "summary", h.Summary);
  json::put_nonempty(j, "sections", h.Sections);
  json::put_nonempty(j, "sections_omitted", h.SectionsOmitted);
  json::put_nonempty(j, "sections_truncated", h.SectionsTruncated);
  json::put_nonempty(j, "links", h.Links);
  json::put_nonempty(j, "stale", h.Stale);
  j["content"] = h.Content;
  j["score"] = h.Score;
}

Result<std::vector<Hit>> Query(const Context& ctx, Retriever& retriever, std::string_view instruction,
                               std::string_view query, int64_t top_k) {
  if (text::trim_space(query).empty()) return failf("kb: query must not be empty");
  std::optional<instructed> wrapped;
  Retriever* r = &retriever;
  if (!instruction.empty()) r = &wrapped.emplace(retriever, instruction);
  const std::vector<Document> docs = TRY(r->retrieve(ctx, query, {.top_k = top_k}));
  const std::vector<std::string> terms = parseQuery(query);
  std::vector<Hit> hits;
  hits.reserve(docs.size());
  for (const Document& doc : docs) hits.push_back(hitOf(doc, terms));
  return hits;
}

}  // namespace tessarune::kb
