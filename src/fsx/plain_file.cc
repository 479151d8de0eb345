/*
 * Opens regular files for reading and replaces the content of files as a whole. PlainFile::open
 * returns an object that owns the descriptor and keeps the stat taken from that same descriptor,
 * so both describe the file really opened, whatever happens to its path. replace_file does its
 * work on a temporary file and touches the target only with the final rename; the error returns
 * after the temporary file's creation unlink it.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/ids.h"
#include "base/path.h"
#include "base/text.h"
#include "fsx/internal.h"

namespace tessarune::fsx {

PlainFile::~PlainFile() {
  // A moved-from object holds -1 and closes nothing.
  if (fd_ >= 0) ::close(fd_);
}

Result<PlainFile> PlainFile::open(const std::string& path, Fault* fault) {
  *fault = Fault::none;
  // O_NONBLOCK keeps a FIFO without a writer from hanging the open; it is cleared for reading.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *fault = errno == ENOENT ? Fault::not_found : Fault::open;
    return fail(fs::sys_error("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved before close, which may overwrite errno.
    const int e = errno;
    ::close(fd);
    *fault = Fault::stat;
    return fail(fs::sys_error("stat", path, e));
  }
  // From here on the object owns fd, so the error return below closes it through the destructor.
  PlainFile file(fd, st);
  if (!S_ISREG(st.st_mode)) {
    *fault = Fault::not_regular;
    return fail(wrapf(Error(S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file"), "open {}", path));
  }
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return file;
}

Result<std::string> PlainFile::read(size_t max) {
  // The full max bytes are allocated up front. One successful read ends the call, so a result
  // shorter than max does not prove the end of the file; for max above 0, an empty one does.
  std::string buf(max, '\0');
  while (true) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::from_errno(errno));
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
}

Result<void> replace_file(const std::string& target, std::string_view content) {
  struct stat old {};
  const bool exists = ::stat(target.c_str(), &old) == 0;
  if (exists && !S_ISREG(old.st_mode)) {
    // Renaming over a directory, a device or a FIFO would replace the node itself.
    const Error why(S_ISDIR(old.st_mode) ? "is a directory" : "not a regular file");
    return fail(wrap("failed to open file for writing", wrapf(why, "open {}", target)));
  }
  // Beside the target, so the rename stays on one file system; the name is cut to stay a legal name.
  const std::string tmp =
      path::join(path::dir(target), "." + std::string(text::cut_utf8(path::base(target), 200)) + "." +
                                        hex(random_bytes(6)) + ".tmp");
  // O_EXCL turns a clash of names into an error instead of writing into somebody else's file.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail(wrap("failed to open file for writing", fs::sys_error("open", target, errno)));
  // The error code comes in as an argument, read before close and unlink can change errno.
  auto failed = [&](std::string_view op, int code) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(wrap("failed to write to file", fs::sys_error(op, target, code)));
  };
  // The umask narrows the mode given to open but not that of fchmod, so an old mode such as 0664
  // is restored exactly.
  if (exists && ::fchmod(fd, old.st_mode & 07777) != 0) return failed("chmod", errno);
  if (auto w = fs::write_all(fd, content); !w) return failed("write", errno_of(w.error()).value_or(EIO));
  // The content has to reach the disk before the rename, or a crash could leave the target's name
  // on incomplete data.
  if (::fsync(fd) != 0) return failed("sync", errno);
  // Does not go through failed, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return fail(wrap("failed to write to file", fs::sys_error("close", target, e)));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return fail(wrap("failed to write to file", fs::sys_error("rename", target, e)));
  }
  return ok();
}

}  // namespace tessarune::fsx
