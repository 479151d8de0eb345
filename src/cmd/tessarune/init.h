// The init command: writes a runnable starter configuration into a configuration root, or with
// --dry-run reports what it would write, as text or (--json) one JSON object on the writer.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "initcfg/initcfg.h"

namespace tessarune::cmd {

// The arguments after "init". Writes nothing on out before it succeeds, except the usage text of
// a help request (which is a success).
Result<void> initCmd(std::span<const std::string> args, std::ostream& out);

// The outcome of a plan; projectRoot is the default project root that init created, or empty.
void reportInit(const initcfg::Plan& plan, std::string_view configRoot, std::string_view projectRoot,
                bool dryRun, bool json, std::ostream& out);

void printInitUsage(std::ostream& out);

}  // namespace tessarune::cmd
