// The commit: under commitMu and ".lock.write", up to three attempts that each merge the files as
// they are now, write "catalog.md" and read it back; then the memory; then the sidecar.
//
// A person's editor takes no lock. Each attempt checks, just before its rename, that "catalog.md"
// is still what the attempt merged, and the read-back catches a save that lands after the rename;
// either way the next attempt merges the person's version instead of overwriting it.
#include <set>

#include "base/fs.h"
#include "kb/internal.h"
#include "kb/store.h"

namespace tessarune::kb {
namespace {

constexpr int kAttempts = 3;

// Refusal of the pre-rename check: the attempt is retried.
const Error errChangedBeforeWrite("catalog.md changed before it was replaced");

}  // namespace

void embedInto(Derived& der, const std::vector<Entry>& merged,
               const std::map<std::string, ComputedVector>& vectors) {
  if (vectors.empty()) return;
  std::map<std::string, std::string> texts;
  for (const Entry& e : merged) texts.emplace(e.Path, e.EmbedText());
  for (const auto& [path, computed] : vectors) {
    auto d = der.Entries.find(path);
    auto text = texts.find(path);
    // A vector computed from another text than the entry now has would be recorded as current
    // and never recomputed; leave that entry to the next run instead.
    if (d == der.Entries.end() || text == texts.end() || text->second != computed.EmbedText) continue;
    d->second.Vector = computed.Vector;
    d->second.EmbedText = text->second;
  }
}

// A file that cannot be read now counts as changed: the next attempt reads it again and reports.
Result<void> Store::unchanged_since(const CatalogRead& read) const {
  auto now = readFileRetry(catalog_path());
  if (!now) {
    if (fs::is_not_exist(now.error()) && !read.raw) return ok();
    return fail(errChangedBeforeWrite);
  }
  if (!read.raw || *now != *read.raw) return fail(errChangedBeforeWrite);
  return ok();
}

Result<ReconcileResult> Store::commit(const Context& ctx,
                                      const std::map<std::string, ComputedVector>& vectors,
                                      const ReconcileRequest& req) {
  std::lock_guard serial(commitMu);
  auto release = persist::Lock(write, ctx);
  if (!release) return fail(wrapf(release.error(), "kb: {} is being written by another process", dir));
  const persist::ReleaseAtExit unlock(std::move(*release));

  const std::string p = catalog_path();
  std::set<std::string> fresh_paths;
  for (const Entry& e : req.Fresh) fresh_paths.insert(e.Path);
  std::optional<Error> read_back_error;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (ctx.done()) return fail(context_error(ctx));
    const CatalogRead read = TRY(readCatalog());
    Derived stored = TRY(readDerived());
    {
      std::shared_lock lock(mu);
      if (!der.Model.empty()) stored.Model = der.Model;
      if (der.Dim > 0) stored.Dim = der.Dim;
    }
    Merged m = mergeCatalog(stored, read.cat, req);
    if (!vectors.empty()) {
      for (const auto& [path, v] : vectors) {
        if (!fresh_paths.contains(path)) ++m.result.ReEmbedded;
      }
      embedInto(m.der, m.cat.Entries, vectors);
    }
    m.result.Unchanged = static_cast<int64_t>(m.cat.Entries.size()) - m.result.ReEmbedded;
    m.cat.Header.Revision += 1;
    m.cat.Header.Updated = Time::now();

    const std::string bytes = RenderCatalog(m.cat);
    auto written = write_catalog(p, bytes, newTmpSuffix(), [&] { return unchanged_since(read); });
    if (!written) {
      if (is(written.error(), errChangedBeforeWrite)) continue;
      return fail(wrapf(written.error(), "kb: write {}", p));
    }
    auto back = readFileRetry(p);
    if (!back) {
      read_back_error = back.error();
      continue;
    }
    if (*back != bytes) continue;
    m.result.Attempts = attempt;
    m.result.Warnings = read.cat.Warnings;
    install(std::move(m.der), std::move(m.cat), req);
    return m.result;
  }
  if (read_back_error) return fail(wrapf(*read_back_error, "kb: read back {}", p));
  return failf(
      "kb: {} was modified while writing ({} attempts); your edit collided with an index run \u2014 re-run "
      "`tessarune kb index`",
      p, kAttempts);
}

void Store::install(Derived next, kb::Catalog merged, const ReconcileRequest& req) {
  const fileStamp now = statStamp(catalog_path()).value_or(fileStamp{});
  // A reload that read the new catalog with the sidecar file of before would otherwise land over
  // this record, in memory and in the sidecar saved from it; once the stamp is set, none starts.
  std::lock_guard no_reload(runMu);
  {
    std::unique_lock lock(mu);
    const std::string noted_model = der.Model;
    const int64_t noted_dim = der.Dim;
    der = std::move(next);
    if (!noted_model.empty()) der.Model = noted_model;
    if (noted_dim > 0) der.Dim = noted_dim;
    for (const auto& [path, e] : der.Entries) {
      if (!e.Vector.empty()) {
        der.Dim = static_cast<int64_t>(e.Vector.size());
        break;
      }
    }
    der.IndexVersion = kIndexVersion;
    if (!req.Model.empty()) der.Model = req.Model;
    if (req.Dim > 0) der.Dim = req.Dim;
    cat = std::move(merged);
    stamp = now;
    docs_cache.reset();
  }
  if (auto saved = saveSidecar(); !saved) {
    log.warn("[kb] sidecar write failed, vectors will be rebuilt next run", {{"err", saved.error()}});
  }
}

}  // namespace tessarune::kb
