#include "spec/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/fs.h"

namespace tessarune::spec {
namespace {

Error not_regular(const std::string& path, mode_t mode) {
  return errorf("open {}: not a regular file ({})", path, specialKind(mode));
}

bool special(mode_t mode) {
  return !S_ISREG(mode) && !S_ISDIR(mode);
}

Error too_large(const std::string& path, size_t limit) {
  return errorf("read {}: the file is larger than {} bytes", path, limit);
}

// At most limit bytes of fd; one byte more is the error, so a file growing meanwhile cannot slip
// past the limit.
Result<std::string> read_bounded(int fd, const std::string& path, size_t limit) {
  std::string out;
  char buf[65536];
  while (true) {
    const size_t left = limit - out.size();
    const ssize_t n = ::read(fd, buf, left < sizeof buf ? left + 1 : sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fs::sys_error("read", path, errno));
    if (n == 0) return out;
    if (static_cast<size_t>(n) > left) return fail(too_large(path, limit));
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

std::string specialKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "fifo";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "char-device";
  if (S_ISBLK(mode)) return "block-device";
  return {};
}

Result<std::string> readRegular(const std::string& path, size_t limit) {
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
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return fail(too_large(path, limit));
  }
  auto out = read_bounded(fd, path, limit);
  ::close(fd);
  return out;
}

}  // namespace tessarune::spec
