// Further instances of the launcher (the window, the watchdog): started from its own program file,
// detached, their output copied into the launcher's log.
#pragma once

#include <string>

#include "base/error.h"
#include "base/time.h"
#include "desktop/logging/logging.h"
#include "process/process.h"

namespace tessarune::desktop::proc {

// This process's own program file, else the name it was started under.
std::string OwnProgram();

// Starts spec detached (Detach: a process group of its own, no parent-death signal), its standard
// output and standard error copied into log as raw bytes; a thread of its own reaps it once it
// ends, so it never lingers as a zombie. Returns its pid, or the error of the start.
Result<int> StartDetached(const logging::Logger& log, process::Spec spec);

// Waits up to limit until every child of StartDetached has ended and its waiter is done; false
// when some still run. A process calls it before it ends, so that no waiter is cut off midway.
bool WaitDetached(Duration limit);

}  // namespace tessarune::desktop::proc
