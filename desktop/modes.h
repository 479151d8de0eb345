// The modes of tessarune-desktop. Each takes the arguments after its mode word (the tray mode all
// arguments) and returns the exit status: 0 a normal end, 1 an error (printed on standard error
// with the mode's prefix), 2 a command-line error.
#pragma once

#include <span>
#include <string>

#include "cli/flags.h"

namespace tessarune::desktop {

using Args = std::span<const std::string>;

int runTray(Args args);
int runWatch(Args args);

// Parses a mode's flags. A bad flag or a help request is printed on standard error with the
// listing of the mode's flags, and gives false: the mode then returns 2.
bool parseFlags(cli::FlagSet& flags, Args args);

}  // namespace tessarune::desktop
