// The loggers of the tessarune program. Every one writes the process log format of package obs.
//
// main makes the process logger (newLogger) for its failure lines; the server makes its own with
// installLogger, its notice logger with obs::NewNotice over that logger's sink, and applies the
// configured level at every load and the log file once.
#pragma once

#include <memory>

#include "base/log.h"
#include "obs/obs.h"
#include "obs/rotate.h"
#include "spec/config.h"
#include "spec/service.h"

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

// newLogger, then the bridges: the HTTP server's own messages (serverlog, as the server's logger)
// and the agent framework's component timings (hook, among the global callback handlers) are
// logged through the new logger from now on. Once per process: each call registers another
// callback handler.
ProcessLogger installLogger();

// Sets level from TESSARUNE_LOG_LEVEL when it is not blank, else from `log_level` of the server
// settings (none without a configuration). A word that is no level is reported as the Warn
// "[main] log level fell back to info" with `value` and `err`, and info is used.
void applyLogLevel(const logging::Logger& log, const obs::LevelVar& level, const spec::Config* cfg);

// Installs the log file of TESSARUNE_LOG_FILE (when not blank) or `log.file` into sink, rotating
// by the `log` settings; standard error keeps a copy of every line only with `console`, and
// notices always reach it. Gives the file to close at the stop; none when no file is set, when
// there is no configuration, sink or service, or when its directory cannot be made or the file
// cannot be opened (each reported as a Warn; the lines stay on standard error).
std::shared_ptr<obs::RotatingFile> applyLogFile(const logging::Logger& log,
                                                const std::shared_ptr<obs::Sink>& sink,
                                                const spec::Service* svc, const spec::Config* cfg);

}  // namespace tessarune::cmd
