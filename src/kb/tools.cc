// kb_search and kb_index.
#include "kb/tools.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "framework/typed_tool.h"
#include "kb/internal.h"

namespace tessarune::kb {
namespace {

// Builds the two agent tools and the text or JSON they answer with. Each factory checks its config
// once, then moves it into a callback that runs for every call, with the arguments decoded by the
// from_json overloads. A search goes through Query to renderHits. A re-index first maps the paths
// into the corpus, then claims the store's run lock, and only then runs the indexer, so bad paths
// are refused without disturbing another run.
constexpr int64_t kDefaultSearchTopK = 5;

// The model reads this text to decide when and how to call the tool. What it promises about line
// numbers, links and scores must stay in step with what renderHits prints.
constexpr std::string_view kSearchDescription =
    "Search the project's knowledge base (the documents under its corpus directory) and return the most "
    "relevant documents, each as an outline.\n\n"
    "Use it for questions about how the project is designed, why something is the way it is, or what a "
    "document says, above all when the alternative is reading many files.\n\n"
    "Ask a full natural-language question, as you would ask a colleague: \"Why does the configuration write "
    "path refuse to edit the merged view?\" finds far more than \"config write merged view\". Short keyword "
    "strings retrieve noticeably worse. Write identifiers that must match exactly (a type name, a file name) "
    "verbatim.\n\n"
    "Each result carries the source file, the title and summary, the headings with their line numbers and "
    "the links to other documents. It is an outline, not the text: read a section with read_file at the line "
    "number next to its heading. Results are whole documents, so one hit may answer several questions. The "
    "score is relative within one call; compare it only between results of the same query.";

// The counters named here are what the model looks for in the JSON that reindex returns, so a
// renamed result field needs the same change in this text.
constexpr std::string_view kIndexDescription =
    "Re-index specific files into the project's knowledge base so that later searches see their current "
    "text.\n\n"
    "Use it after changing a document of the corpus, then search again; list every file you changed.\n\n"
    "It is incremental: only the named files are re-read, and a document is re-embedded only when its text "
    "changed (a re-save that leaves the text alone costs nothing). A document whose summary was hand-edited "
    "in catalog.md is re-embedded as well, even if not listed, so that the vectors match what the catalog "
    "shows.\n\n"
    "Passing no paths is refused: a full rebuild reads and re-embeds the entire corpus and does not belong "
    "inside a turn (the `tessarune kb index` command does that).\n\n"
    "The result reports how many files were touched (Files), how many documents were re-embedded "
    "(ReEmbedded), how many were left alone (Unchanged) and how many documents the index holds (Total). A "
    "ReEmbedded of 0 means nothing was recomputed and there is no reason to call again.";

// Returned as a normal answer rather than an error, so the model learns what to check next.
constexpr std::string_view kNoHits =
    "No matching passages. The corpus may not be indexed yet \u2014 see `tessarune kb status`.";

Result<std::string> search(const SearchConfig& cfg, const Context& ctx, const SearchInput& in) {
  // A top_k of 0 or less counts as not given. With 8 configured, a call with 3 asks for 3 and a
  // call with -1 asks for 8.
  const int64_t top_k = in.TopK > 0 ? in.TopK : cfg.TopK;
  const std::vector<Hit> hits = TRY(Query(ctx, *cfg.Retriever, cfg.Instruction, in.Query, top_k));
  return renderHits(hits);
}

Result<std::string> reindex(const IndexToolConfig& cfg, const Context& ctx, const IndexInput& in) {
  // An empty list is stopped here, before any path work or locking, because inside a turn it must
  // not turn into a full rebuild.
  if (in.Paths.empty()) {
    return failf(
        "paths must not be empty: a full rebuild reads and re-embeds the whole corpus and must not run "
        "inside "
        "an agent turn; run `tessarune kb index` instead (it prints progress and is resumable)");
  }
  // One bad path fails the whole call, so the indexer never runs on part of the list.
  const std::vector<std::string> rels = TRY(CorpusRel(cfg.ProjectRoot, cfg.CorpusDir, in.Paths));
  auto release = cfg.Store->StartRun();
  if (!release) {
    // The message tells the model what to do next, while the original error is kept as the cause
    // for callers that inspect it.
    return fail(
        Error::with_cause(fmt::format("another indexing run is in progress ({}); retry after it finishes, "
                                      "or run `tessarune kb status` in the meantime",
                                      release.error().message()),
                          release.error()));
  }
  // Gives the run lock back on every way out, including the early return of TRY when indexing
  // fails.
  const persist::ReleaseAtExit unlock(std::move(*release));
  const IndexResult result = TRY(cfg.Indexer->Index(ctx, cfg.CorpusDir, cfg.Headers, rels));
  // ordered_json keeps keys in the order they were inserted instead of sorting them.
  return json::encode(nlohmann::ordered_json(result));
}

}  // namespace

// An explicit null is treated like a missing key, because get_to would throw on it. A value of the
// wrong type, such as a number for query, still throws.
void from_json(const nlohmann::json& j, SearchInput& in) {
  if (auto it = j.find("query"); it != j.end() && !it->is_null()) it->get_to(in.Query);
  if (auto it = j.find("top_k"); it != j.end() && !it->is_null()) it->get_to(in.TopK);
}

// A missing or null list leaves Paths empty, which reindex then refuses with its own explanation.
void from_json(const nlohmann::json& j, IndexInput& in) {
  if (auto it = j.find("paths"); it != j.end() && !it->is_null()) it->get_to(in.Paths);
}

Result<std::shared_ptr<const framework::Tool>> NewSearchTool(SearchConfig cfg) {
  if (!cfg.Retriever) return failf("kb: retriever not provided for {}", kSearchToolName);
  // Settled here once, so the fallback in search() is always positive.
  if (cfg.TopK <= 0) cfg.TopK = kDefaultSearchTopK;
  // These names must match the keys that from_json reads; a name changed only here would make the
  // argument be silently ignored.
  const std::vector<framework::ToolField> fields = {
      {.name = "query",
       .type = "string",
       .description =
           "A natural-language question about the project's documentation. Ask a full sentence "
           "rather than keywords \u2014 retrieval quality depends on it far more than on any tuning.",
       .required = true},
      {.name = "top_k",
       .type = "integer",
       .description = "How many passages to return. Omit for the configured default."},
  };
  // The callback owns the config, so the retriever lives as long as the tool does.
  return framework::make_typed_tool<SearchInput>(
      std::string(kSearchToolName), std::string(kSearchDescription), fields,
      [cfg = std::move(cfg)](const Context& ctx, SearchInput in) { return search(cfg, ctx, in); });
}

// Missing parts are reported when the tool is built, not at the model's first call.
Result<std::shared_ptr<const framework::Tool>> NewIndexTool(IndexToolConfig cfg) {
  if (!cfg.Store) return failf("kb: store not provided for {}", kIndexToolName);
  if (!cfg.Indexer) return failf("kb: indexer not provided for {}", kIndexToolName);
  if (cfg.CorpusDir.empty()) return failf("kb: corpus directory not provided for {}", kIndexToolName);
  const std::vector<framework::ToolField> fields = {
      {.name = "paths",
       .type = "array",
       .description =
           "Files to re-index, as paths relative to the project root (the same base as the "
           "corpus_dir setting), e.g. docs/config-design.md. Must not be empty \u2014 a full rebuild "
           "is not something this tool does.",
       .required = true,
       .schema = {{"items", {{"type", "string"}}}}},
  };
  // The callback keeps the store and the indexer alive through its copy of the shared pointers.
  return framework::make_typed_tool<IndexInput>(
      std::string(kIndexToolName), std::string(kIndexDescription), fields,
      [cfg = std::move(cfg)](const Context& ctx, IndexInput in) { return reindex(cfg, ctx, in); });
}

// With root /p and corpus /p/docs, "docs/a.md" becomes /p/docs/a.md and then "a.md", while
// "README.md" becomes "../README.md" and is refused. Duplicates are kept.
Result<std::vector<std::string>> CorpusRel(std::string_view project_root, std::string_view corpus_dir,
                                           const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const std::string& given : paths) {
    // A leading slash or backslash marks a path as absolute; it is then not joined to the project
    // root.
    const bool absolute = given.starts_with('/') || given.starts_with('\\');
    // Cleaning resolves "." and ".." first, so "docs/../x.md" is judged by where it ends up and
    // not by how it begins.
    const std::string full = path::clean(absolute ? given : path::join(project_root, given));
    auto rel = path::rel(corpus_dir, full);
    if (!rel) return failf("kb: {} is not under the corpus {}", given, corpus_dir);
    // The slash in "../" matters: a file inside the corpus named "..notes.md" starts with two dots
    // too, and must pass.
    if (*rel == ".." || rel->starts_with("../")) {
      return failf("kb: {} is outside the corpus {}; only files under the corpus can be indexed", given,
                   corpus_dir);
    }
    out.push_back(std::move(*rel));
  }
  return out;
}

// Numbers hits from 1 in the order given and leaves out the lines that have nothing to show. A hit
// from a.md titled "Intro" with score 0.51234 begins "[1] a.md — Intro  (score 0.512)".
std::string renderHits(const std::vector<Hit>& hits) {
  if (hits.empty()) return std::string(kNoHits);
  std::string out;
  for (size_t i = 0; i < hits.size(); ++i) {
    const Hit& h = hits[i];
    if (i > 0) out += "\n\n";
    // The title is added only when it says more than the source; an empty one, or one equal to the
    // source, would just be noise.
    const std::string label =
        !h.Title.empty() && h.Title != h.Source ? h.Source + " \u2014 " + h.Title : h.Source;
    fmt::format_to(std::back_inserter(out), "[{}] {}  (score {:.3f})\n", i + 1, label, h.Score);
    if (!h.Summary.empty()) out += std::string(text::trim_space(h.Summary)) + "\n";
    if (h.Stale) out += "(summary is hand-written and the source file has changed since)\n";
    if (!h.Sections.empty()) {
      out += "sections: " + joinSections(h.Sections);
      // These headings exist in the catalog but were left out of this answer, unlike those counted
      // below.
      if (h.SectionsOmitted > 0) fmt::format_to(std::back_inserter(out), "  [+{} more]", h.SectionsOmitted);
      out += "\n";
    }
    // Tested apart from Sections, so the loss is reported even when there are no headings to list.
    if (h.SectionsTruncated > 0) {
      fmt::format_to(
          std::back_inserter(out),
          "! {} headings were dropped when this document was indexed; they are not in the catalog\n",
          h.SectionsTruncated);
    }
    if (!h.Links.empty()) out += "links: " + text::join(h.Links, ", ") + "\n";
  }
  return out;
}

}  // namespace tessarune::kb
