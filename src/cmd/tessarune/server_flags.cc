/*
 * Turns the server's command line into plain values and prints the matching help. Parsing neither
 * checks the paths nor fills in the defaults named in the help texts; a flag that was not given
 * stays empty, and start-up decides what that means. Both names of the project root are kept apart
 * so that start-up can prefer the newer one and warn about the older.
 */
#include "base/text.h"
#include "cli/flags.h"
#include "cmd/tessarune/server.h"

namespace tessarune::cmd {

Result<serverFlags> parseServerFlags(std::span<const std::string> args) {
  serverFlags f;
  cli::FlagSet set("tessarune");
  set.string_var(&f.tessaruneRoot, "tessarune-root", "",
                 "the user-level base directory (default: ~/.tessarune; or $TESSARUNE_ROOT)");
  set.string_var(&f.configRoot, "config-root", "",
                 "the config root to read (default: <tessarune-root>/configs, created when missing; or "
                 "$TESSARUNE_CONFIG_ROOT)");
  set.string_var(&f.defaultProjectRoot, "default-project-root", "",
                 "the project root for sessions that belong to no project (default: "
                 "<tessarune-root>/projects/default)");
  set.string_var(&f.legacyProjectRoot, "project-root", "",
                 "deprecated: the previous name of --default-project-root");
  // The fields of f are filled during this call through the addresses registered above, and a help
  // request leaves here as an error too.
  TRY(set.parse(args));
  const auto& rest = set.args();
  if (rest.size() > 1) {
    // The second argument is the one named, since the first is a valid directory: `tessarune a b`
    // complains about "b".
    return failf("unexpected argument {}; tessarune takes one directory, and the flags come first",
                 text::quote(rest[1]));
  }
  if (rest.size() == 1) f.scopeDir = rest[0];
  return f;
}

void printServerUsage(std::ostream& out) {
  out << "usage: tessarune [flags] [dir]\n"
         "\n"
         "The directory is the project this process focuses on. It is also the\n"
         "default project root, unless --default-project-root says otherwise.\n"
         "\n"
         "  --tessarune-root       the user-level base directory (default: ~/.tessarune)\n"
         "  --config-root         the config root (llm/ agents/ mcps/ server/ tools/)\n"
         "  --default-project-root the project root for sessions that belong to no project\n"
         "\n"
         "Reads exactly one configuration root: --config-root, else $TESSARUNE_CONFIG_ROOT,\n"
         "else <tessarune-root>/configs (created when missing).\n"
         "\n"
         "Other commands: tessarune init, tessarune secret, tessarune kb, tessarune version\n";
}

}  // namespace tessarune::cmd
