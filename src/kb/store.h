// One knowledge-base index in a directory of its own: "catalog.md" (the catalog a person may edit),
// the sidecar file (vectors, the model identity, and what the store last wrote and saw per
// document), and the lock files ".lock.run" and ".lock.write".
//
// The server and the `kb` command may share one directory: readers reload when another process
// changed "catalog.md", commits of different processes are serialised by ".lock.write" and merge
// what the other wrote, and a person's edit of "catalog.md" is merged rather than overwritten.
// Lock order: commitMu, then ".lock.write", then runMu, then mu. runMu serialises reloads, and a
// commit holds it while it installs its result and saves the sidecar, so no reload interleaves.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "kb/catalog.h"
#include "persist/persist.h"

namespace tessarune::kb {

struct DocSet;

// An embedding. Copies share one buffer that is never changed once made, so a reader keeps what it
// was handed while the store moves on.
class Vector {
 public:
  Vector() = default;
  Vector(std::vector<float> values);
  // The n values at data inside a buffer that owner keeps alive: vectors read together are laid out
  // side by side, which a scan over all of them reads far faster.
  Vector(std::shared_ptr<const void> owner, const float* data, size_t n);
  bool empty() const { return size() == 0; }
  size_t size() const { return size_; }
  std::span<const float> values() const { return {data_.get(), size_}; }
  friend bool operator==(const Vector& a, const Vector& b);

 private:
  std::shared_ptr<const float> data_;
  size_t size_ = 0;
};

// What the store derived and saw for one document.
struct DerivedEntry {
  std::string WroteTitle;    // the title extraction gave at the last merge
  std::string WroteSummary;  // the summary extraction gave at the last merge
  std::string ObsSummary;    // the summary the entry carried after the last merge
  int64_t ObsMTime = 0;
  int64_t ObsSize = 0;
  std::string EmbedText;  // the text Vector was computed from, when there is one
  kb::Vector Vector;
  bool operator==(const DerivedEntry&) const = default;
};

// The sidecar record.
struct Derived {
  int64_t IndexVersion = kIndexVersion;
  std::string Model;  // "" when unknown
  int64_t Dim = 0;    // 0 when unknown
  std::map<std::string, DerivedEntry> Entries;

  // A copy with its own map; the vectors are shared.
  Derived clone() const { return *this; }
  bool operator==(const Derived&) const = default;
};

// One catalog entry with its vector, as retrieval reads them.
struct docState {
  kb::Entry Entry;
  kb::Vector Vector;  // empty when none
};

// A vector with the embed text it was computed from.
struct ComputedVector {
  kb::Vector Vector;
  std::string EmbedText;
};

using EmbedFunc = std::function<Result<std::map<std::string, ComputedVector>>(
    const Context& ctx, const std::vector<Entry>& entries)>;

struct ReconcileRequest {
  std::string Corpus;  // the corpus name for the header
  std::string Model;   // "" keeps the store's
  int64_t Dim = 0;     // 0 keeps the store's; negative is refused
  std::vector<Entry> Fresh;
  std::vector<std::string> Scope;                     // empty: the whole catalog
  std::optional<std::vector<std::string>> BasePaths;  // none: the paths of the catalog read
  EmbedFunc Embed;                                    // may be empty
};

struct ReconcileResult {
  int64_t ReEmbedded = 0;
  int64_t Unchanged = 0;
  int64_t Added = 0;
  int64_t Removed = 0;
  int64_t Attempts = 0;
  std::vector<std::string> Warnings;  // of "catalog.md" as the successful attempt read it
};

// Replaces "catalog.md": AtomicWrite with check run just before the rename.
using CatalogWriter =
    std::function<Result<void>(const std::string& path, std::string_view data, std::string_view tmp_suffix,
                               const std::function<Result<void>()>& check)>;

// "catalog.md" stat as the store last loaded it; equal stamps mean nothing to reload.
struct fileStamp {
  int64_t mtime = 0;
  int64_t size = 0;
  bool valid = false;
  bool operator==(const fileStamp&) const = default;
};

class Store : public std::enable_shared_from_this<Store> {
 public:
  using Option = std::function<void(Store&)>;

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the run lock, then the write lock.
  Result<void> Close();
  const std::string& Dir() const { return dir; }
  // Where the store and the components over it log their warnings.
  const logging::Logger& logger() const { return log; }

  // One indexing run at a time: refused at once (wrapping persist::ErrLocked) while another
  // process, or another run of this process, holds the run lock.
  Result<persist::Release> StartRun();

  // Readers reload first when "catalog.md" changed on disk; they never fail.
  kb::Catalog Catalog();
  std::vector<Entry> Entries();
  std::vector<docState> Docs();
  // Docs laid out for scoring, shared by every reader until the store changes (kb/docset.h).
  std::shared_ptr<const DocSet> docSet();
  Derived Sidecar();
  // The derived entry of path as held in memory, without reloading.
  std::optional<DerivedEntry> derOf(std::string_view path) const;

  // Records the embedding model of the vectors; refuses a different one. Written with the next commit.
  Result<void> SetIdentity(std::string_view model, int64_t dim);
  Result<void> SetVectors(const std::map<std::string, kb::Vector>& vectors);

  // Merges fresh entries into the catalog on disk and commits both files.
  Result<ReconcileResult> Reconcile(const Context& ctx, const ReconcileRequest& req);

 private:
  friend Result<std::shared_ptr<Store>> NewStore(std::string_view dir, const std::vector<Option>& options);
  friend Option WithLogger(logging::Logger log);
  friend Option WithCatalogWriter(CatalogWriter writer);
  struct CatalogRead;

  Store() = default;
  std::string catalog_path() const;
  std::string sidecar_path() const;
  Result<void> load();
  void refresh();
  std::vector<docState> docsHeld() const;
  Result<Derived> readDerived() const;
  Result<void> saveSidecar();
  Result<CatalogRead> readCatalog() const;
  Result<ReconcileResult> commit(const Context& ctx, const std::map<std::string, ComputedVector>& vectors,
                                 const ReconcileRequest& req);
  Result<void> unchanged_since(const CatalogRead& read) const;
  void install(Derived der, kb::Catalog merged, const ReconcileRequest& req);

  std::string dir;
  std::shared_ptr<persist::FileLock> run;
  std::shared_ptr<persist::FileLock> write;
  std::mutex commitMu;
  logging::Logger log;  // discards unless an option sets one
  mutable std::shared_mutex mu;
  kb::Catalog cat;
  Derived der;
  fileStamp stamp;
  // Dropped under mu whenever cat or der change; made under a shared mu and docs_mu.
  std::shared_ptr<const DocSet> docs_cache;
  std::mutex docs_mu;
  std::mutex runMu;
  // The run lock nests within one process; this keeps a second run of this process out.
  std::mutex run_claim_mu;
  bool run_claimed = false;
  CatalogWriter write_catalog;
};

// Opens (creating the directory and both lock files) the store in dir and loads it.
Result<std::shared_ptr<Store>> NewStore(std::string_view dir, const std::vector<Store::Option>& options = {});

// Close of a store that may be missing.
Result<void> Close(const std::shared_ptr<Store>& store);

// The store logs its warnings through log.
Store::Option WithLogger(logging::Logger log);
// The store replaces "catalog.md" through writer.
Store::Option WithCatalogWriter(CatalogWriter writer);

// The sidecar file's name in the store directory.
inline constexpr std::string_view kSidecarName = "sidecar.bin";

}  // namespace tessarune::kb
