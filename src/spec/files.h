// Reading files of the tree without ever blocking on one: a FIFO or a device in the tree is
// recognised by its type and never opened for reading.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <string>

#include "base/error.h"

namespace tessarune::spec {

// The whole content of a regular file. A FIFO, socket or device fails with "open <path>: not a
// regular file (<kind>)"; a file of more than limit bytes with "read <path>: the file is larger
// than <limit> bytes", once limit + 1 bytes are read; other failures are the system's
// ("open <path>: no such file or directory").
Result<std::string> readRegular(const std::string& path, size_t limit = std::numeric_limits<size_t>::max());

// "fifo", "socket", "char-device" or "block-device" for a special file; empty for anything else.
std::string specialKind(mode_t mode);

}  // namespace tessarune::spec
