// A free TCP port on the loopback, for the server the launcher starts.
#pragma once

#include "base/error.h"

namespace tessarune::desktop::port {

// A port that was free on 127.0.0.1 a moment ago: the system's choice for a listener on port 0,
// closed again before returning. Another program may take it before the server binds it, so a
// caller retries a failed start with a fresh port. Fails with "port: ask for a free port: <cause>".
Result<int> Free();

}  // namespace tessarune::desktop::port
