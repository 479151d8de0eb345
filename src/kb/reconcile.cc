// Merging a fresh extraction into the catalog on disk, keeping what a person wrote by hand.
//
// The previous derived entry records what extraction gave at the last merge (WroteTitle,
// WroteSummary): a catalog title or summary that differs from it, and is not empty, was written by
// hand and wins over the fresh one.
#include <set>
#include <unordered_map>

#include "base/fs.h"
#include "kb/internal.h"
#include "kb/store.h"

namespace tessarune::kb {
namespace {

struct MergeState {
  Derived& der;
  ReconcileResult& result;
  bool embedding;
};

Entry applyFresh(MergeState& m, const Entry& catalog_entry, const Entry& fresh, const DerivedEntry& prev) {
  Entry e = fresh;
  if (fresh.MTime == 0 && fresh.Size == 0) {
    e.MTime = catalog_entry.MTime;
    e.Size = catalog_entry.Size;
  }
  if (!catalog_entry.Title.empty() && catalog_entry.Title != prev.WroteTitle) e.Title = catalog_entry.Title;
  e.Stale = false;
  if (!catalog_entry.Summary.empty() && catalog_entry.Summary != prev.WroteSummary) {
    e.Summary = catalog_entry.Summary;
    const bool changed = fresh.MTime != prev.ObsMTime || fresh.Size != prev.ObsSize;
    e.Stale = catalog_entry.Summary == prev.ObsSummary ? catalog_entry.Stale || changed : changed;
  }

  DerivedEntry d = prev;
  d.ObsSummary = e.Summary;
  d.ObsMTime = fresh.MTime;
  d.ObsSize = fresh.Size;
  d.EmbedText = e.EmbedText();
  const bool text_changed = d.EmbedText != prev.EmbedText;
  if (text_changed || !m.embedding) d.Vector = {};
  if (text_changed || (m.embedding && prev.Vector.empty())) ++m.result.ReEmbedded;
  d.WroteTitle = fresh.Title;
  d.WroteSummary = fresh.Summary;
  m.der.Entries[e.Path] = std::move(d);
  return e;
}

}  // namespace

Merged mergeCatalog(const Derived& der, const Catalog& cat, const ReconcileRequest& req) {
  std::unordered_map<std::string, const Entry*> fresh;
  for (const Entry& e : req.Fresh) fresh[e.Path] = &e;
  const std::set<std::string> scope(req.Scope.begin(), req.Scope.end());
  const std::set<std::string> base = req.BasePaths
                                         ? std::set<std::string>(req.BasePaths->begin(), req.BasePaths->end())
                                         : std::set<std::string>();
  auto in_scope = [&](const std::string& p) { return scope.empty() || scope.contains(p); };

  Merged out{.der = der.clone(), .cat = cat};
  out.der.IndexVersion = kIndexVersion;
  if (!req.Model.empty()) out.der.Model = req.Model;
  if (req.Dim > 0) out.der.Dim = req.Dim;
  Header& h = out.cat.Header;
  h.Corpus = req.Corpus;
  if (h.IndexVersion == 0) h.IndexVersion = kIndexVersion;
  if (h.Writer.empty()) h.Writer = newWriterToken();
  if (h.Created.is_zero()) h.Created = Time::now();

  MergeState m{out.der, out.result, static_cast<bool>(req.Embed)};
  std::vector<Entry> entries;
  for (const Entry& e : cat.Entries) {
    if (!in_scope(e.Path)) {
      entries.push_back(e);
      continue;
    }
    if (auto it = fresh.find(e.Path); it != fresh.end()) {
      auto prev = der.Entries.find(e.Path);
      entries.push_back(
          applyFresh(m, e, *it->second, prev == der.Entries.end() ? DerivedEntry{} : prev->second));
      fresh.erase(it);
    } else if (base.contains(e.Path)) {
      out.der.Entries.erase(e.Path);
      ++out.result.Removed;
    } else {
      entries.push_back(e);
    }
  }
  // What is left is new to the catalog; walked in request order so the result does not depend on
  // the hash map.
  for (const Entry& e : req.Fresh) {
    auto it = fresh.find(e.Path);
    if (it == fresh.end() || it->second != &e || !in_scope(e.Path)) continue;
    entries.push_back(applyFresh(m, Entry{}, e, DerivedEntry{}));
    ++out.result.Added;
  }
  out.cat.Entries = std::move(entries);
  return out;
}

Result<Store::CatalogRead> Store::readCatalog() const {
  const std::string p = catalog_path();
  auto data = readFileRetry(p);
  if (!data) {
    if (!fs::is_not_exist(data.error())) return fail(wrapf(data.error(), "kb: read {}", p));
    CatalogRead empty;
    empty.cat.Header.IndexVersion = kIndexVersion;
    return empty;
  }
  auto parsed = ParseCatalog(*data);
  if (!parsed) {
    log.error("[kb] catalog.md is unreadable, refusing to overwrite it", {{"err", parsed.error()}});
    return fail(wrapf(parsed.error(), "kb: parse {}", p));
  }
  if (parsed->Header.IndexVersion == 0) parsed->Header.IndexVersion = kIndexVersion;
  return CatalogRead{std::move(*parsed), std::move(*data)};
}

Result<ReconcileResult> Store::Reconcile(const Context& ctx, const ReconcileRequest& req_in) {
  if (req_in.Dim < 0) return failf("kb: dim must not be negative, got {}", req_in.Dim);
  TRY(SetIdentity(req_in.Model, req_in.Dim));
  for (const Entry& e : req_in.Fresh) {
    if (e.Path.empty()) {
      return failf("kb: entry with empty path (title {}); the path is the primary key of a catalog entry",
                   text::quote(e.Title));
    }
  }
  const CatalogRead read = TRY(readCatalog());
  ReconcileRequest req = req_in;
  if (!req.BasePaths) {
    req.BasePaths.emplace();
    for (const Entry& e : read.cat.Entries) req.BasePaths->push_back(e.Path);
  }
  const Derived stored = TRY(readDerived());
  std::map<std::string, ComputedVector> vectors;
  if (req.Embed) {
    const Merged ahead = mergeCatalog(stored, read.cat, req);
    vectors = TRY(req.Embed(ctx, ahead.cat.Entries));
  }
  return commit(ctx, vectors, req);
}

}  // namespace tessarune::kb
