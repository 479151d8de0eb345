// The three kb subcommands: each assembles what it needs, does its one operation and reports it.
#include <fmt/format.h>

#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "cmd/tessarune/kb.h"
#include "cmd/tessarune/kb_env.h"
#include "kb/tools.h"
#include "persist/persist.h"

namespace tessarune::cmd {
namespace {

// Prints the counters as the indexer returned them; nothing is added up here. The blank line ahead
// of each later remark sets it off from the counter block.
void reportIndexText(const kb::IndexResult& r, std::ostream& out) {
  out << fmt::format(
      "changed {} / skipped {} / removed {}\nfiles {}, re-embedded {}, unchanged {}, catalog holds {}\ntook "
      "{}\n",
      r.Changed, r.Skipped, r.Removed, r.Files, r.ReEmbedded, r.Unchanged, r.Total,
      text::format_duration(std::chrono::milliseconds(r.DurationMS)));
  // Both counters must be zero: files can be re-embedded while none counts as changed, and then
  // requests were made.
  if (r.Changed == 0 && r.ReEmbedded == 0) out << "\nnothing changed; no embedding requests were made\n";
  if (r.Attempts > 1) {
    out << fmt::format("\ncatalog.md was written {} times this round (concurrent edits merged)\n",
                       r.Attempts);
  }
  for (const std::string& w : r.Warnings) out << "\nwarning: " << w << "\n";
}

// Keeps the order of the hits it is given and numbers them from 1. Optional parts are left out
// line by line, so a hit can be as short as its source and score.
void reportHitsText(const std::vector<kb::Hit>& hits, std::ostream& out) {
  if (hits.empty()) {
    out << "no hits (is the index built? see `tessarune kb status`)\n";
    return;
  }
  for (size_t i = 0; i < hits.size(); ++i) {
    const kb::Hit& h = hits[i];
    out << fmt::format("{}. {}\n", i + 1, h.Source);
    // A title equal to the source would only repeat the line above.
    if (!h.Title.empty() && h.Title != h.Source) out << "   " << h.Title << "\n";
    out << fmt::format("   score {:.4f}\n", h.Score);
    // Each line break in the summary gets the three-space indent too, so "a\nb" prints as two
    // lines that both stay under their hit.
    if (!h.Summary.empty()) out << "   " << text::replace_all(h.Summary, "\n", "\n   ") << "\n";
    if (h.Stale) out << "   (summary is hand-written and the source file has changed since)\n";
    if (!h.Sections.empty()) out << "   sections: " << sectionsLine(h) << "\n";
    // Counts headings lost when the document was indexed, whereas the "[+n more]" of sectionsLine
    // counts those left out of this hit. One hit can show both.
    if (h.SectionsTruncated > 0) {
      out << fmt::format("   ! {} headings were dropped when this document was indexed\n",
                         h.SectionsTruncated);
    }
    if (!h.Links.empty()) out << "   links: " << text::join(h.Links, ", ") << "\n";
    out << "\n";
  }
}

// What status derives from the store.
struct storeSummary {
  // One string for each catalog entry, so its size doubles as the document count in kbStatus.
  std::vector<std::string> sources;  // "<path> (<n> sections)"
  int64_t sections = 0;
  int64_t stale = 0;
  int64_t truncated = 0;
  int64_t vectors = 0;
};

// Documents and sections come from the catalog entries, vectors from the sidecar, so the totals
// can differ. An entry with 3 sections and one with 2 sections and 5 dropped headings give
// sections 5 but truncated 1, since stale and truncated count documents.
storeSummary summarize(const std::vector<kb::Entry>& entries, const kb::Derived& side) {
  storeSummary s;
  for (const kb::Entry& e : entries) {
    s.sources.push_back(fmt::format("{} ({} sections)", e.Path, e.Sections.size()));
    s.sections += static_cast<int64_t>(e.Sections.size());
    if (e.Stale) ++s.stale;
    if (e.SectionsTruncated > 0) ++s.truncated;
  }
  // An entry with an empty vector is not counted, so a vector total below the document total
  // points to documents without an embedding.
  for (const auto& [path, d] : side.Entries) {
    if (!d.Vector.empty()) ++s.vectors;
  }
  return s;
}

}  // namespace

// With no sections but a positive SectionsOmitted the result is the bare suffix; reportHitsText
// avoids that by calling it for hits that have sections.
std::string sectionsLine(const kb::Hit& hit) {
  std::vector<std::string> parts;
  for (const kb::Section& s : hit.Sections) parts.push_back(s.String());
  std::string line = text::join(parts, " \u00b7 ");
  if (hit.SectionsOmitted > 0) line += fmt::format("  [+{} more]", hit.SectionsOmitted);
  return line;
}

Result<void> kbIndex(const Context& ctx, const std::vector<std::string>& files, std::string_view configRoot,
                     std::ostream& out, bool asJSON, const logging::Logger& log) {
  const kbEnv env = TRY(assemble(ctx, configRoot, log));
  // Printed before the lock is tried, so a refused run still shows which corpus and index it was
  // aimed at.
  out << fmt::format("corpus_dir: {}\nindex:  {}\nmodel:  {}\n\n", env.corpus, path::clean(env.store->Dir()),
                     env.model);
  // The file arguments are resolved before the lock is taken, so a bad one fails without holding
  // up another run.
  const std::vector<std::string> paths = TRY(kb::CorpusRel(env.svc->DefaultProjectRoot(), env.corpus, files));
  auto release = env.store->StartRun();
  if (!release) {
    // Only a held lock gets the advice to wait; other failures pass through unchanged. The new
    // message keeps the original error as its cause, so callers can still inspect it.
    if (!is(release.error(), persist::ErrLocked)) return fail(release.error());
    return fail(
        Error::with_cause(fmt::format("another index run is in progress ({}); wait for it to finish, or "
                                      "check `tessarune kb status`",
                                      release.error().message()),
                          release.error()));
  }
  // Holds the run lock to the end of the function, through a failing Index as well. Being declared
  // after env, it is destroyed first, so the lock is released before the store closes.
  const persist::ReleaseAtExit unlock(std::move(*release));
  const kb::IndexResult r = TRY(env.idx->Index(ctx, env.corpus, env.headers, paths));
  if (asJSON) {
    out << json::encode(json::Ordered(r)) << "\n";
  } else {
    reportIndexText(r, out);
  }
  return ok();
}

Result<void> kbSearch(const Context& ctx, const std::vector<std::string>& words, std::string_view configRoot,
                      std::ostream& out, bool asJSON) {
  // Words are joined by single spaces, so kb search run lock and kb search "run lock" ask the same
  // query.
  const std::string query = text::join(words, " ");
  // Catches a missing query before any configuration is loaded.
  if (query.empty()) return failf("usage: tessarune kb search <query>");
  const auto svc = TRY(kbService(configRoot));
  const spec::ConfigPtr cfg = TRY(kbLoad(*svc));
  // Comes before assembleSearch, so neither an embedder nor a store is made while the knowledge
  // base is off.
  if (cfg->KB.CorpusDir.empty()) return failf("kb.corpus_dir is not set; the knowledge base is off");
  const searchEnv env = TRY(assembleSearch(ctx, *svc, *cfg));
  const std::vector<kb::Hit> hits =
      TRY(kb::Query(ctx, *env.rt, cfg->KB.QueryInstruction, query, cfg->KB.TopK));
  if (asJSON) {
    out << json::encode(json::Ordered(hits)) << "\n";
  } else {
    reportHitsText(hits, out);
  }
  return ok();
}

// Builds no embedder: the model and dimension shown are those recorded in the sidecar, not those
// of the current configuration, and the two can differ after a settings change.
Result<void> kbStatus(const Context&, std::string_view configRoot, std::ostream& out, bool asJSON) {
  const auto svc = TRY(kbService(configRoot));
  const spec::ConfigPtr cfg = TRY(kbLoad(*svc));
  // Being off is an answer here and returns success, where index and search fail.
  if (cfg->KB.CorpusDir.empty()) {
    out << "knowledge base is off (kb.corpus_dir is not set)\n";
    return ok();
  }
  const std::string data = TRY(svc->DataDir(cfg->Server.DataDir));
  const auto store = TRY(kb::NewStore(path::join(data, "kb", cfg->KB.Index)));
  // Covers both ways out below, the JSON return and the text one.
  const storeCloser closer(store);
  const kb::Catalog cat = store->Catalog();
  const kb::Derived side = store->Sidecar();
  const storeSummary s = summarize(store->Entries(), side);
  const std::string corpus = svc->ResolveDir(cfg->KB.CorpusDir);
  // Comes from the configuration, not the store, so the note appears whatever the index holds.
  const bool splitterNote = !cfg->KB.Splitter.Headers.empty();
  if (asJSON) {
    json::Ordered j;
    j["corpus_dir"] = corpus;
    j["index"] = store->Dir();
    j["model"] = side.Model;
    j["dim"] = side.Dim;
    j["docs"] = s.sources.size();
    j["sections"] = s.sections;
    j["vectors"] = s.vectors;
    j["stale"] = s.stale;
    j["truncated"] = s.truncated;
    j["revision"] = cat.Header.Revision;
    j["index_version"] = cat.Header.IndexVersion;
    // The key is present only when there are warnings, unlike the counters, which are written even
    // at zero.
    if (!cat.Warnings.empty()) j["warnings"] = cat.Warnings;
    j["sources"] = s.sources;
    j["splitter_headers_ineffective"] = splitterNote;
    out << json::encode(j) << "\n";
    return ok();
  }
  out << fmt::format("corpus_dir: {}\nindex:  {}\n", corpus, store->Dir());
  // The dash stands for an index with no recorded model; the JSON form gives the empty string
  // instead.
  out << fmt::format("model:  {}\n", side.Model.empty() ? "\u2014" : side.Model);
  // Ends without a line break; the next format string starts with it, so the two lines have to be
  // changed together.
  out << fmt::format("dim:    {}{}", side.Dim, side.Dim == 0 ? " (none; lexical-only retrieval)" : "");
  out << fmt::format("\ndocs:  {}, sections: {}, vectors: {}\n", s.sources.size(), s.sections, s.vectors);
  out << fmt::format("rev:   {}, extraction rules v{}\n", cat.Header.Revision, cat.Header.IndexVersion);
  for (const std::string& src : s.sources) out << "  " << src << "\n";
  out << "\n";
  if (splitterNote) {
    out << "config note: splitter.headers is no longer effective (sections come from line scanning since "
           "v2)\n";
  }
  if (s.stale > 0) {
    out << fmt::format(
        "stale: {} doc(s) \u2014 the summary is hand-written and the source file has changed since "
        "(see `stale: true` entries in catalog.md)\n",
        s.stale);
  }
  if (s.truncated > 0) {
    out << fmt::format("truncated: {} doc(s) exceed the {} section cap and are incomplete in the catalog\n",
                       s.truncated, "max");
  }
  for (const std::string& w : cat.Warnings) out << "warning: " << w << "\n";
  return ok();
}

}  // namespace tessarune::cmd
