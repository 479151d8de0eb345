// Skills: folders of Markdown instructions (<skills directory>/<folder>/SKILL.md) that an agent
// loads by the names its `skills:` list gives.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"

namespace tessarune::build {

// Names the skills directory; when set, it alone decides.
inline constexpr std::string_view kSkillsDirVar = "AGENTKIT_SKILLS_DIR";

// The skills directory as an absolute path, or none: AGENTKIT_SKILLS_DIR when set; else
// <configRoot>/skills when that is a directory; else the first <dir>/.tessarune/skills from the
// working directory upward. A set variable that names no directory logs a warning and gives none.
std::optional<std::string> ResolveSkillsDir(const logging::Logger& log, std::string_view configRoot);

// The first <dir>/.tessarune/skills that is a directory, from the working directory up to the
// file-system root; none when the working directory cannot be read.
std::optional<std::string> probeProjectSkills();

}  // namespace tessarune::build
