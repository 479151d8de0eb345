// Whole-file replacement and cross-process file locks.
//
// AtomicWrite replaces a file so that readers see the old or the new content, never a mix.
// FileLock is an exclusive, re-entrant lock on a lock file (flock), shared with other processes and
// with other FileLock objects on the same path in this process; the file records the holder's pid.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace tessarune::persist {

// Wrapped by Try when another process (or another FileLock) holds the lock.
extern const Error ErrLocked;  // "locked"

// Replaces path with data through path+tmp_suffix: write, fsync, rename, fsync of the directory.
// The target is untouched on every failure, and the temporary file is removed. The new file is
// created with mode (before the umask), 0644 unless given.
Result<void> AtomicWrite(std::string_view path, std::string_view data, std::string_view tmp_suffix,
                         mode_t mode = 0644);
// As above, with check run once the temporary file is complete, just before the rename: a writer
// that must not replace a file someone changed meanwhile looks at it there. When check fails the
// temporary file is removed, the target is untouched, and check's error is returned unchanged.
Result<void> AtomicWrite(std::string_view path, std::string_view data, std::string_view tmp_suffix,
                         const std::function<Result<void>()>& check, mode_t mode = 0644);

// Flushes a directory's entries (a rename or a new file in it) to disk; best effort.
void SyncDir(std::string_view dir);

// Joins dir with the fixed lock-file names.
std::string LockPath(std::string_view dir);       // ".lock"
std::string RunLockPath(std::string_view dir);    // ".lock.run"
std::string WriteLockPath(std::string_view dir);  // ".lock.write"

// Called exactly once per successful Lock or Try.
using Release = std::function<void()>;

// Calls its Release when the scope ends.
class ReleaseAtExit {
 public:
  explicit ReleaseAtExit(Release r) : release_(std::move(r)) {}
  ~ReleaseAtExit() {
    if (release_) release_();
  }
  ReleaseAtExit(const ReleaseAtExit&) = delete;
  ReleaseAtExit& operator=(const ReleaseAtExit&) = delete;

 private:
  Release release_;
};

class FileLock : public std::enable_shared_from_this<FileLock> {
 public:
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Blocks (polling every 200 ms) until this process holds the lock or ctx ends.
  Result<Release> Lock(const Context& ctx);
  // Takes the lock only if it is free now; wraps ErrLocked when another holder has it.
  Result<Release> Try();
  // Closes the handle (dropping any lock it holds). Does not touch the depth or the file.
  Result<void> Close();
  const std::string& Path() const { return path_; }

 private:
  friend Result<std::shared_ptr<FileLock>> OpenFileLock(std::string_view path);
  FileLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  Result<Release> acquire_first(bool* held_elsewhere);
  Release make_release();
  void stamp_holder();
  std::string holder_hint() const;
  void release();

  std::string path_;
  int fd_;
  // Several threads may share one FileLock: the depth and the first acquisition are guarded.
  std::mutex mu_;
  long depth_ = 0;
};

// Creates the parent directory (0755) and opens or creates the lock file (0644, not truncated).
Result<std::shared_ptr<FileLock>> OpenFileLock(std::string_view path);

// Lock, Try, Close and Path on a missing FileLock succeed and do nothing.
Result<Release> Lock(const std::shared_ptr<FileLock>& lock, const Context& ctx);
Result<Release> Try(const std::shared_ptr<FileLock>& lock);
Result<void> Close(const std::shared_ptr<FileLock>& lock);
std::string Path(const std::shared_ptr<FileLock>& lock);

}  // namespace tessarune::persist
