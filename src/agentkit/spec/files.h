// Reading files of the tree without ever blocking on one: a FIFO or a device in the tree is
// recognised by its type and never opened for reading.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace tessarune::spec {

// The whole content of a regular file. A FIFO, socket or device fails with "open <path>: not a
// regular file (<kind>)"; other failures are the system's ("open <path>: no such file or directory").
Result<std::string> readRegular(const std::string& path);

// "fifo", "socket", "char-device" or "block-device" for a special file; empty for anything else.
std::string specialKind(mode_t mode);

}  // namespace tessarune::spec
