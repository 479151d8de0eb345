// Opening a store, its readers with their reload, the model identity, and the run lock.
#include <fmt/format.h>

#include "base/fs.h"
#include "base/path.h"
#include "kb/docset.h"
#include "kb/internal.h"
#include "kb/store.h"

namespace tessarune::kb {

// Opens a store directory and serves its contents from memory: a catalog, and a sidecar of vectors
// and model identity. NewStore opens both lock files, applies the options and then loads. The
// reading methods first call refresh(), which swaps in a newer catalog from disk, and then copy
// what they need under a shared mu. SetVectors changes memory under an exclusive mu and saves
// while holding the write lock, and StartRun hands out the run lock. Code that changes the catalog
// or the vectors must also drop docs_cache, or docSet() would go on serving the old set.
Vector::Vector(std::vector<float> values) {
  if (values.empty()) return;
  auto buffer = std::make_shared<const std::vector<float>>(std::move(values));
  size_ = buffer->size();
  // The pointer shares ownership with buffer but points at its first float, so the whole vector
  // lives as long as any copy of this one.
  data_ = std::shared_ptr<const float>(buffer, buffer->data());
}

// With n == 0 the owner is not kept, so an empty vector does not pin a large shared buffer.
Vector::Vector(std::shared_ptr<const void> owner, const float* data, size_t n) {
  if (n == 0) return;
  data_ = std::shared_ptr<const float>(std::move(owner), data);
  size_ = n;
}

// Compares the floats, not the buffers. The four-iterator std::equal also compares lengths, so a
// shorter vector is unequal rather than read past its end.
bool operator==(const Vector& a, const Vector& b) {
  const auto x = a.values(), y = b.values();
  return std::equal(x.begin(), x.end(), y.begin(), y.end());
}

Result<std::shared_ptr<Store>> NewStore(std::string_view dir, const std::vector<Store::Option>& options) {
  if (dir.empty()) return failf("kb: store dir must not be empty");
  if (auto r = fs::make_dirs(dir, 0755); !r) return fail(wrap("kb: create store dir", r.error()));
  // Opening takes neither lock; StartRun and SetVectors acquire them when needed.
  auto run = TRY(persist::OpenFileLock(persist::RunLockPath(dir)));
  auto write = persist::OpenFileLock(persist::WriteLockPath(dir));
  // TRY would return here with the run lock's file still open, so the failure is handled by hand.
  if (!write) {
    (void)run->Close();
    return fail(write.error());
  }
  std::shared_ptr<Store> s(new Store());
  s->dir = std::string(dir);
  s->run = std::move(run);
  s->write = std::move(*write);
  // The default writer is set before the options run, so WithCatalogWriter can replace it.
  s->write_catalog = [](const std::string& path, std::string_view data, std::string_view suffix,
                        const std::function<Result<void>()>& check) {
    return persist::AtomicWrite(path, data, suffix, check);
  };
  for (const Store::Option& option : options) option(*s);
  // Loading comes after the options, so whatever they set is in place by then.
  if (auto r = s->load(); !r) {
    (void)s->Close();
    return fail(r.error());
  }
  return s;
}

Result<void> Close(const std::shared_ptr<Store>& store) {
  if (!store) return ok();
  return store->Close();
}

Store::Option WithLogger(logging::Logger log) {
  return [log = std::move(log)](Store& s) { s.log = log; };
}

Store::Option WithCatalogWriter(CatalogWriter writer) {
  return [writer = std::move(writer)](Store& s) { s.write_catalog = writer; };
}

std::string Store::catalog_path() const {
  return path::join(dir, kCatalogName);
}
std::string Store::sidecar_path() const {
  return path::join(dir, kSidecarName);
}

// Both locks are closed even when the first close fails; the run lock's error is the one returned
// if both fail.
Result<void> Store::Close() {
  auto run_closed = persist::Close(run);
  auto write_closed = persist::Close(write);
  if (!run_closed) return run_closed;
  return write_closed;
}

Result<void> Store::load() {
  const std::string p = catalog_path();
  auto data = fs::read_file(p);
  if (!data) {
    // Only a missing file means a new store. Any other read failure is returned, since starting
    // empty would hide a catalog that exists.
    if (!fs::is_not_exist(data.error())) return fail(wrapf(data.error(), "kb: read {}", p));
    cat = kb::Catalog{};
    cat.Header.IndexVersion = kIndexVersion;
    cat.Header.Created = Time::now();
    cat.Header.Writer = newWriterToken();
  } else {
    auto parsed = ParseCatalog(*data);
    if (!parsed) return fail(wrapf(parsed.error(), "kb: parse {}", p));
    const int64_t version = parsed->Header.IndexVersion;
    // Version 0 is accepted and set to the current version below; any other mismatch is refused.
    if (version != 0 && version != kIndexVersion) {
      return failf(
          "kb: {} was written by extraction rules v{} but this build understands v{}; remove {} and re-run "
          "`tessarune kb index`",
          p, version, kIndexVersion, dir);
    }
    parsed->Header.IndexVersion = kIndexVersion;
    cat = std::move(*parsed);
  }
  if (auto s = statStamp(p)) stamp = *s;
  der = TRY(readDerived());
  return ok();
}

// Brings the memory up to date when "catalog.md" changed on disk. Keeps the memory whenever the
// file cannot be stat'ed, read or parsed, so readers never fail.
void Store::refresh() {
  const std::string p = catalog_path();
  // The stat comes before the read. If the file changes in between, newer text is held under the
  // older stamp and the next refresh reloads; the other order could hide that change.
  const auto now = statStamp(p);
  if (!now) return;
  {
    std::shared_lock lock(mu);
    if (*now == stamp) return;
  }
  std::lock_guard reload(runMu);
  {
    std::shared_lock lock(mu);
    // Another thread may have reloaded while this one waited for runMu, so the stamp is compared
    // again.
    if (*now == stamp) return;
  }
  auto data = fs::read_file(p);
  if (!data) return;
  auto parsed = ParseCatalog(*data);
  if (!parsed) return;
  // A sidecar that can't be read or decoded leaves this empty record with version 0, so entries
  // then come without vectors.
  Derived fresh{.IndexVersion = 0};
  if (auto bytes = fs::read_file(sidecar_path())) {
    if (auto decoded = decode_sidecar(*bytes)) fresh = std::move(*decoded);
  }
  // Reading and parsing are done by now, so readers wait only for the swap. A DocSet already
  // handed out stays alive through its own pointer.
  std::unique_lock lock(mu);
  cat = std::move(*parsed);
  der = std::move(fresh);
  stamp = *now;
  docs_cache.reset();
}

kb::Catalog Store::Catalog() {
  // refresh() may take mu exclusively, so it must finish before the shared lock is taken; calling
  // it with mu held would deadlock.
  refresh();
  std::shared_lock lock(mu);
  return cat;
}

std::vector<Entry> Store::Entries() {
  refresh();
  std::shared_lock lock(mu);
  return normalizeEntries(cat.Entries);
}

// The caller holds mu.
std::vector<docState> Store::docsHeld() const {
  std::vector<docState> docs;
  for (Entry& e : normalizeEntries(cat.Entries)) {
    kb::Vector v;
    // A catalog entry without a derived one keeps an empty vector, and derived entries absent from
    // the catalog are ignored. The lookup needs e.Path, so it precedes the move.
    if (auto it = der.Entries.find(e.Path); it != der.Entries.end()) v = it->second.Vector;
    docs.push_back({std::move(e), std::move(v)});
  }
  return docs;
}

std::vector<docState> Store::Docs() {
  refresh();
  std::shared_lock lock(mu);
  return docsHeld();
}

std::shared_ptr<const DocSet> Store::docSet() {
  refresh();
  std::shared_lock lock(mu);
  // Several readers can hold mu shared at once; docs_mu lets one of them build the set while the
  // others wait and reuse it.
  std::lock_guard made(docs_mu);
  if (!docs_cache) docs_cache = makeDocSet(docsHeld());
  return docs_cache;
}

Derived Store::Sidecar() {
  refresh();
  std::shared_lock lock(mu);
  return der.clone();
}

std::optional<DerivedEntry> Store::derOf(std::string_view path) const {
  std::shared_lock lock(mu);
  auto it = der.Entries.find(std::string(path));
  if (it == der.Entries.end()) return std::nullopt;
  return it->second;
}

Result<void> Store::SetIdentity(std::string_view model, int64_t dim) {
  std::string stored_model;
  int64_t stored_dim = 0;
  {
    std::shared_lock lock(mu);
    stored_model = der.Model;
    stored_dim = der.Dim;
  }
  // An empty model or a dim of 0 or less means "not given" and keeps the stored value. With 1024
  // stored, dim 768 is refused and dim 0 leaves 1024.
  if (!model.empty() && !stored_model.empty() && model != stored_model) {
    return failf(
        "kb: index at {} was built with model {} but the config says {}; vectors from different models are "
        "not "
        "comparable \u2014 delete the index directory {} and re-run `tessarune kb index`",
        dir, stored_model, model, dir);
  }
  if (dim > 0 && stored_dim > 0 && dim != stored_dim) {
    return failf(
        "kb: index at {} was built with dim {} but the config declares {}; vectors from different dimensions "
        "are "
        "not comparable \u2014 delete the index directory {} and re-run `tessarune kb index`",
        dir, stored_dim, dim, dir);
  }
  std::unique_lock lock(mu);
  if (!model.empty()) der.Model = std::string(model);
  if (dim > 0) der.Dim = dim;
  return ok();
}

Result<void> Store::SetVectors(const std::map<std::string, kb::Vector>& vectors) {
  if (vectors.empty()) return ok();
  std::lock_guard serial(commitMu);
  auto [ctx, end_deadline] = with_timeout(Context(), std::chrono::seconds(30));
  auto release = persist::Lock(write, ctx);
  end_deadline();  // it bounds only the wait for the lock
  if (!release) return fail(wrapf(release.error(), "kb: {} is being written by another process", dir));
  const persist::ReleaseAtExit unlock(std::move(*release));
  {
    std::unique_lock lock(mu);
    for (const auto& [path, vector] : vectors) {
      // Only the vector is replaced; a path without an entry gets one. An empty vector clears the
      // path's vector but leaves Dim alone.
      DerivedEntry& e = der.Entries[path];
      e.Vector = vector;
      if (!vector.empty()) der.Dim = static_cast<int64_t>(vector.size());
    }
    docs_cache.reset();
  }
  // mu is released by now, while commitMu and the write lock are held until the save returns.
  return saveSidecar();
}

Result<persist::Release> Store::StartRun() {
  std::lock_guard claim(run_claim_mu);
  if (run_claimed) {
    return fail(wrapf(persist::ErrLocked, "kb: {} is held by another indexing run of this process",
                      persist::Path(run)));
  }
  // A failed try returns before run_claimed is set, so a later call can try again.
  persist::Release release = TRY(persist::Try(run));
  run_claimed = true;
  // The release holds the store weakly, so an unfinished run does not keep it alive; if the store
  // is gone, only the file lock is released.
  std::weak_ptr<Store> self = weak_from_this();
  return persist::Release([self, release = std::move(release)] {
    auto s = self.lock();
    if (!s) return release();
    // The claim mutex is held across release(), so a new StartRun can't see the claim cleared
    // while the file lock is still held.
    std::lock_guard claim(s->run_claim_mu);
    s->run_claimed = false;
    release();
  });
}

}  // namespace tessarune::kb
