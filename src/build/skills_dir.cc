/*
 * Finds the skills directory by testing candidates on disk. The environment variable, the
 * configuration root and the upward probe are considered in that order, and the chosen path is
 * made absolute and tested again before it is returned.
 */
#include "build/skills.h"

#include <cstdlib>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"

namespace tessarune::build {

std::optional<std::string> probeProjectSkills() {
  auto wd = fs::working_dir();
  if (!wd) return std::nullopt;
  std::string dir = *wd;
  while (true) {
    std::string candidate = path::join(dir, ".tessarune", "skills");
    if (fs::is_dir(candidate)) return candidate;
    std::string parent = path::dir(dir);
    // At the file-system root the parent is the directory itself, which ends the walk: from /a/b
    // it tries /a/b, /a and /.
    if (parent == dir) return std::nullopt;
    dir = std::move(parent);
  }
}

std::optional<std::string> ResolveSkillsDir(const logging::Logger& log, std::string_view configRoot) {
  const char* raw = std::getenv(std::string(kSkillsDirVar).c_str());
  // A variable holding only blanks counts as unset.
  const std::string var(text::trim_space(raw == nullptr ? "" : raw));
  std::optional<std::string> candidate;
  if (!var.empty()) {
    candidate = var;
  } else {
    const std::string_view root = text::trim_space(configRoot);
    if (!root.empty() && fs::is_dir(path::join(root, "skills"))) candidate = path::join(root, "skills");
    if (!candidate) candidate = probeProjectSkills();
  }
  if (candidate) {
    auto abs = fs::absolute(*candidate);
    std::string dir = abs ? *abs : *candidate;
    if (fs::is_dir(dir)) return dir;
  }
  if (!var.empty()) {
    log.warn("[agent] AGENTKIT_SKILLS_DIR points at a missing dir, skills disabled", {{"dir", var}});
  }
  return std::nullopt;
}

}  // namespace tessarune::build
