/*
 * Serves each turn by bringing the configuration up to date, choosing one immutable snapshot and
 * taking the agent from the pool, in that order because each step reads what the one before it
 * settled. The snapshot and the closer list are shared between turns, each under its own mutex,
 * and reloads are serialised by a third. Builds get back into the builder through the callbacks in
 * env_: they register closers, ask for reloads and run heavy work as tasks. Shutdown drains those
 * tasks before it runs the closers.
 */
#include "build/builder.h"

#include <set>

#include "base/text.h"
#include "build/providers.h"

namespace tessarune::build {

const Error errAgentNotDeclared("agent is not declared");

namespace {

// Why the snapshot has no agent of this id: left out of the tree, or never declared.
Error agentUnavailable(const std::string& id, const snapshot& snap) {
  // Checked first, so an agent that was declared but left out gets its own message; that error
  // does not wrap errAgentNotDeclared.
  if (auto left = leftOutMessage(snap.cfg.get(), id); !left.empty()) return Error(left);
  return Error::with_cause(fmt::format("{}: {}", errAgentNotDeclared.message(), text::quote(id)),
                           errAgentNotDeclared);
}

}  // namespace

BuilderOption WithLogger(logging::Logger log) {
  // Copies instead of moving out of the capture, so the same option can be applied more than once.
  return [log = std::move(log)](BuilderOptions& o) { o.log = log; };
}
BuilderOption WithConfigService(std::shared_ptr<spec::Service> svc) {
  return [svc = std::move(svc)](BuilderOptions& o) { o.svc = svc; };
}
BuilderOption WithPaths(std::string projectRoot, std::string dataDir) {
  return [projectRoot = std::move(projectRoot), dataDir = std::move(dataDir)](BuilderOptions& o) {
    o.projectRoot = projectRoot;
    o.dataDir = dataDir;
  };
}
BuilderOption WithRoundBlock(RoundBlockFn block) {
  return [block = std::move(block)](BuilderOptions& o) { o.roundBlock = block; };
}

std::shared_ptr<Builder> NewBuilder(std::shared_ptr<ConfigManager> mgr, std::vector<BuilderOption> options) {
  BuilderOptions opts;
  for (const auto& apply : options) apply(opts);
  // make_shared cannot reach the private constructor, while this friend function can.
  return std::shared_ptr<Builder>(new Builder(std::move(mgr), std::move(opts)));
}

Builder::Builder(std::shared_ptr<ConfigManager> mgr, BuilderOptions opts)
    : mgr_(std::move(mgr)), opts_(std::move(opts)), mcp_(std::make_unique<mcpManager>(opts_.log)) {
  // env_ keeps raw pointers to mcp_ and tasks_ and callbacks that capture this, so both members
  // must be declared before env_ and the builder must stay at one address.
  env_ = builderEnv{
      .svc = opts_.svc,
      .mcp = mcp_.get(),
      .projectRoot = opts_.projectRoot,
      .dataDir = opts_.dataDir,
      .models = defaultModelFactory,
      .tools = newToolRegistry(mcp_.get()),
      .log = opts_.log,
      .track = [this](Closer c) { track(std::move(c)); },
      .reload = [this] { reloadIfChanged(); },
      .tasks = &tasks_,
  };
}

Builder::~Builder() {
  // Runs while all members are still alive, which the tasks and closers that reach back through
  // env_ depend on.
  Close();
}

Result<run::BuiltAgent> Builder::Build(const Context& ctx, std::string_view /*session_id*/,
                                       std::string_view agent_id, contract::TurnKind /*kind*/,
                                       std::string_view pinned) {
  if (!mgr_) return failf("agent: no config manager is wired");
  // A changed tool list changes the MCP tool surface, which snapshotFor notices.
  (void)mcp_->Refresh(ctx, mgr_->Current().get());
  // Must precede snapshotFor, so that this turn already runs on a generation published here.
  reloadIfChanged();
  const snapshotPtr snap = TRY(snapshotFor());
  std::string id(text::trim_space(agent_id));
  if (id.empty()) id = snap->agents.defaultAgent;
  if (!snap->agents.agents.contains(id)) return fail(agentUnavailable(id, *snap));
  const entryPtr e = TRY(pooledRoot(ctx, snap, id, pinned));
  return run::BuiltAgent{.Agent = e->agent, .TreeFingerprint = e->fingerprint};
}

Result<void> Builder::AwaitTools(const Context& ctx, const std::vector<std::string>& tool_names) {
  const spec::ConfigPtr cfg = mgr_ ? mgr_->Current() : nullptr;
  if (!cfg) return ok();
  std::set<std::string> waited;
  for (const std::string& tool : tool_names) {
    const std::optional<std::string> server = decl::MCPServerOf(tool);
    // The set makes each server waited for once: with mcp__a__x and mcp__a__y, the second insert
    // of "a" fails and the loop moves on.
    if (!server || !waited.insert(*server).second) continue;
    const auto declared = cfg->MCPs.find(*server);
    if (declared == cfg->MCPs.end()) continue;
    if (auto up = mcp_->Await(ctx, declared->second); !up) {
      return fail(wrapf(up.error(), "MCP server {}", text::quote(*server)));
    }
  }
  return ok();
}

void Builder::reloadIfChanged() {
  if (!opts_.svc) return;
  // A caller that finds the marks drained waits for the reload under way, so a write that said
  // it applied is in force when this returns.
  std::lock_guard lock(reloadMu_);
  const std::vector<std::string> marked = opts_.svc->DrainMarks();
  // Another process (the secret command) may have written the keyring, which no mark tells of.
  if (marked.empty()) {
    // Without marks, a reload needs a running generation whose secrets have moved; before the
    // first load there is nothing to compare.
    const spec::ConfigPtr running = mgr_->Current();
    if (!running || !opts_.svc->SecretsMoved(*running)) return;
  }
  auto cfg = opts_.svc->Load();
  if (!cfg) {
    log().error("[config] the configuration on disk does not load, keeping the previous one",
                {{"err", cfg.error()}, {"marked", text::join(marked, ",")}});
    return;
  }
  // Still under reloadMu_, so a caller queued on that lock finds the new generation in force once
  // it gets in.
  mgr_->Publish(std::move(*cfg));
}

Result<snapshotPtr> Builder::snapshotFor() {
  std::lock_guard lock(mu_);
  spec::ConfigPtr cfg = mgr_->Current();
  std::string surface = mcp_->surfaceHash(cfg.get());
  // Generations compare by pointer, so a reload leads to a new snapshot even when the content is
  // equal.
  if (snap_ && snap_->cfg == cfg && snap_->surface == surface) return snap_;
  // Made under mu_, so concurrent turns share one snapshot. On failure TRY returns before the
  // assignment: snap_ keeps its old value and the next call tries again.
  snap_ = TRY(newSnapshot(std::move(cfg), std::move(surface), env_));
  return snap_;
}

snapshotPtr Builder::currentSnapshot() {
  if (!mgr_) return nullptr;
  auto snap = snapshotFor();
  return snap ? *snap : nullptr;
}

Result<entryPtr> Builder::pooledRoot(const Context& ctx, const snapshotPtr& snap, const std::string& id,
                                     std::string_view pin) {
  const auto spec = snap->agents.agents.find(id);
  if (spec == snap->agents.agents.end()) return fail(agentUnavailable(id, *snap));
  const auto table = snap->tables.find(id);
  if (table == snap->tables.end()) return failf("agent: {} has no tool table", text::quote(id));
  const std::string current = snap->fingerprintOf(id);
  const std::string secrets = snap->cfg->SecretsDigest();
  if (!pin.empty()) {
    // The secrets are part of the lookup, so a pinned tree built with other secrets counts as gone
    // and the current one is used.
    if (entryPtr pinned = pool_.Lookup(id, std::string(pin), secrets)) return pinned;
    log().warn("[agent] the pinned tree is gone, continuing on the current one",
               {{"agent", id}, {"pinned", pin}, {"current", current}});
  }
  // The callback borrows spec and table from this frame, so it has to finish before GetOrBuild
  // returns.
  return pool_.GetOrBuild(ctx, id, current, secrets,
                          [&](const Context& c) { return assemble(c, snap, &spec->second, table->second); });
}

void Builder::Warm(spec::ConfigPtr cfg) {
  mcp_->Warm(std::move(cfg));
}

void Builder::track(Closer closer) {
  // Empty closers are dropped here because Close calls each one without checking.
  if (!closer) return;
  std::lock_guard lock(closersMu_);
  closers_.push_back(std::move(closer));
}

void Builder::Close() {
  mcp_->Close();
  // A heavy build under way may still register closers.
  tasks_.wait();
  std::vector<Closer> taken;
  {
    std::lock_guard lock(closersMu_);
    // Swapping empties the list, so a repeated Close, such as the destructor's, does not run these
    // again.
    taken.swap(closers_);
  }
  // Called with closersMu_ released, so a closer that calls track does not deadlock.
  for (const Closer& close : taken) close();
}

PoolStats Builder::Stats() const {
  return pool_.Stats();
}

}  // namespace tessarune::build
