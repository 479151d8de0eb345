// The pieces of the kb command (kb.cc assembles, kb_report.cc runs and reports).
#pragma once

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "build/embedder.h"
#include "kb/indexer.h"
#include "kb/retriever.h"
#include "kb/store.h"
#include "spec/config.h"
#include "spec/service.h"

namespace tessarune::cmd {

// Closes a store (its lock files) when the command is done with it, on every way out.
class storeCloser {
 public:
  storeCloser() = default;
  explicit storeCloser(std::shared_ptr<kb::Store> store) : store_(std::move(store)) {}
  storeCloser(storeCloser&& o) noexcept : store_(std::exchange(o.store_, nullptr)) {}
  storeCloser& operator=(storeCloser&& o) noexcept {
    std::swap(store_, o.store_);
    return *this;
  }
  ~storeCloser() { (void)kb::Close(store_); }

 private:
  std::shared_ptr<kb::Store> store_;
};

// What an indexing run needs.
struct kbEnv {
  spec::ConfigPtr cfg;
  std::shared_ptr<spec::Service> svc;
  std::shared_ptr<kb::Store> store;
  storeCloser closer;
  std::shared_ptr<kb::FileIndexer> idx;
  std::string corpus;                          // absolute
  std::string model;                           // "<provider>/<model>"
  std::map<std::string, std::string> headers;  // splitter.headers
};

// What a query needs.
struct searchEnv {
  std::shared_ptr<kb::Store> store;
  storeCloser closer;
  std::shared_ptr<kb::FileRetriever> rt;
};

// The configuration service of the command, with the working directory as the project root.
Result<std::shared_ptr<spec::Service>> kbService(std::string_view configRoot);
// Load of the service; a failure reads "config: load <root>: <cause>".
Result<spec::ConfigPtr> kbLoad(const spec::Service& svc);

// The service, the configuration (its notices logged as Info "[kb] config notice"), the embedder,
// the store, recorded as embedded with the model, and its indexer.
Result<kbEnv> assemble(const Context& ctx, std::string_view configRoot, const logging::Logger& log);
// The embedder, the store and a retriever over them; no notices, no identity check.
Result<searchEnv> assembleSearch(const Context& ctx, const spec::Service& svc, const spec::Config& cfg);

Result<void> kbIndex(const Context& ctx, const std::vector<std::string>& files, std::string_view configRoot,
                     std::ostream& out, bool asJSON, const logging::Logger& log);
Result<void> kbSearch(const Context& ctx, const std::vector<std::string>& words, std::string_view configRoot,
                      std::ostream& out, bool asJSON);
Result<void> kbStatus(const Context& ctx, std::string_view configRoot, std::ostream& out, bool asJSON);

}  // namespace tessarune::cmd
