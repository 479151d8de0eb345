/*
 * Replaces whole files through a temporary one and keeps processes apart with flock. A FileLock
 * owns one descriptor; under mu_, acquire_first asks the system only when depth_ is 0 and
 * otherwise just counts up. Each success yields a Release that counts down, and the last one
 * clears the pid and unlocks. Lock repeats the attempt until it succeeds, fails or the context
 * ends, while Try makes it once.
 */
#include "persist/persist.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"

namespace tessarune::persist {

const Error ErrLocked("locked");

namespace {

// Internal only: it tells a busy lock from a real failure, and neither Lock nor Try passes it on.
const Error errLockHeld("file lock is held by another process");

// EWOULDBLOCK (EAGAIN on Linux) means another handle holds the lock.
Result<void> lock_file(int fd) {
  // LOCK_NB matters because the caller holds mu_: a waiting flock would stall other threads,
  // release() included.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return ok();
  if (errno == EWOULDBLOCK) return fail(errLockHeld);
  return fail(Error::from_errno(errno));
}

void unlock_file(int fd) {
  (void)::flock(fd, LOCK_UN);
}

}  // namespace

void SyncDir(std::string_view dir) {
  const int fd = ::open(std::string(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

Result<void> AtomicWrite(std::string_view path, std::string_view data, std::string_view tmp_suffix,
                         mode_t mode) {
  return AtomicWrite(path, data, tmp_suffix, nullptr, mode);
}

Result<void> AtomicWrite(std::string_view path_in, std::string_view data, std::string_view tmp_suffix,
                         const std::function<Result<void>()>& check, mode_t mode) {
  const std::string path(path_in);
  // With an empty suffix the temporary name would be the target itself, and O_TRUNC would wipe it.
  if (tmp_suffix.empty()) return failf("persist: empty tmp suffix for {}", path);
  const std::string dir = path::dir(path);
  if (auto r = fs::make_dirs(dir, 0755); !r) return fail(wrapf(r.error(), "persist: create {}", dir));
  const std::string tmp = path + std::string(tmp_suffix);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(wrapf(fs::sys_error("open", tmp, errno), "persist: create {}", tmp));
  if (auto r = fs::write_all(fd, data); !r) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(wrapf(wrapf(r.error(), "write {}", tmp), "persist: write {}", tmp));
  }
  // Synced before the rename, so that after a crash the target's name does not lead to data that
  // never reached the disk.
  if (::fsync(fd) != 0) {
    // Saved at once, since close and unlink may overwrite errno.
    const int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(wrapf(fs::sys_error("sync", tmp, e), "persist: sync {}", tmp));
  }
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return fail(wrapf(fs::sys_error("close", tmp, e), "persist: close {}", tmp));
  }
  if (check) {
    if (auto r = check(); !r) {
      ::unlink(tmp.c_str());
      return r;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return fail(
        wrapf(wrapf(Error::from_errno(e), "rename {} {}", tmp, path), "persist: rename {} -> {}", tmp, path));
  }
  SyncDir(dir);
  return ok();
}

std::string LockPath(std::string_view dir) {
  return path::join(dir, ".lock");
}
std::string RunLockPath(std::string_view dir) {
  return path::join(dir, ".lock.run");
}
std::string WriteLockPath(std::string_view dir) {
  return path::join(dir, ".lock.write");
}

Result<std::shared_ptr<FileLock>> OpenFileLock(std::string_view path_in) {
  const std::string path(path_in);
  const std::string dir = path::dir(path);
  if (auto r = fs::make_dirs(dir, 0755); !r) return fail(wrapf(r.error(), "persist: create {}", dir));
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(wrapf(fs::sys_error("open", path, errno), "persist: open {}", path));
  return std::shared_ptr<FileLock>(new FileLock(path, fd));
}

FileLock::~FileLock() {
  (void)Close();
}

Result<void> FileLock::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return ok();
  const int fd = fd_;
  // Cleared before closing, so a second Close, or the destructor after it, cannot close a
  // descriptor number that has been reused.
  fd_ = -1;
  if (::close(fd) != 0) return fail(fs::sys_error("close", path_, errno));
  return ok();
}

Release FileLock::make_release() {
  // A weak pointer: the Release does not keep the object alive, and does nothing once the object
  // is gone, whose destructor closed the descriptor.
  std::weak_ptr<FileLock> self = weak_from_this();
  return [self] {
    if (auto lock = self.lock()) lock->release();
  };
}

// Under mu_: nests when held, else asks the system once.
Result<Release> FileLock::acquire_first(bool* held_elsewhere) {
  *held_elsewhere = false;
  // The depth belongs to the object, not to a thread: a second thread sharing it also gets in at
  // once.
  if (depth_ > 0) {
    ++depth_;
    return make_release();
  }
  if (auto r = lock_file(fd_); !r) {
    if (is(r.error(), errLockHeld)) {
      *held_elsewhere = true;
      return fail(r.error());
    }
    return fail(wrapf(r.error(), "persist: lock {}", path_));
  }
  depth_ = 1;
  stamp_holder();
  return make_release();
}

Result<Release> FileLock::Lock(const Context& ctx) {
  while (true) {
    {
      std::lock_guard lock(mu_);
      bool held = false;
      auto r = acquire_first(&held);
      // Success and real failures return; only a busy lock goes round again. The block ends before
      // the sleep, so mu_ is free meanwhile.
      if (r || !held) return r;
    }
    if (!ctx.sleep(std::chrono::milliseconds(200))) {
      return fail(wrapf(ctx.err().value_or(ErrCanceled), "{} is locked by another tessarune process ({})",
                        path_, holder_hint()));
    }
  }
}

Result<Release> FileLock::Try() {
  std::lock_guard lock(mu_);
  bool held = false;
  auto r = acquire_first(&held);
  if (r || !held) return r;
  return fail(
      wrapf(ErrLocked, "persist: {} is held by another tessarune process ({})", path_, holder_hint()));
}

void FileLock::stamp_holder() {
  if (fd_ < 0) return;
  const std::string stamp = std::to_string(::getpid()) + "\n";
  // The pid goes in from offset 1, where holder_hint reads it. Cutting to one byte first keeps a
  // shorter pid, say 123 over 45678, from leaving old digits behind.
  if (::ftruncate(fd_, 1) != 0) return;
  (void)::pwrite(fd_, stamp.data(), stamp.size(), 1);
}

std::string FileLock::holder_hint() const {
  // Uses only path_, which does not change, so Lock may call it without mu_. Closing this
  // descriptor leaves a held flock alone, since that belongs to the other open of the file.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "holder unknown";
  char buf[64];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 1);
  ::close(fd);
  if (n < 0) return "holder unknown";
  const std::string_view holder = text::trim_space(std::string_view(buf, static_cast<size_t>(n)));
  if (holder.empty()) return "holder unknown";
  return "pid " + std::string(holder);
}

void FileLock::release() {
  std::lock_guard lock(mu_);
  // Nested holders only count down: from depth 2 the first release keeps the lock and the second
  // frees it.
  if (--depth_ > 0) return;
  if (fd_ < 0) return;
  (void)::ftruncate(fd_, 0);
  // Unlocked last: clearing the file afterwards could erase the pid the next holder has just
  // written.
  unlock_file(fd_);
}

Result<Release> Lock(const std::shared_ptr<FileLock>& lock, const Context& ctx) {
  if (!lock) return Release([] {});
  return lock->Lock(ctx);
}

Result<Release> Try(const std::shared_ptr<FileLock>& lock) {
  if (!lock) return Release([] {});
  return lock->Try();
}

Result<void> Close(const std::shared_ptr<FileLock>& lock) {
  if (!lock) return ok();
  return lock->Close();
}

std::string Path(const std::shared_ptr<FileLock>& lock) {
  return lock ? lock->Path() : std::string();
}

}  // namespace tessarune::persist
