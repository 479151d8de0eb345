// Which root flags a server program understands, read from its --help text.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace tessarune::desktop::capability {

// Each flag is true when the program's --help output names it.
struct Capabilities {
  bool ConfigRoot = false;          // "--config-root"
  bool TessaruneRoot = false;       // "--tessarune-root"
  bool DefaultProjectRoot = false;  // "--default-project-root"

  // The launcher starts only a program that takes both roots.
  bool Usable() const { return ConfigRoot && TessaruneRoot; }
};

// How long --help may run: a program that hangs fails the probe instead of holding its caller.
inline constexpr Duration kProbeLimit = std::chrono::seconds(10);

// Runs "<bin> --help" (at most kProbeLimit, and ended with ctx) and reads its standard output.
// A program that cannot be run, runs too long or exits with another status than 0 fails with
// "capability: run <bin> --help: <cause>".
Result<Capabilities> Probe(const Context& ctx, const std::string& bin);

}  // namespace tessarune::desktop::capability
