// File primitives the session store shares: the line reader of its JSON-lines files, the one-line
// append, the replacing writer of its small JSON files, and the file-system steps all of them take.
//
// Every step that changes the disk passes one seam first, so a test can fail it with an errno (a
// full disk, at an exact point) or end the process there. Outside tests no hook is installed.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/error.h"

namespace tessarune::filestore {

inline constexpr size_t kLineBufferStart = 64 * 1024;
// The longest line of the run ledger and the operation log.
inline constexpr size_t kMaxLineBytes = 8 * 1024 * 1024;
// The longest transcript line: Append writes none longer, and the reader reads every one up to it.
inline constexpr size_t kMaxTranscriptLine = 64 * 1024 * 1024;

// Folders in the sessions root that are not sessions: one being created, and one being deleted.
// Neither passes the id rule, so no listing ever shows them; start-up removes what a crash left.
inline constexpr std::string_view kCreatingPrefix = ".creating-";
inline constexpr std::string_view kDeletedPrefix = ".deleted-";

// Reads a file line by line: the buffer starts at 64 KiB and grows up to max_line bytes per line.
// A last line without its line feed is still a line. A read failure ends the reading and is kept
// in err(); so does a longer line, unless the reader skips them.
class LineReader {
 public:
  explicit LineReader(int fd, size_t max_line = kMaxLineBytes) : fd_(fd), max_(max_line) {}

  // The next line without its line feed; valid until the next call. nullopt at the end or on error.
  std::optional<std::string_view> next();
  const std::optional<Error>& err() const { return err_; }
  // From now on a longer line is passed over and counted in skipped() instead of ending the reading.
  void skip_longer_lines() { skip_longer_ = true; }
  int skipped() const { return skipped_; }

 private:
  bool fill();

  int fd_;
  size_t max_;
  std::string buf_;
  size_t start_ = 0;  // first byte not yet handed out
  size_t end_ = 0;    // bytes of buf_ that hold data
  bool eof_ = false;
  bool skip_longer_ = false;
  bool discarding_ = false;  // within a longer line that is being passed over
  int skipped_ = 0;
  std::optional<Error> err_;
};

struct AppendOptions {
  bool create = false;       // create the file (0644) when it is missing
  bool sync = false;         // flush it to disk before closing
  bool flush_soon = false;   // have the shared flusher flush it (flush_soon), without waiting
  bool check_close = false;  // report a failing close
};

// Appends line and a line feed in one write, in append mode. When the file's last byte is not a
// line feed (a write cut short by a crash), that line is ended first, so the new line stands on its
// own. A write or flush that fails cuts the file back to its length before, so a failed append
// leaves no part of its line. Errors: "open <path>: ...", "append to <path>: ...",
// "sync <path>: ...", "close <path>: ...".
// With flush_soon, a failed flush of the file since its last append is returned instead, and
// nothing is written.
Result<void> append_line(const std::string& path, std::string_view line, AppendOptions opts);

// --- Shared flushing -------------------------------------------------------------------------------
//
// Appends that must reach the disk but need not wait for it note their file here. One thread
// flushes, in rounds, every file noted since its last round, so the rows that many sessions write
// at the same moment share one pass and no writer waits on the disk. A crash of the process loses
// nothing that was written (the system holds it); the flush covers the machine going down.

// Has path flushed in the next round; returns at once.
void flush_soon(const std::string& path);
// The failure ("sync <path>: ...") of a round's flush of path, once; none when it flushed. A file
// that is gone by its round (its session was deleted) is no failure.
std::optional<Error> take_flush_failure(const std::string& path);
// Waits until every file noted before the call has had its round.
void flush_noted();

// Makes the folder path (0755) unless it is there, but never its parent: a write for a session
// whose folder was deleted fails instead of bringing the folder back. Error: "mkdir <path>: ...".
Result<void> make_dir_in_session(const std::string& path);

// The steps of replace_file, for callers whose texts name the failing one.
enum class ReplaceStep { open, write, sync, close, rename };

// Replaces path with data: path+".tmp" is written (0644), flushed, closed and renamed over path;
// the temporary file is removed on every failure, and *failed (when given) names the step. The
// directory is not flushed. Errors: "<op> <path>.tmp: ...", "rename <path>.tmp <path>: ...".
Result<void> replace_file(const std::string& path, std::string_view data, ReplaceStep* failed = nullptr);

// --- The file-system steps, each through the seam -------------------------------------------------

enum class Step { open, write, sync, mkdir, rename, remove };

// What the hook makes of a step: err 0 lets it run; an errno fails it. A failed write first writes
// its `written` leading bytes, as a disk that fills up in the middle of a write does.
struct Fault {
  int err = 0;
  size_t written = 0;
};
// bytes: the size of a write, 0 for the other steps.
using FaultHook = std::function<Fault(Step step, const std::string& path, size_t bytes)>;

// For tests: installs the hook for the whole process; none lets every step run as it is.
void set_fault_hook(FaultHook hook);

// open(2) for writing (flags as given, 0644 when it creates). Error "open <path>: ...".
Result<int> open_for_write(const std::string& path, int flags);
// All of data; the error is the system's, for the caller to name.
Result<void> write_fd(int fd, std::string_view data, const std::string& path);
// Error "sync <path>: ...".
Result<void> sync_fd(int fd, const std::string& path);
// mkdir(2) with 0755; an existing path is an error too. Error "mkdir <path>: ...".
Result<void> make_dir(const std::string& path);
// Error "rename <from> <to>: ...".
Result<void> rename_path(const std::string& from, const std::string& to);
// The path with everything in it; a missing path is no error. Error "remove <path>: ...".
Result<void> remove_tree(const std::string& path);
// Flushes a folder's entries (a rename or a new file in it) to disk; best effort.
void sync_dir(const std::string& dir);

}  // namespace tessarune::filestore
