// Inside the binary package: the one way it writes a file from a stream of pieces.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "base/error.h"

namespace tessarune::desktop::binary {

// The next piece of a source; an empty text at its end.
using Source = std::function<Result<std::string>()>;

// Which side of a copy failed: reading the source, or making or writing the file.
struct CopyFailure {
  bool source = false;
  Error cause;
};

// Creates or truncates path with mode, never through a symbolic link, writes every piece of the
// source and closes it, flushed to disk first when sync is set. On a failure the file is removed.
std::expected<void, CopyFailure> writeFile(const std::string& path, mode_t mode, const Source& source,
                                           bool sync = false);

// The cause of a copy whose bounded source passed its bound (compared by identity).
extern const Error ErrOverBound;

// Passes on the pieces of source while they add up to at most left bytes (left counts down, so one
// bound may serve several sources); beyond, fails with ErrOverBound.
Source bounded(Source source, uint64_t& left);

// "256 MiB", "64 KiB": a bound in words.
std::string bound_text(uint64_t bytes);

// Closes an open file descriptor when the scope ends.
struct FdCloser {
  int fd;
  ~FdCloser();
};

// A source reading an open file descriptor to its end, in pieces of 64 KiB.
Source fdSource(int fd, std::string path);

}  // namespace tessarune::desktop::binary
