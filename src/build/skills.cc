// The scoped skill backend, the skill middleware of an entry agent, and the skill list.
#include <algorithm>

#include "base/path.h"
#include "base/text.h"
#include "build/skill_hubs.h"
#include "build/skills.h"
#include "fsx/fsx.h"

namespace tessarune::build {

skillScope skillScopeOf(const std::vector<std::string>& names) {
  skillScope s;
  for (const std::string& n : names) {
    const std::string_view name = text::trim_space(n);
    if (!name.empty()) s.names.emplace(name);
  }
  return s;
}

Result<std::shared_ptr<scopedSkillBackend>> newScopedSkillBackend(
    const Context& ctx, std::shared_ptr<framework::SkillBackend> inner, skillScope scope,
    const logging::Logger& log) {
  const auto listed = TRY(inner->list(ctx));
  auto b = std::make_shared<scopedSkillBackend>();
  for (const framework::SkillFrontMatter& front : listed) {
    b->known_.insert(front.name);
    // A skill that cannot be loaded is passed over without an error: its name is known but its
    // folder is not, so a scope entry can match it by name only.
    if (auto skill = inner->get(ctx, front.name)) {
      // For the folder /srv/skills/pdf this gives pdf, so the scope entry pdf matches even when
      // the front matter names the skill differently.
      std::string folder = path::base(skill->folder);
      b->known_.insert(folder);
      b->folders_[front.name] = std::move(folder);
    }
  }
  // Has to run before scope is moved into the backend below, after which its names can no longer
  // be relied on.
  for (const std::string& name : scope.names) {  // a set: sorted already
    if (!b->known_.contains(name))
      log.warn("[agent] the skill is not in the skills directory", {{"skill", name}});
  }
  b->inner_ = std::move(inner);
  b->scope_ = std::move(scope);
  return b;
}

bool scopedSkillBackend::allowed(std::string_view name) const {
  if (scope_.names.contains(name)) return true;
  // The folder map is filled once, when the backend is made. A skill added to the directory later
  // is allowed only if the scope holds its front-matter name, since its folder was never recorded.
  const auto folder = folders_.find(name);
  return folder != folders_.end() && scope_.names.contains(folder->second);
}

Result<std::vector<framework::SkillFrontMatter>> scopedSkillBackend::list(const Context& ctx) {
  std::vector<framework::SkillFrontMatter> skills = TRY(inner_->list(ctx));
  std::erase_if(skills, [&](const framework::SkillFrontMatter& s) { return !allowed(s.name); });
  return skills;
}

Result<framework::Skill> scopedSkillBackend::get(const Context& ctx, std::string_view name) {
  framework::Skill skill = TRY(inner_->get(ctx, name));
  // The scope is checked after the load, so a name that inner rejects gives inner's error, and a
  // skill that loads but lies outside the scope gives this one.
  if (!allowed(name)) return failf("skill {} is not available to this agent", text::quote(name));
  return skill;
}

Result<std::shared_ptr<framework::Middleware>> skillChain(const Context& ctx,
                                                          std::shared_ptr<const framework::FsBackend> backend,
                                                          const skillHubs& hubs, const skillScope& scope,
                                                          const logging::Logger& log,
                                                          std::string_view configRoot) {
  const std::optional<std::string> dir = ResolveSkillsDir(log, configRoot);
  // A null middleware counts as success, so callers must test for it apart from the error;
  // skillHandlers turns it into an empty list.
  if (!dir) return nullptr;
  auto inner = TRY(framework::new_fs_skill_backend(std::move(backend), *dir));
  auto scoped = TRY(newScopedSkillBackend(ctx, std::move(inner), scope, log));
  return framework::new_skill_middleware(
      {.backend = std::move(scoped), .agents = hubs.agent, .models = hubs.model});
}

std::vector<SkillInfo> Skills(const Context& ctx, const logging::Logger& log, std::string_view configRoot) {
  const std::optional<std::string> dir = ResolveSkillsDir(log, configRoot);
  if (!dir) return {};
  // The list is read through a backend made for this call and rooted at the skills directory, so
  // it needs no agent and no snapshot.
  auto local = fsx::New(*dir, {}, {}, "", nullptr, nullptr);
  if (!local) {
    log.warn("[agent] failed to build the filesystem backend for the skill list", {{"err", local.error()}});
    return {};
  }
  auto backend = framework::new_fs_skill_backend(*local, *dir);
  if (!backend) {
    log.warn("[agent] failed to build the skill backend", {{"err", backend.error()}});
    return {};
  }
  auto listed = (*backend)->list(ctx);
  if (!listed) {
    log.warn("[agent] failed to list the skills", {{"dir", *dir}, {"err", listed.error()}});
    return {};
  }
  std::vector<SkillInfo> out;
  // The strings are moved out of the listing, which must not be read after this loop.
  for (framework::SkillFrontMatter& f : *listed) {
    out.push_back({.Name = std::move(f.name),
                   .Description = std::move(f.description),
                   .Context = f.context.empty() ? "inline" : std::move(f.context),
                   .Agent = std::move(f.agent),
                   .Model = std::move(f.model)});
  }
  std::ranges::sort(out, {}, &SkillInfo::Name);
  return out;
}

}  // namespace tessarune::build
