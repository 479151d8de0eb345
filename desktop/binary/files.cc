/*
 * Copies bytes to a file by pulling pieces from a source until it gives an empty one. A source can
 * read a descriptor, and another can be wrapped around it to count the bytes against a shared
 * bound; the writer sees both alike and reports which side failed.
 */
#include "desktop/binary/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fs.h"

namespace tessarune::desktop::binary {
namespace {

constexpr size_t kPiece = 64 << 10;

}  // namespace

std::expected<void, CopyFailure> writeFile(const std::string& path, mode_t mode, const Source& source,
                                           bool sync) {
  // O_NOFOLLOW refuses a link as the last part of the path; mode matters just when the file is
  // created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(CopyFailure{.cause = fs::sys_error("open", path, errno)});
  auto failed = [&](CopyFailure f) {
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(std::move(f));
  };
  while (true) {
    auto piece = source();
    if (!piece) return failed({.source = true, .cause = piece.error()});
    if (piece->empty()) break;
    if (auto w = fs::write_all(fd, *piece); !w) return failed({.cause = w.error()});
  }
  if (sync && ::fsync(fd) != 0) return failed({.cause = fs::sys_error("fsync", path, errno)});
  if (::close(fd) != 0) {
    // Saved first, because unlink may change errno.
    const int code = errno;
    ::unlink(path.c_str());
    return std::unexpected(CopyFailure{.cause = fs::sys_error("close", path, code)});
  }
  return {};
}

const Error ErrOverBound("binary: over the bound");

Source bounded(Source source, uint64_t& left) {
  return [source = std::move(source), &left]() -> Result<std::string> {
    std::string piece = TRY(source());
    // With 10 bytes left, a piece of 6 leaves 4 and a following piece of 5 is refused whole. The
    // counter is held by reference, so it must outlive the source.
    if (piece.size() > left) return fail(ErrOverBound);
    left -= piece.size();
    return piece;
  };
}

std::string bound_text(uint64_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

FdCloser::~FdCloser() {
  ::close(fd);
}

Source fdSource(int fd, std::string path) {
  return [fd, path = std::move(path)]() -> Result<std::string> {
    std::string buf(kPiece, '\0');
    while (true) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n >= 0) {
        // At the end of the file n is 0, and the empty text is the end mark.
        buf.resize(static_cast<size_t>(n));
        return buf;
      }
      if (errno != EINTR) return fail(fs::sys_error("read", path, errno));
    }
  };
}

}  // namespace tessarune::desktop::binary
