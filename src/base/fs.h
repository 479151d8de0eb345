// Small file-system helpers that return errors as values.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tessarune::fs {

// The whole content of a regular file. The error wraps the system error ("open x: ...").
Result<std::string> read_file(std::string_view path);
// The rest of the content of an open file; fd stays open. Errors read "read <path>: ...".
Result<std::string> read_all(int fd, std::string_view path);
// Creates dir and its missing ancestors with mode.
Result<void> make_dirs(std::string_view dir, mode_t mode = 0755);
bool exists(std::string_view path);
bool is_dir(std::string_view path);
bool is_regular(std::string_view path);
// Names in dir (no "." or ".."), sorted.
Result<std::vector<std::string>> list_dir(std::string_view dir);

// One entry of a directory, of the kind the entry itself is: a symbolic link is a link, never
// what it points at.
struct DirEntry {
  enum class Kind { dir, regular, symlink, other };
  std::string name;
  Kind kind = Kind::other;
};
// The entries of dir (no "." or ".."), in the order the system gives them. A dir that is itself a
// symbolic link is refused (ENOTDIR), so a walk built on it never leaves through a link.
Result<std::vector<DirEntry>> read_dir(std::string_view dir);
// Removes a file or an empty directory; a missing one is no error.
Result<void> remove(std::string_view path);
// Removes a tree; a missing one is no error.
Result<void> remove_all(std::string_view path);
// The modification time of st in nanoseconds since the epoch.
int64_t mtime_nanos(const struct stat& st);
// The system error of code, wrapped as "<op> <path>: <text>" ("open x: no such file or directory").
Error sys_error(std::string_view op, std::string_view path, int code);
// Writes all of data to fd, retrying short writes and EINTR; the error carries the errno.
Result<void> write_all(int fd, std::string_view data);
// Makes a write to a pipe or socket whose reader left fail with EPIPE instead of killing the
// process with SIGPIPE; once per process, and only while SIGPIPE has its default disposition.
// Children started through process get the default disposition back.
void ignore_sigpipe();
// True when the error is "no such file or directory".
bool is_not_exist(const Error& err);
// The working directory; the error is the system's.
Result<std::string> working_dir();
// p made absolute against the working directory, and cleaned.
Result<std::string> absolute(std::string_view p);

}  // namespace tessarune::fs
