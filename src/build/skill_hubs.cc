/*
 * Supplies forked skills with their agent and model, and makes the middleware that uses both.
 * newSkillHubs creates the two hubs for an entry agent, and skillHandlers passes them to the skill
 * middleware. The model hub resolves and caches references, while the agent hub chooses between
 * the entry agent and an agent of its tree. setRoot must run before the entry agent is forked with
 * a skill's model, because forkRoot copies what it stored.
 */
#include "build/skill_hubs.h"

#include "base/text.h"
#include "build/assemble.h"
#include "build/builder.h"

namespace tessarune::build {
namespace {

void collectInto(const std::vector<decl::SubAgentSpec>& subs,
                 std::map<std::string, decl::SubAgentSpec>& out) {
  // A parent goes in before its children, and siblings in list order: with A (child B) followed by
  // a sibling B, the second B stays.
  for (const decl::SubAgentSpec& s : subs) {
    out.insert_or_assign(s.ID, s);
    collectInto(s.Sub, out);
  }
}

// The ids a skill of this root may fork onto, sorted and joined, or "none".
std::string agentNames(const std::map<std::string, decl::SubAgentSpec>& specs) {
  if (specs.empty()) return "none";
  std::vector<std::string> ids;
  for (const auto& [id, spec] : specs) ids.push_back(id);  // a map: sorted already
  return text::join(ids, ", ");
}

}  // namespace

std::map<std::string, decl::SubAgentSpec> collectSpecs(const std::vector<decl::SubAgentSpec>& subs) {
  std::map<std::string, decl::SubAgentSpec> out;
  collectInto(subs, out);
  return out;
}

Result<std::shared_ptr<framework::ChatModel>> skillModelHub::get(const Context& ctx, std::string_view ref) {
  const std::string key(text::trim_space(ref));
  if (key.empty()) return failf("skill declares an empty model");
  if (!resolve_) return failf("no model resolver is wired, cannot resolve {}", text::quote(key));
  {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  }
  auto model = resolve_(ctx, key);
  if (!model) return fail(wrapf(model.error(), "resolve model {}", text::quote(key)));
  // A success holding null is refused, so the cache never stores a null model.
  if (!*model) return failf("resolve model {}: resolver returned nil", text::quote(key));
  std::lock_guard lock(mu_);
  cache_[key] = *model;
  return *model;
}

void skillAgentHub::setRoot(framework::DeepAgentConfig root,
                            const std::shared_ptr<framework::Middleware>& skills) {
  // No lock is taken, so both fields must be set before a concurrent get can read them.
  root_ = std::move(root);
  rootSkills_ = skills;
}

Result<std::shared_ptr<const framework::Agent>> skillAgentHub::get(
    const Context& ctx, std::string_view agent_name, std::shared_ptr<framework::ChatModel> model) {
  const std::string name(text::trim_space(agent_name));
  // The entry agent's id is tried before the tree, so a sub-agent declared with the same id is not
  // reached from here.
  if (name.empty() || name == self_) return forkRoot(ctx, std::move(model));
  const auto spec = specs_.find(name);
  if (spec == specs_.end()) {
    return failf("agent {} is not declared under {} (available: {})", text::quote(name), text::quote(self_),
                 agentNames(specs_));
  }
  if (builder_ == nullptr || !snap_)
    return failf("no builder is wired for skill agent {}", text::quote(name));
  // The node points at the specification inside specs_, which is const and keeps its address while
  // the hub lives. base_ is copied, so the flag set below touches this fork alone.
  nodeEnv node{
      .base = base_,
      .spec = &spec->second,
      .table = nullptr,
      .depth = 0,
      .root = false,
      .backend = nullptr,
      .scope = scope_,
      .model = std::move(model),
  };
  node.base.without_general_sub_agent = true;
  auto built = builder_->buildNode(ctx, snap_, node);
  if (!built) return fail(wrapf(built.error(), "build skill fork agent {}", text::quote(name)));
  return built->agent;
}

Result<std::shared_ptr<const framework::Agent>> skillAgentHub::forkRoot(
    const Context& ctx, std::shared_ptr<framework::ChatModel> model) {
  if (model) {
    framework::DeepAgentConfig cfg = root_;
    cfg.agent.model = std::move(model);
    // Changes the copy, not root_, which later forks start from. If the skill middleware is
    // already gone, the fork is built without it.
    if (auto skills = rootSkills_.lock()) cfg.agent.middlewares.insert(cfg.agent.middlewares.begin(), skills);
    auto agent = newDeepAgent(ctx, std::move(cfg));
    if (!agent)
      return fail(wrapf(agent.error(), "build fork of {} with the skill's model", text::quote(self_)));
    return std::shared_ptr<const framework::Agent>(std::move(*agent));
  }
  // Without a model of its own the fork shares the pooled agent; only this path of forkRoot needs
  // the builder and the snapshot.
  if (builder_ == nullptr || !snap_)
    return failf("no builder is wired for skill agent {}", text::quote(self_));
  const entryPtr e = TRY(builder_->pooledRoot(ctx, snap_, self_, ""));
  return e->agent;
}

skillHubs Builder::newSkillHubs(const snapshotPtr& snap, const std::vector<decl::SubAgentSpec>& subs,
                                const std::string& self, const framework::DeepAgentConfig& base,
                                const build::scope& scope) {
  // The lambda holds the snapshot, which keeps its configuration alive for the resolver. With the
  // empty intent, the entry agent's reasoning, temperature and token limit are not passed on to a
  // skill's model.
  auto resolve = [snap](const Context& ctx, std::string_view ref) {
    return snap->env.models(ctx, *snap->cfg, ref, CallIntent{}, snap->env.log);
  };
  return skillHubs{
      .agent = std::make_shared<skillAgentHub>(this, snap, self, base, collectSpecs(subs), scope),
      .model = std::make_shared<skillModelHub>(std::move(resolve)),
  };
}

std::vector<std::shared_ptr<framework::Middleware>> Builder::skillHandlers(
    const Context& ctx, std::shared_ptr<const framework::FsBackend> backend, const skillHubs& hubs,
    const skillScope& scope) const {
  const std::string configRoot = opts_.svc ? opts_.svc->Root() : std::string();
  auto mw = skillChain(ctx, std::move(backend), hubs, scope, log(), configRoot);
  // A failure costs the agent its skills, not its build: the caller gets an empty list, as it does
  // without a skills directory.
  if (!mw) {
    log().warn("[agent] skill middleware disabled", {{"err", mw.error()}});
    return {};
  }
  if (!*mw) return {};
  return {std::move(*mw)};
}

}  // namespace tessarune::build
