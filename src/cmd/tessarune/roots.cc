/*
 * Settles the directories and settings of the commands by trying sources in a fixed order and
 * taking the first one that is not empty. The root lookup and the variable override read the
 * TESSARUNE_* names through one trimming helper. The configuration service is built on the root
 * found without a flag, so when no root can be found the call fails before a service is made.
 */
#include "cmd/tessarune/roots.h"

#include <cstdlib>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"

namespace tessarune::cmd {
namespace {

std::string env(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(text::trim_space(v));
}

}  // namespace

Result<std::string> resolveTessaruneRoot(std::string_view flag) {
  std::string root(text::trim_space(flag));
  if (root.empty()) root = env("TESSARUNE_ROOT");
  if (root.empty()) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
      return failf("resolve the tessarune root: no home directory; pass --tessarune-root or set {}",
                   "TESSARUNE_ROOT");
    }
    root = path::join(home, ".tessarune");
  }
  auto abs = fs::absolute(root);
  if (!abs) return fail(wrapf(abs.error(), "resolve the tessarune root {}", text::quote(root)));
  return abs;
}

std::string overrideEnv(const logging::Logger& log, std::string_view newer, std::string_view older,
                        std::string_view configured) {
  // A newer variable with a value returns before the older one is read, so having both set logs no
  // warning.
  if (std::string v = env(newer); !v.empty()) return v;
  if (!older.empty()) {
    if (std::string v = env(older); !v.empty()) {
      log.warn("[main] the environment variable was renamed", {{"old", older}, {"new", newer}});
      return v;
    }
  }
  return std::string(configured);
}

Result<std::string> commandProjectRoot() {
  auto wd = fs::working_dir();
  if (!wd) return fail(wrap("resolve the working directory", wd.error()));
  return wd;
}

Result<std::shared_ptr<spec::Service>> newConfigService(std::string_view configRoot,
                                                        std::string_view projectRoot) {
  const std::string home = TRY(resolveTessaruneRoot(""));
  return spec::NewService(configRoot, projectRoot, {spec::WithHome(home)});
}

}  // namespace tessarune::cmd
