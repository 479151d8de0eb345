// File primitives the session store shares: the line reader of its JSON-lines files, the one-line
// append, and the replacing writer of its small JSON files.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessarune::filestore {

inline constexpr size_t kLineBufferStart = 64 * 1024;
inline constexpr size_t kMaxLineBytes = 8 * 1024 * 1024;

// Reads a file line by line: the buffer starts at 64 KiB and grows up to 8 MiB per line. A last
// line without its line feed is still a line. A longer line, or a read failure, ends the reading
// and is kept in err().
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its line feed; valid until the next call. nullopt at the end or on error.
  std::optional<std::string_view> next();
  const std::optional<Error>& err() const { return err_; }

 private:
  bool fill();

  int fd_;
  std::string buf_;
  size_t start_ = 0;  // first byte not yet handed out
  size_t end_ = 0;    // bytes of buf_ that hold data
  bool eof_ = false;
  std::optional<Error> err_;
};

struct AppendOptions {
  bool create = false;       // create the file (0644) when it is missing
  bool sync = false;         // flush it to disk before closing
  bool check_close = false;  // report a failing close
};

// Appends line and a line feed in one write, in append mode. When the file's last byte is not a
// line feed (a write cut short), that line is ended first, so the new line stands on its own.
// Errors: "open <path>: ...", "append to <path>: ...", "sync <path>: ...", "close <path>: ...".
Result<void> append_line(const std::string& path, std::string_view line, AppendOptions opts);

// The steps of replace_file, for callers whose texts name the failing one.
enum class ReplaceStep { open, write, sync, close, rename };

// Replaces path with data: path+".tmp" is written (0644), flushed, closed and renamed over path;
// the temporary file is removed on every failure, and *failed (when given) names the step. The
// directory is not flushed. Errors: "<op> <path>.tmp: ...", "rename <path>.tmp <path>: ...".
Result<void> replace_file(const std::string& path, std::string_view data, ReplaceStep* failed = nullptr);

}  // namespace tessarune::filestore
