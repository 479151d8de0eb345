// Inside the binary package: unpacking a release archive into the staging directory and finding
// the program in it. Nothing lands outside the directory: every entry's path is checked
// (safeJoin), links and devices are never made, and files are opened without following links.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessarune::desktop::binary {

// dest joined with an entry's name, cleaned. Fails with "binary: the archive has a file with no
// name", "binary: the archive holds an absolute path (<name>)" or "binary: the archive holds a path
// that points outside (<name>)"; "./" is dest itself.
Result<std::string> safeJoin(const std::string& dest, std::string_view name);

// Unpacks a ".tar.gz" or ".zip" archive into dest: directories 0700, regular files 0700 (the
// archive's modes are not used); any other kind of tar entry is skipped. The files together hold
// at most max bytes: the one that would pass it fails the unpacking with "binary: the archive
// unpacks to more than <max>", removed.
Result<void> unpack(const std::string& archive, const std::string& dest, uint64_t max);

// <root>/<wrapper>/<name> when it is there and not a directory; else the one entry named name
// anywhere under root. None or several fail with "binary: the archive does not contain <name>".
Result<std::string> findBinary(const std::string& root, const std::string& wrapper, const std::string& name);

}  // namespace tessarune::desktop::binary
