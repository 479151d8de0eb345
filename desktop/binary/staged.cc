/*
 * Puts a staged program in place and can undo that. Commit copies it beside the target, gives the
 * old program a second name and renames the copy over the target; the Replaced it returns then
 * takes either Restore or Keep, which settles the matter and empties it. The staging directory
 * belongs to one Staged at a time and goes with it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/fs.h"
#include "base/path.h"
#include "desktop/binary/binary.h"
#include "desktop/binary/files.h"
#include "persist/persist.h"

namespace tessarune::desktop::binary {

// The source's dir_ is emptied, so its destructor does not remove the directory that now belongs
// here.
Staged::Staged(Staged&& other) noexcept
    : Path(std::move(other.Path)),
      Tag(std::move(other.Tag)),
      target_(std::move(other.target_)),
      dir_(std::exchange(other.dir_, "")) {}

Staged& Staged::operator=(Staged&& other) noexcept {
  if (this != &other) {
    // The directory held so far goes first; once dir_ is overwritten, nothing would remove it.
    Discard();
    Path = std::move(other.Path);
    Tag = std::move(other.Tag);
    target_ = std::move(other.target_);
    dir_ = std::exchange(other.dir_, "");
  }
  return *this;
}

namespace {

std::string previous_of(const std::string& target) {
  return target + ".previous";
}

bool is_regular(const std::string& p) {
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link does not count as a regular file.
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Result<void> Replaced::Restore() {
  // Empty when nothing was committed or the matter is already settled. A failed restore keeps
  // target_, so it can be tried again.
  if (target_.empty()) return ok();
  if (had_previous_) {
    if (::rename(previous_of(target_).c_str(), target_.c_str()) != 0) {
      return fail(wrap("binary: put the previous program back", fs::sys_error("rename", target_, errno)));
    }
  } else if (::unlink(target_.c_str()) != 0 && errno != ENOENT) {
    return fail(wrap("binary: remove the new program", fs::sys_error("unlink", target_, errno)));
  }
  persist::SyncDir(path::dir(target_));
  had_previous_ = false;
  target_.clear();
  return ok();
}

void Replaced::Keep() {
  if (had_previous_) ::unlink(previous_of(target_).c_str());
  had_previous_ = false;
  target_.clear();
}

Result<Replaced> Staged::Commit() const {
  if (Path.empty()) return failf("binary: there is nothing staged");
  const int src = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) return fail(wrapf(fs::sys_error("open", Path, errno), "binary: open {}", Path));
  const FdCloser closer{src};
  const std::string copy = target_ + ".new";
  // Flushed before the rename, so a crash can never leave a target that names a half-written file.
  auto written = writeFile(copy, 0700, fdSource(src, Path), /*sync=*/true);
  if (!written) return fail(wrapf(written.error().cause, "binary: write {}", copy));
  // The cause is built from errno before unlink can change it.
  auto give_up = [&](std::string_view what, const char* op, const std::string& p) {
    const Error cause = fs::sys_error(op, p, errno);
    ::unlink(copy.c_str());
    return fail(wrap(what, cause));
  };
  if (::chmod(copy.c_str(), 0755) != 0) return give_up("binary: make the new binary runnable", "chmod", copy);
  Replaced replaced;
  replaced.target_ = target_;
  const std::string previous = previous_of(target_);
  if (is_regular(target_)) {
    ::unlink(previous.c_str());  // left by an update that never ended
    // A hard link keeps the target's own name in place throughout, so a start at this moment still
    // finds the old program.
    if (::link(target_.c_str(), previous.c_str()) != 0) {
      return give_up("binary: keep the previous program", "link", previous);
    }
    replaced.had_previous_ = true;
  }
  if (::rename(copy.c_str(), target_.c_str()) != 0) {
    const Error cause = fs::sys_error("rename", copy, errno);
    ::unlink(copy.c_str());
    // The target still has its first name, so dropping the second loses nothing.
    if (replaced.had_previous_) ::unlink(previous.c_str());
    return fail(wrap("binary: put the new binary in place", cause));
  }
  persist::SyncDir(path::dir(target_));
  return replaced;
}

void Staged::Discard() {
  if (dir_.empty()) return;
  (void)fs::remove_all(dir_);
  dir_.clear();
}

}  // namespace tessarune::desktop::binary
