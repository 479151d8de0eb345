/*
 * Picks the kb subcommand, strips the flags the subcommands share, and builds the objects they
 * work on. kbCmd passes the remaining words and the configuration root on; index then comes back
 * for assemble, search for assembleSearch. Both resolve the embedder before they open the store,
 * and hand the store to a closer at once, so a later failure still closes it. The caller keeps the
 * returned environment alive for as long as it uses the store.
 */
#include "cmd/tessarune/kb.h"

#include "base/path.h"
#include "base/text.h"
#include "build/models.h"
#include "cmd/tessarune/kb_env.h"
#include "cmd/tessarune/roots.h"
#include "spec/parsers.h"

namespace tessarune::cmd {
namespace {

constexpr std::string_view kShortUsage =
    "usage: tessarune kb index [--config-root <path>] [files...] | tessarune kb status";
constexpr std::string_view kUsage =
    "usage: tessarune kb index [--config-root <path>] [--json] [files...] | tessarune kb search "
    "[--config-root <path>] <query> | tessarune kb status [--config-root <path>] [--json]";

// The embedder of `model` and its reference "<provider>/<model>".
struct kbEmbedder {
  std::string ref;
  std::shared_ptr<build::Embedder> embedder;
};

// The reference is parsed first, so a malformed KB.Model fails before any provider is looked up.
// The returned ref is the parsed form written out again, which assemble records in the store as
// its identity.
Result<kbEmbedder> embedderFor(const Context& ctx, const spec::Config& cfg) {
  const spec::Ref ref = TRY(spec::ParseRef(cfg.KB.Model));
  const build::ResolvedModel m = TRY(build::Resolve(cfg, cfg.KB.Model));
  auto embedder = TRY(build::NewEmbedder(ctx, m.Provider, m.Model, std::nullopt, cfg.Server.LogRequests));
  return kbEmbedder{ref.String(), std::move(embedder)};
}

// The directory is <data dir>/kb/<index>: data /srv/d and index docs give /srv/d/kb/docs. kbStatus
// builds the same path itself, so the two must change together.
Result<std::shared_ptr<kb::Store>> openStore(const spec::Service& svc, const spec::Config& cfg) {
  const std::string data = TRY(svc.DataDir(cfg.Server.DataDir));
  return kb::NewStore(path::join(data, "kb", cfg.KB.Index));
}

}  // namespace

Result<void> kbCmd(const Context& ctx, std::span<const std::string> args, std::ostream& out,
                   const logging::Logger& log) {
  if (args.empty()) return fail(Error(std::string(kShortUsage)));
  // Only the first argument can name the subcommand; flags come after it, so "kb --json status"
  // fails as an unknown subcommand.
  const std::string& sub = args[0];
  if (sub == "-h" || sub == "help" || sub == "--help") {
    out << kUsage << '\n';
    return ok();
  }
  if (sub != "index" && sub != "search" && sub != "status") {
    return failf("unknown subcommand {}; want index or status", text::quote(sub));
  }
  bool json = false;
  std::vector<std::string> rest;
  // --json is taken out wherever it stands, before the root flag is split off. So "--config-root
  // --json /x" still yields /x, and a search query cannot contain the word --json.
  for (const std::string& a : args.subspan(1)) {
    if (a == "--json") {
      json = true;
    } else {
      rest.push_back(a);
    }
  }
  const ConfigRootSplit split = TRY(splitConfigRootFlag(rest));
  if (sub == "index") return kbIndex(ctx, split.args, split.configRoot, out, json, log);
  if (sub == "search") return kbSearch(ctx, split.args, split.configRoot, out, json);
  return kbStatus(ctx, split.configRoot, out, json);
}

// For "--config-root /a x --config-dir=/b" the first flag takes /a, x is kept, and the second flag
// replaces /a: configRoot is /b and args holds x.
Result<ConfigRootSplit> splitConfigRootFlag(std::span<const std::string> args) {
  ConfigRootSplit out;
  for (size_t i = 0; i < args.size(); ++i) {
    // This reference stays on the flag itself when ++i below steps over its value, so the second
    // round of the inner loop does not test the value as a flag.
    const std::string& a = args[i];
    bool matched = false;
    for (std::string_view flag : {"--config-root", "--config-dir"}) {
      if (a == flag) {
        if (i + 1 == args.size()) return failf("{} needs a path", flag);
        out.configRoot = args[++i];
        matched = true;
      } else if (a.starts_with(flag) && a.size() > flag.size() && a[flag.size()] == '=') {
        // The '=' is required right after the name, so "--config-rootx" stays an ordinary
        // argument. An empty value, "--config-root=", reads like no flag at all.
        out.configRoot = a.substr(flag.size() + 1);
        matched = true;
      }
    }
    if (!matched) out.args.push_back(a);
  }
  return out;
}

Result<std::shared_ptr<spec::Service>> kbService(std::string_view configRoot) {
  const std::string projectRoot = TRY(commandProjectRoot());
  return newConfigService(configRoot, projectRoot);
}

Result<spec::ConfigPtr> kbLoad(const spec::Service& svc) {
  auto cfg = svc.Load();
  if (!cfg) return fail(wrapf(cfg.error(), "config: load {}", svc.Root()));
  return cfg;
}

Result<kbEnv> assemble(const Context& ctx, std::string_view configRoot, const logging::Logger& log) {
  kbEnv env;
  env.svc = TRY(kbService(configRoot));
  env.cfg = TRY(kbLoad(*env.svc));
  for (const std::string& notice : env.cfg->Deferred()) log.info("[kb] config notice", {{"notice", notice}});
  const decl::KB& settings = env.cfg->KB;
  // Checked before the embedder and the store, so nothing is opened while the knowledge base is
  // off.
  if (settings.CorpusDir.empty()) {
    return failf(
        "kb.corpus_dir is not set in {}/{}.yaml; nothing to index (this also means the knowledge base is "
        "off)",
        "tools", "kb");
  }
  const kbEmbedder emb = TRY(embedderFor(ctx, *env.cfg));
  env.store = TRY(openStore(*env.svc, *env.cfg));
  // From here on a failing TRY closes the store as env is destroyed. kbEnv declares closer before
  // idx, so the indexer reference goes first.
  env.closer = storeCloser(env.store);
  env.model = emb.ref;
  env.headers = settings.Splitter.Headers;
  // Needs the embedder's dimensions, which is why the embedder is made first; a refusal ends the
  // command before an indexer exists.
  TRY(env.store->SetIdentity(env.model, emb.embedder->dimensions()));
  env.idx = TRY(kb::NewIndexer(ctx, std::make_shared<kb::IndexerConfig>(kb::IndexerConfig{
                                        .Store = env.store,
                                        .BatchSize = settings.BatchSize,
                                        .MaxBatchChars = settings.MaxBatchChars,
                                        .Embedding = emb.embedder,
                                    })));
  env.corpus = env.svc->ResolveDir(settings.CorpusDir);
  return env;
}

Result<searchEnv> assembleSearch(const Context& ctx, const spec::Service& svc, const spec::Config& cfg) {
  const kbEmbedder emb = TRY(embedderFor(ctx, cfg));
  searchEnv env;
  env.store = TRY(openStore(svc, cfg));
  env.closer = storeCloser(env.store);
  env.rt = TRY(kb::NewRetriever(ctx, std::make_shared<kb::RetrieverConfig>(kb::RetrieverConfig{
                                         .Store = env.store,
                                         .Index = cfg.KB.Index,
                                         .ReturnFields = {"content", "source", "kb_entry"},
                                         .TopK = cfg.KB.TopK,
                                         .Embedding = emb.embedder,
                                     })));
  return env;
}

}  // namespace tessarune::cmd
