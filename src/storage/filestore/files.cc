/*
 * Implements the disk steps the store builds on, the line reader and the two ways of writing:
 * appending one line and replacing a whole file. The step wrappers first ask an optional
 * process-wide hook whether to fail, then make the system call. append_line and replace_file are
 * composed from these wrappers and clean up after a failed write or sync, the first by truncating,
 * the second by unlinking its temporary file. LineReader works apart from the hook, with next()
 * scanning a buffer that fill() compacts, grows and refills.
 */
#include "storage/filestore/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/fs.h"
#include "persist/persist.h"

namespace tessarune::filestore {
namespace {

// installed lets the usual case, no hook, skip the mutex; mu guards hook itself.
struct Seam {
  std::atomic<bool> installed{false};
  std::mutex mu;
  std::shared_ptr<const FaultHook> hook;
};

Seam& seam() {
  static Seam s;
  return s;
}

Fault ask(Step step, const std::string& path, size_t bytes = 0) {
  Seam& s = seam();
  if (!s.installed.load(std::memory_order_acquire)) return {};
  // The shared pointer is copied under the lock and called outside it, so a hook replaced
  // meanwhile stays alive until its call returns, and a hook may itself call set_fault_hook.
  std::shared_ptr<const FaultHook> hook;
  {
    std::lock_guard lock(s.mu);
    hook = s.hook;
  }
  return hook ? (*hook)(step, path, bytes) : Fault{};
}

// Whether a file of size bytes ends without a line feed.
bool ends_unfinished(int fd, off_t size) {
  // Covers an empty file and the -1 that append_line passes when fstat failed. A failed pread also
  // answers false, so no line feed is added on a guess.
  if (size <= 0) return false;
  char last = '\n';
  return ::pread(fd, &last, 1, size - 1) == 1 && last != '\n';
}

}  // namespace

void set_fault_hook(FaultHook hook) {
  Seam& s = seam();
  std::lock_guard lock(s.mu);
  s.hook = hook ? std::make_shared<const FaultHook>(std::move(hook)) : nullptr;
  // Stored last, with release order to pair with the acquire load in ask().
  s.installed.store(s.hook != nullptr, std::memory_order_release);
}

Result<int> open_for_write(const std::string& path, int flags) {
  if (const Fault f = ask(Step::open, path); f.err != 0) return fail(fs::sys_error("open", path, f.err));
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) return fail(fs::sys_error("open", path, errno));
  return fd;
}

Result<void> write_fd(int fd, std::string_view data, const std::string& path) {
  // The written count is capped at the data's size, so a hook may ask for more than there is.
  if (const Fault f = ask(Step::write, path, data.size()); f.err != 0) {
    (void)fs::write_all(fd, data.substr(0, std::min(f.written, data.size())));
    return fail(Error::from_errno(f.err));
  }
  return fs::write_all(fd, data);
}

Result<void> sync_fd(int fd, const std::string& path) {
  int err = ask(Step::sync, path).err;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (err != 0) return fail(fs::sys_error("sync", path, err));
  return ok();
}

Result<void> make_dir(const std::string& path) {
  int err = ask(Step::mkdir, path).err;
  if (err == 0 && ::mkdir(path.c_str(), 0755) != 0) err = errno;
  if (err != 0) return fail(fs::sys_error("mkdir", path, err));
  return ok();
}

Result<void> rename_path(const std::string& from, const std::string& to) {
  // The hook is given the source path, which for replace_file is the temporary file's name.
  int err = ask(Step::rename, from).err;
  if (err == 0 && ::rename(from.c_str(), to.c_str()) != 0) err = errno;
  if (err != 0) return fail(wrapf(Error::from_errno(err), "rename {} {}", from, to));
  return ok();
}

Result<void> remove_tree(const std::string& path) {
  if (const Fault f = ask(Step::remove, path); f.err != 0) return fail(fs::sys_error("remove", path, f.err));
  return fs::remove_all(path);
}

void sync_dir(const std::string& dir) {
  if (ask(Step::sync, dir).err == 0) persist::SyncDir(dir);
}

// Makes room and reads what is there; the caller made sure the unread bytes are at most max_.
bool LineReader::fill() {
  // Moving the unread bytes to the front invalidates the view that next() returned before.
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // A line may use up to max_ bytes plus its line feed, and the buffer never holds more.
  if (buf_.empty()) buf_.resize(std::min(kLineBufferStart, max_ + 1));
  // Doubles up to the cap: with the 8 MiB default, 64 KiB grows to 8 MiB and then to 8 MiB + 1. As
  // at most max_ bytes are unread, there is always room for one more; a zero-length read would
  // return 0 and pass for the end of the file.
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

// Looks for a line feed in the buffered bytes, then checks the length limit, then the end of the
// file, and only then reads more. With max_ 4 and skipping on, "abcdef\nxy\n" first fills the
// buffer with "abcde", which is dropped as too long; the next read brings "f\nxy\n", the "f" ends
// the skipped line, and "xy" is returned.
std::optional<std::string_view> LineReader::next() {
  size_t scanned = start_;
  while (!err_) {
    const void* nl = std::memchr(buf_.data() + scanned, '\n', end_ - scanned);
    if (nl != nullptr) {
      const size_t at = static_cast<const char*>(nl) - buf_.data();
      std::string_view line(buf_.data() + start_, at - start_);
      start_ = scanned = at + 1;
      if (!discarding_) return line;
      // This line feed ends the overlong line, so its tail is dropped and the line is counted
      // once, however many refills it took.
      discarding_ = false;
      ++skipped_;
      continue;
    }
    // No line feed was found, so more than max_ unread bytes prove the line too long. This check
    // must precede fill(), which relies on the limit.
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
      // Nothing after the last line feed means the end, not one more empty line.
      if (line.empty()) return std::nullopt;
      return line;
    }
    // Bytes already searched are not searched again after the refill.
    scanned = end_ - start_;  // fill() moves the unread bytes to the front
    if (!fill()) return std::nullopt;
  }
  return std::nullopt;
}

Result<void> append_line(const std::string& path, std::string_view line, AppendOptions opts) {
  if (opts.flush_soon) {
    // Checked before the file is opened, so an earlier failed flush is reported without adding a
    // line.
    if (std::optional<Error> failed = take_flush_failure(path)) return fail(std::move(*failed));
  }
  // Read access is needed as well, because ends_unfinished reads the last byte through this
  // descriptor.
  const int fd = TRY(open_for_write(path, O_RDWR | O_APPEND | (opts.create ? O_CREAT : 0)));
  struct stat st {};
  // This length is what undo cuts back to, so appends to one file must not overlap. If fstat fails
  // it is -1, and both the truncation and the line-end repair are skipped.
  const off_t before = ::fstat(fd, &st) == 0 ? st.st_size : -1;
  // Nothing of a failed append stays: the next one starts on a clean line.
  const auto undo = [&](Error err) {
    if (before >= 0) (void)::ftruncate(fd, before);
    ::close(fd);
    return fail(std::move(err));
  };
  std::string data;
  data.reserve(line.size() + 2);
  // After a leftover "abc", appending "def" writes "\ndef\n", which leaves two separate lines.
  if (ends_unfinished(fd, before)) data += '\n';
  data.append(line);
  data += '\n';
  if (auto w = write_fd(fd, data, path); !w) return undo(wrapf(w.error(), "append to {}", path));
  if (opts.sync) {
    if (auto synced = sync_fd(fd, path); !synced) return undo(synced.error());
  }
  if (opts.flush_soon) flush_soon(path);
  // The line is already written by now, so a reported close failure does not take it back.
  if (::close(fd) != 0 && opts.check_close) return fail(fs::sys_error("close", path, errno));
  return ok();
}

Result<void> make_dir_in_session(const std::string& path) {
  auto made = make_dir(path);
  // Other errors are passed on, among them ENOENT for a missing parent.
  if (made || errno_of(made.error()) == EEXIST) return ok();
  return made;
}

// The old content stays at path until the rename, and the sync comes before it so that the new
// name never refers to data not yet flushed. The temporary name is fixed per path, so two
// replacements of one path must not run at once.
Result<void> replace_file(const std::string& path, std::string_view data, ReplaceStep* failed) {
  const std::string tmp = path + ".tmp";
  auto failure = [&](ReplaceStep step, Error err) {
    if (failed != nullptr) *failed = step;
    return fail(std::move(err));
  };
  auto opened = open_for_write(tmp, O_WRONLY | O_CREAT | O_TRUNC);
  if (!opened) return failure(ReplaceStep::open, opened.error());
  const int fd = *opened;
  if (auto w = write_fd(fd, data, tmp); !w) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return failure(ReplaceStep::write, wrapf(w.error(), "write {}", tmp));
  }
  if (auto synced = sync_fd(fd, tmp); !synced) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return failure(ReplaceStep::sync, synced.error());
  }
  if (::close(fd) != 0) {
    // Saved first because unlink may overwrite errno.
    const int e = errno;
    ::unlink(tmp.c_str());
    return failure(ReplaceStep::close, fs::sys_error("close", tmp, e));
  }
  if (auto moved = rename_path(tmp, path); !moved) {
    ::unlink(tmp.c_str());
    return failure(ReplaceStep::rename, moved.error());
  }
  return ok();
}

}  // namespace tessarune::filestore
