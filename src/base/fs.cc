/*
 * Wraps POSIX file calls so that failures come back as error values that still carry the errno.
 * sys_error adds the operation and path to the text, while write_all and working_dir return the
 * bare system error. Because the code stays in the chain, is_not_exist works on an error that
 * callers have wrapped further. Descriptors and directory streams opened here are closed before
 * the function returns; those passed in remain the caller's.
 */
#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <mutex>

#include "base/path.h"

namespace tessarune::fs {
int64_t mtime_nanos(const struct stat& st) {
  // The cast comes before the multiplication so that it is done in 64 bits: 1 s and 500 ns give
  // 1,000,000,500.
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

Error sys_error(std::string_view op, std::string_view path, int code) {
  return wrapf(Error::from_errno(code), "{} {}", op, path);
}

Result<std::string> read_file(std::string_view path) {
  const std::string p(path);
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sys_error("open", path, errno));
  // The result is held, not returned at once, so that fd is closed after a failed read too.
  auto out = read_all(fd, path);
  ::close(fd);
  return out;
}

Result<std::string> read_all(int fd, std::string_view path) {
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that arrives before any data is read is no failure; the read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sys_error("read", path, errno));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<void> make_dirs(std::string_view dir, mode_t mode) {
  // Cleaning first gives path::dir a normalized path to cut, so each recursion moves to a real
  // parent.
  const std::string d = path::clean(dir);
  struct stat st {};
  if (::stat(d.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return fail(sys_error("mkdir", d, ENOTDIR));
  }
  const std::string parent = path::dir(d);
  // For "a/b/c" this first makes "a/b", which in turn makes "a". The recursion stops at "." or
  // "/", or where a path is its own parent.
  if (parent != d && parent != "." && parent != "/") TRY(make_dirs(parent, mode));
  // Another process may create the directory between the stat and this call, so EEXIST counts as
  // success.
  if (::mkdir(d.c_str(), mode) != 0 && errno != EEXIST) return fail(sys_error("mkdir", d, errno));
  return ok();
}

bool exists(std::string_view path) {
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0;
}

bool is_dir(std::string_view path) {
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular(std::string_view path) {
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::vector<std::string>> list_dir(std::string_view dir) {
  DIR* d = ::opendir(std::string(dir).c_str());
  if (d == nullptr) return fail(sys_error("open", dir, errno));
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

DirEntry::Kind kind_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return DirEntry::Kind::dir;
  if (S_ISREG(mode)) return DirEntry::Kind::regular;
  if (S_ISLNK(mode)) return DirEntry::Kind::symlink;
  return DirEntry::Kind::other;
}

DirEntry::Kind kind_of(DIR* d, const struct dirent& e) {
  switch (e.d_type) {
    case DT_DIR:
      return DirEntry::Kind::dir;
    case DT_REG:
      return DirEntry::Kind::regular;
    case DT_LNK:
      return DirEntry::Kind::symlink;
    // Some file systems do not report a type in the entry, so it is looked up relative to the open
    // directory, without following a link. If that fails too, the kind is other.
    case DT_UNKNOWN: {
      struct stat st {};
      if (::fstatat(::dirfd(d), e.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) return kind_of_mode(st.st_mode);
      return DirEntry::Kind::other;
    }
    default:
      return DirEntry::Kind::other;
  }
}

}  // namespace

Result<std::vector<DirEntry>> read_dir(std::string_view dir) {
  const std::string path(dir);
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(sys_error("open", dir, errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // Saved first because close may overwrite errno. fdopendir takes over fd only when it
    // succeeds, so here it must still be closed by hand.
    const int code = errno;
    ::close(fd);
    return fail(sys_error("open", dir, code));
  }
  std::vector<DirEntry> out;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") out.push_back(DirEntry{std::string(n), kind_of(d, *e)});
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call because the work on an entry, such as fstatat, may have set it.
    errno = 0;
  }
  // Read before closedir, which may change errno. closedir also closes fd.
  const int code = errno;
  ::closedir(d);
  if (code != 0) return fail(sys_error("read", dir, code));
  return out;
}

Result<void> remove(std::string_view path) {
  if (::remove(std::string(path).c_str()) != 0 && errno != ENOENT)
    return fail(sys_error("remove", path, errno));
  return ok();
}

Result<void> remove_all(std::string_view path) {
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(std::string(path)), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(sys_error("remove", path, ec.value()));
  return ok();
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    // If 4 of 10 bytes were taken, the next round writes the remaining 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    // A handler or an ignore setting already in place is left alone; only the default, which kills
    // the process, is replaced.
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  });
}

bool is_not_exist(const Error& err) {
  // An error without an errno gives nullopt, which never equals ENOENT, so the answer is false.
  return errno_of(err) == ENOENT;
}

Result<std::string> working_dir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return fail(Error::from_errno(errno));
  return std::string(buf);
}

Result<std::string> absolute(std::string_view p) {
  if (path::is_abs(p)) return path::clean(p);
  return path::join(TRY(working_dir()), p);
}

}  // namespace tessarune::fs
