// The loggers of the tessarune program. Every one writes the process log format of package obs.
#pragma once

#include <memory>

#include "agentkit/obs/obs.h"
#include "base/log.h"

namespace tessarune::cmd {

struct ProcessLogger {
  logging::Logger log;
  obs::LevelVar level;
  std::shared_ptr<obs::Sink> sink;
};

// A logger over a Sink whose destination and fallback are standard error, with a handler (and
// mutex) of its own and a level variable that starts at TESSARUNE_LOG_LEVEL's level; info when
// the variable is unset or names no level.
ProcessLogger newLogger();

}  // namespace tessarune::cmd
