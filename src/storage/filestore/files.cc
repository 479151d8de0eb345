#include "storage/filestore/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/fs.h"

namespace tessarune::filestore {
namespace {

// Whether a non-empty file ends without a line feed.
bool ends_unfinished(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return false;
  char last = '\n';
  return ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
}

}  // namespace

// Makes room and reads what is there; the caller made sure the unread bytes are at most max_.
bool LineReader::fill() {
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // A line may use up to max_ bytes plus its line feed, and the buffer never holds more.
  if (buf_.empty()) buf_.resize(std::min(kLineBufferStart, max_ + 1));
  if (end_ == buf_.size()) buf_.resize(std::min(buf_.size() * 2, max_ + 1));
  while (true) {
    const ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      err_ = Error::from_errno(errno);
      return false;
    }
    if (n == 0) eof_ = true;
    end_ += static_cast<size_t>(n);
    return true;
  }
}

std::optional<std::string_view> LineReader::next() {
  size_t scanned = start_;
  while (!err_) {
    const void* nl = std::memchr(buf_.data() + scanned, '\n', end_ - scanned);
    if (nl != nullptr) {
      const size_t at = static_cast<const char*>(nl) - buf_.data();
      std::string_view line(buf_.data() + start_, at - start_);
      start_ = scanned = at + 1;
      if (!discarding_) return line;
      discarding_ = false;
      ++skipped_;
      continue;
    }
    if (end_ - start_ > max_) {
      if (!skip_longer_) {
        err_ = Error(fmt::format("line longer than {} bytes", max_));
        return std::nullopt;
      }
      discarding_ = true;
      start_ = end_;  // what was read of it goes
    }
    if (eof_) {
      std::string_view line(buf_.data() + start_, end_ - start_);
      start_ = end_;
      if (discarding_) {
        discarding_ = false;
        ++skipped_;
        return std::nullopt;
      }
      if (line.empty()) return std::nullopt;
      return line;
    }
    scanned = end_ - start_;  // fill() moves the unread bytes to the front
    if (!fill()) return std::nullopt;
  }
  return std::nullopt;
}

Result<void> append_line(const std::string& path, std::string_view line, AppendOptions opts) {
  const int flags = O_RDWR | O_APPEND | O_CLOEXEC | (opts.create ? O_CREAT : 0);
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return fail(fs::sys_error("open", path, errno));
  std::string data;
  data.reserve(line.size() + 2);
  if (ends_unfinished(fd)) data += '\n';
  data.append(line);
  data += '\n';
  if (auto w = fs::write_all(fd, data); !w) {
    ::close(fd);
    return fail(wrapf(w.error(), "append to {}", path));
  }
  if (opts.sync && ::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(fs::sys_error("sync", path, e));
  }
  if (::close(fd) != 0 && opts.check_close) return fail(fs::sys_error("close", path, errno));
  return ok();
}

Result<void> make_dir_in_session(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return ok();
  return fail(fs::sys_error("mkdir", path, errno));
}

Result<void> replace_file(const std::string& path, std::string_view data, ReplaceStep* failed) {
  const std::string tmp = path + ".tmp";
  auto failure = [&](ReplaceStep step, Error err) {
    if (failed != nullptr) *failed = step;
    return fail(std::move(err));
  };
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failure(ReplaceStep::open, fs::sys_error("open", tmp, errno));
  if (auto w = fs::write_all(fd, data); !w) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return failure(ReplaceStep::write, wrapf(w.error(), "write {}", tmp));
  }
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return failure(ReplaceStep::sync, fs::sys_error("sync", tmp, e));
  }
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return failure(ReplaceStep::close, fs::sys_error("close", tmp, e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return failure(ReplaceStep::rename, wrapf(Error::from_errno(e), "rename {} {}", tmp, path));
  }
  return ok();
}

}  // namespace tessarune::filestore
