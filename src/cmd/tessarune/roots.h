// Where every command of tessarune finds its directories and settings: the user-level base
// directory (the tessarune root), a newer TESSARUNE_* variable over its older name over the
// configured value, the working directory as a command's project root, and the configuration
// service of the commands that read the tree without a server.
//
// Variables are trimmed of surrounding white space, and an empty value counts as unset.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "spec/service.h"

namespace tessarune::cmd {

// The flag value, else TESSARUNE_ROOT, else $HOME/.tessarune; made absolute. Fails with
// "resolve the tessarune root: no home directory; pass --tessarune-root or set TESSARUNE_ROOT"
// when it comes to the home directory and there is none.
Result<std::string> resolveTessaruneRoot(std::string_view flag);

// The newer variable, else the older one (when named), else configured. Each use of the older
// name is logged as the Warn "[main] the environment variable was renamed" with `old` and `new`.
std::string overrideEnv(const logging::Logger& log, std::string_view newer, std::string_view older,
                        std::string_view configured);

// The working directory ("resolve the working directory: ..." on failure).
Result<std::string> commandProjectRoot();

// The configuration service of the kb and secret commands: NewService for these roots with the
// tessarune root (of no flag) as its home; an empty configRoot lets the service pick it.
Result<std::shared_ptr<spec::Service>> newConfigService(std::string_view configRoot,
                                                        std::string_view projectRoot);

}  // namespace tessarune::cmd
