// The server command: its flags, its usage text and its entry.
#pragma once

#include <ostream>
#include <span>
#include <string>

#include "base/error.h"

namespace tessarune::cmd {

// The server command's command line; each value empty when not given.
struct serverFlags {
  std::string tessaruneRoot;       // --tessarune-root
  std::string configRoot;          // --config-root
  std::string defaultProjectRoot;  // --default-project-root
  std::string legacyProjectRoot;   // --project-root, the older name of --default-project-root
  std::string scopeDir;            // the one optional directory after the flags
};

// Parses the arguments after the program name. A help request is cli::ErrHelp; more than one
// argument after the flags is "unexpected argument "<second>"; tessarune takes one directory, and
// the flags come first".
Result<serverFlags> parseServerFlags(std::span<const std::string> args);
void printServerUsage(std::ostream& out);

// Serves until SIGINT or SIGTERM and stops in order; no error after an orderly stop. Once per
// process: what it makes lives until the process ends (startup.h), which Main ends right after.
Result<void> runServer(const std::string& tessaruneRoot, const std::string& configRoot,
                       const std::string& defaultProjectRoot, const std::string& legacyProjectRoot,
                       const std::string& scopeDir);

}  // namespace tessarune::cmd
