/*
 * Lets one instance at a time hold a lock file, through an exclusive flock on a file that also
 * carries a JSON record of its holder. Acquire opens, locks, checks that the path still names the
 * locked file, writes the record and hands the descriptor to a Lock, whose Release undoes this.
 * The flock is the guard, not the file's existence: a file left by a crash is simply locked again
 * and overwritten. Read, Write and Remove take no lock.
 */
#include "desktop/lock/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/fs.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/path.h"

namespace tessarune::desktop::lock {

const Error ErrHeld("lock: another instance already holds it");

namespace {

constexpr mode_t kFileMode = 0600;

std::string encode(const Info& info) {
  json::Ordered o = json::Ordered::object();
  o["pid"] = info.PID;
  o["port"] = info.Port;
  json::put_time(o, "started_at", info.StartedAt);
  return json::encode(o);
}

// Replaces the whole content of the open file with the record.
Result<void> put_record(int fd, const std::string& path, const Info& info) {
  const std::string data = encode(info);
  // Emptied first, so that a shorter record leaves no tail of a longer one. Truncating does not
  // move the file offset, hence the seek.
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
    return fail(wrapf(fs::sys_error("truncate", path, errno), "lock: write {}", path));
  }
  if (auto r = fs::write_all(fd, data); !r) return fail(wrapf(r.error(), "lock: write {}", path));
  return ok();
}

// True while path names the very file that fd has open.
bool names(const std::string& path, int fd) {
  struct stat held {
  }, named{};
  // Device and inode together identify a file, so a new file at the same path compares unequal
  // while fd keeps the old one open.
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

void unlock_and_close(int fd) {
  (void)::flock(fd, LOCK_UN);
  ::close(fd);
}

}  // namespace

Lock::~Lock() {
  (void)Release();
}

// The source is left with -1, so its destructor does not release the lock that has moved.
Lock::Lock(Lock&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    (void)Release();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// The file is removed while the lock is still held: after the unlock another instance could own
// the path, and the unlink would take its file away.
Result<void> Lock::Release() {
  if (fd_ < 0) return ok();
  // Cleared before anything can fail, so a second call or the destructor returns at once and
  // cannot close a descriptor number already used for something else.
  const int fd = std::exchange(fd_, -1);
  // Another Remove may have taken the file away and a new holder made a fresh one: that one stays.
  if (names(path_, fd)) (void)::unlink(path_.c_str());
  (void)::flock(fd, LOCK_UN);
  if (::close(fd) != 0) return fail(fs::sys_error("close", path_, errno));
  return ok();
}

Result<Lock> Acquire(const std::string& path, const Info& info) {
  while (true) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
    if (fd < 0) return fail(wrapf(fs::sys_error("open", path, errno), "lock: open {}", path));
    // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK instead of waiting for its
    // holder.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      ::close(fd);
      if (e == EWOULDBLOCK) return fail(ErrHeld);
      return fail(wrapf(Error::from_errno(e), "lock: flock {}", path));
    }
    // A holder that released between our open and our flock removed the file we locked: the lock
    // on it guards nothing, and the next instance would lock the new file at path. Start over.
    if (!names(path, fd)) {
      unlock_and_close(fd);
      continue;
    }
    if (auto r = put_record(fd, path, info); !r) {
      unlock_and_close(fd);
      return fail(r.error());
    }
    return Lock(path, fd);
  }
}

Result<Info> Read(const std::string& path) {
  auto content = fs::read_file(path);
  if (!content) return fail(wrapf(content.error(), "lock: read {}", path));
  // TRY returns from the lambda, not from Read, so syntax and field errors both get the path added
  // below.
  auto parse = [&]() -> Result<Info> {
    const json::Json v = TRY(json::parse(*content));
    Info info;
    TRY(json::read_fields(v, "lock record", [&](json::FieldReader& r) {
      r.get("pid", info.PID);
      r.get("port", info.Port);
      r.get("started_at", info.StartedAt);
    }));
    return info;
  };
  auto info = parse();
  if (!info) return fail(wrapf(info.error(), "lock: parse {}", path));
  return info;
}

Result<void> Write(const std::string& path, const Info& info) {
  const std::string dir = path::dir(path);
  if (auto r = fs::make_dirs(dir, 0700); !r) return fail(wrapf(r.error(), "lock: create {}", dir));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) return fail(wrapf(fs::sys_error("open", path, errno), "lock: write {}", path));
  auto r = put_record(fd, path, info);
  // A failed close is reported only when the write went well; otherwise the write's own error is
  // returned.
  if (::close(fd) != 0 && r) return fail(wrapf(fs::sys_error("close", path, errno), "lock: write {}", path));
  return r;
}

Result<void> Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail(wrapf(fs::sys_error("remove", path, errno), "lock: remove {}", path));
  }
  return ok();
}

}  // namespace tessarune::desktop::lock
