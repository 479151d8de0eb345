#include "agentkit/spec/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"

namespace tessarune::spec {
namespace {

Error not_regular(const std::string& path, mode_t mode) {
  return errorf("open {}: not a regular file ({})", path, specialKind(mode));
}

bool special(mode_t mode) {
  return !S_ISREG(mode) && !S_ISDIR(mode);
}

}  // namespace

std::string specialKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "fifo";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "char-device";
  if (S_ISBLK(mode)) return "block-device";
  return {};
}

Result<std::string> readRegular(const std::string& path) {
  // Opening a device can act on it, so look before opening; the non-blocking open and the second
  // look cover a file swapped in between.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && special(st.st_mode)) return fail(not_regular(path, st.st_mode));
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(fs::sys_error("open", path, errno));
  if (::fstat(fd, &st) == 0 && special(st.st_mode)) {
    ::close(fd);
    return fail(not_regular(path, st.st_mode));
  }
  auto out = fs::read_all(fd, path);
  ::close(fd);
  return out;
}

}  // namespace tessarune::spec
