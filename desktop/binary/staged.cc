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

Staged::Staged(Staged&& other) noexcept
    : Path(std::move(other.Path)),
      Tag(std::move(other.Tag)),
      target_(std::move(other.target_)),
      dir_(std::exchange(other.dir_, "")) {}

Staged& Staged::operator=(Staged&& other) noexcept {
  if (this != &other) {
    Discard();
    Path = std::move(other.Path);
    Tag = std::move(other.Tag);
    target_ = std::move(other.target_);
    dir_ = std::exchange(other.dir_, "");
  }
  return *this;
}

Result<void> Staged::Commit() const {
  if (Path.empty()) return failf("binary: there is nothing staged");
  const int src = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) return fail(wrapf(fs::sys_error("open", Path, errno), "binary: open {}", Path));
  const FdCloser closer{src};
  const std::string copy = target_ + ".new";
  // Flushed before the rename, so a crash can never leave a target that names a half-written file.
  auto written = writeFile(copy, 0700, fdSource(src, Path), /*sync=*/true);
  if (!written) return fail(wrapf(written.error().cause, "binary: write {}", copy));
  if (::chmod(copy.c_str(), 0755) != 0) {
    const Error cause = fs::sys_error("chmod", copy, errno);
    ::unlink(copy.c_str());
    return fail(wrap("binary: make the new binary runnable", cause));
  }
  if (::rename(copy.c_str(), target_.c_str()) != 0) {
    const Error cause = fs::sys_error("rename", copy, errno);
    ::unlink(copy.c_str());
    return fail(wrap("binary: put the new binary in place", cause));
  }
  persist::SyncDir(path::dir(target_));
  return ok();
}

void Staged::Discard() {
  if (dir_.empty()) return;
  (void)fs::remove_all(dir_);
  dir_.clear();
}

}  // namespace tessarune::desktop::binary
