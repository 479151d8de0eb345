// Skills: folders of Markdown instructions (<skills directory>/<folder>/SKILL.md) that an agent
// loads by the names its `skills:` list gives.
//
// The `skill` tool itself is the framework's skill middleware over its skill backend; what is ours
// is where the directory is, the scope that shows each entry agent only the skills its list names
// (by front-matter name or by folder name), and the hubs a forked skill gets its agent and model
// from (skill_hubs.h). Only entry agents carry the middleware.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "framework/fs_backend.h"
#include "framework/middleware.h"
#include "framework/skill.h"

namespace tessarune::build {

// Names the skills directory; when set, it alone decides.
inline constexpr std::string_view kSkillsDirVar = "AGENTKIT_SKILLS_DIR";

// The skills directory as an absolute path, or none: AGENTKIT_SKILLS_DIR when set; else
// <configRoot>/skills when that is a directory; else the first <dir>/.tessarune/skills from the
// working directory upward. A set variable that names no directory logs a warning and gives none.
// Resolved again at every use, so a directory made while the server runs is picked up.
std::optional<std::string> ResolveSkillsDir(const logging::Logger& log, std::string_view configRoot);

// The first <dir>/.tessarune/skills that is a directory, from the working directory up to the
// file-system root; none when the working directory cannot be read.
std::optional<std::string> probeProjectSkills();

// The skill names and folder names one agent may use: its `skills:` entries, trimmed, blanks dropped.
struct skillScope {
  std::set<std::string, std::less<>> names;
};
skillScope skillScopeOf(const std::vector<std::string>& names);

// The skills of inner that the scope allows: one whose name it holds, or the last element of whose
// folder it holds. Read-only once made; List and Get read the directory through inner every time.
class scopedSkillBackend final : public framework::SkillBackend {
 public:
  // Only the inner listing's order is kept.
  Result<std::vector<framework::SkillFrontMatter>> list(const Context& ctx) override;
  // Inner's error unchanged, or "skill %q is not available to this agent".
  Result<framework::Skill> get(const Context& ctx, std::string_view name) override;

 private:
  friend Result<std::shared_ptr<scopedSkillBackend>> newScopedSkillBackend(
      const Context&, std::shared_ptr<framework::SkillBackend>, skillScope, const logging::Logger&);
  bool allowed(std::string_view name) const;

  std::shared_ptr<framework::SkillBackend> inner_;
  skillScope scope_;
  std::map<std::string, std::string, std::less<>> folders_;  // skill name -> its folder's last element
  std::set<std::string, std::less<>> known_;                 // every skill name and folder name found
};

// Lists inner once (its error is returned) to learn every skill's name and folder, and warns
// "[agent] the skill is not in the skills directory" for each scope entry it did not find.
Result<std::shared_ptr<scopedSkillBackend>> newScopedSkillBackend(
    const Context& ctx, std::shared_ptr<framework::SkillBackend> inner, skillScope scope,
    const logging::Logger& log);

struct skillHubs;

// The skill middleware of an entry agent reading the skills directory through backend; none when
// there is no skills directory. Made also for an empty scope, which sees no skills.
Result<std::shared_ptr<framework::Middleware>> skillChain(const Context& ctx,
                                                          std::shared_ptr<const framework::FsBackend> backend,
                                                          const skillHubs& hubs, const skillScope& scope,
                                                          const logging::Logger& log,
                                                          std::string_view configRoot);

// One skill as the HTTP API lists it.
struct SkillInfo {
  std::string Name;
  std::string Description;
  std::string Context;  // "inline" when the front matter names none
  std::string Agent;
  std::string Model;
  friend bool operator==(const SkillInfo&, const SkillInfo&) = default;
};

// Every skill of the skills directory, whatever any agent's scope, sorted by name; empty without a
// directory. Never fails: each failure is logged as a warning and gives an empty list.
std::vector<SkillInfo> Skills(const Context& ctx, const logging::Logger& log, std::string_view configRoot);

}  // namespace tessarune::build
