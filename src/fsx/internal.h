// Pieces the backend's operations share: notices, byte cuts, the tree walk, plain-file access.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "framework/fs_backend.h"
#include "process/process.h"

namespace tessarune::fsx {

using framework::kNotice;

inline constexpr size_t kMaxResults = 200;
// Directories this many "/" below a walk's root are not entered.
inline constexpr int kMaxDepth = 16;

// The names that walks (glob, the built-in grep) never enter.
bool is_skip_dir(std::string_view name);

// The longest suffix of s of at most max bytes that starts on a character boundary.
std::string_view tail_utf8(std::string_view s, size_t max);

// An absolute, cleaned path with its links resolved where it exists.
Result<std::string> canonical(std::string_view p);

// --- Walks ---------------------------------------------------------------------------------------

struct WalkEntry {
  std::string path;  // absolute
  std::string rel;   // relative to the walk's root; "." for the root itself
  std::string name;
  bool is_dir = false;
  bool is_regular = false;
  int depth = 0;  // "/" in rel
};

enum class Step { enter, skip, stop };

// Depth-first from root, each directory's entries in name order, links never followed. Before each
// entry: an ended ctx stops the walk with its error; a passed deadline stops it and returns true.
// Entries that cannot be read are passed over; skip keeps the walk out of a directory.
Result<bool> walk(const Context& ctx, const std::string& root, std::chrono::steady_clock::time_point deadline,
                  const std::function<Step(const WalkEntry&)>& visit);

// --- Plain files ---------------------------------------------------------------------------------

// An open regular file, closed on destruction. Opening never blocks on a FIFO.
class PlainFile {
 public:
  ~PlainFile();
  PlainFile(PlainFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), st_(o.st_) {}
  PlainFile& operator=(PlainFile&&) = delete;
  int fd() const { return fd_; }
  const struct stat& stat() const { return st_; }
  // Up to max bytes from the current offset; "" at the end.
  Result<std::string> read(size_t max);

  // Errors a caller words itself: not found, cannot open, cannot stat, not regular.
  enum class Fault { none, not_found, open, stat, not_regular };
  static Result<PlainFile> open(const std::string& path, Fault* fault);

 private:
  PlainFile(int fd, const struct stat& st) : fd_(fd), st_(st) {}
  int fd_;
  struct stat st_;
};

// Replaces target with content through a temporary file beside it, flushed and renamed over it, so
// that a failure leaves the old file whole. An existing file keeps its mode; a new one gets 0644.
// Errors read "failed to open file for writing: ..." or "failed to write to file: ...".
Result<void> replace_file(const std::string& target, std::string_view content);

// --- Child processes -----------------------------------------------------------------------------

struct StderrResult {
  std::string text;
  std::optional<Error> error;  // "failed to read stderr: ...", or an unexpected fault
};

// Reads the child's standard error to its end, or until ctx ends, keeping its last keep bytes
// (cut on a character boundary, with a notice of what was dropped).
StderrResult collect_stderr(process::Child& child, const Context& ctx, size_t keep);

}  // namespace tessarune::fsx
