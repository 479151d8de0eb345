// The tessarune program's entry: it picks the command from the first argument, runs it, and turns
// a failure into one Error line of the process logger (standard error only) and exit status 1.
// Commands write their results on standard output and return their failures.
//
//   init                  the init command
//   kb                    the kb command, cancelled by SIGINT and SIGTERM
//   secret                the secret command, over the desktop keyring
//   -v, version, --version  "v0.3.1" on standard output
//   anything else, none   the server command: flags, then at most one directory
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "base/log.h"

namespace tessarune::cmd {

inline constexpr std::string_view kVersion = "v0.3.1";

// What a command gets of the process.
struct Process {
  logging::Logger log;  // the process logger, which writes only to standard error
  int in;               // standard input
  std::ostream& out;
  std::ostream& err;
};

// Runs the command that args (those after the program name) name; gives the exit status. Once the
// server ran, it ends the process itself (_exit, after flushing), since its threads may still serve.
int Main(std::span<const std::string> args, const Process& proc);

}  // namespace tessarune::cmd
