#include "desktop/logging/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "base/fs.h"
#include "base/path.h"

namespace tessarune::desktop::logging {

struct Logger::State {
  std::mutex mu;
  int file = -1;  // -1 after a failed reopen or after Close
  std::string path;
  int64_t size = 0;
  int64_t max = kMaxBytes;
  int keep = kKeep;
  ~State() {
    if (file >= 0) ::close(file);
  }
};

namespace {

// The file for appending and its current size (0 when it cannot be read).
Result<std::pair<int, int64_t>> open_log(const std::string& path) {
  const std::string dir = path::dir(path);
  if (auto r = fs::make_dirs(dir, 0700); !r) return fail(wrapf(r.error(), "logging: create {}", dir));
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(wrapf(fs::sys_error("open", path, errno), "logging: open {}", path));
  struct stat st {};
  const int64_t size = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  return std::pair{fd, size};
}

std::string numbered(const std::string& path, int i) {
  return path + "." + std::to_string(i);
}

// Under mu. Failures of the removes and renames are ignored; a failed reopen leaves no file.
void rotate(Logger::State& s) {
  if (s.file >= 0) ::close(s.file);
  s.file = -1;
  (void)::unlink(numbered(s.path, s.keep).c_str());
  for (int i = s.keep - 1; i >= 1; --i)
    (void)::rename(numbered(s.path, i).c_str(), numbered(s.path, i + 1).c_str());
  (void)::rename(s.path.c_str(), numbered(s.path, 1).c_str());
  if (auto reopened = open_log(s.path)) s.file = reopened->first;
  s.size = 0;
}

// Under mu: rotates first when n more bytes would pass the limit.
void make_room(Logger::State& s, size_t n) {
  if (s.size + static_cast<int64_t>(n) > s.max) rotate(s);
}

// Under mu, with a file open. On a failed write the size is what the file holds.
Result<size_t> append(Logger::State& s, std::string_view bytes) {
  if (auto r = fs::write_all(s.file, bytes); !r) {
    struct stat st {};
    if (::fstat(s.file, &st) == 0) s.size = static_cast<int64_t>(st.st_size);
    return fail(wrapf(r.error(), "write {}", s.path));
  }
  s.size += static_cast<int64_t>(bytes.size());
  return bytes.size();
}

std::string stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace

Result<Logger> New(const std::string& path) {
  auto [fd, size] = TRY(open_log(path));
  auto state = std::make_shared<Logger::State>();
  state->file = fd;
  state->path = path;
  state->size = size;
  return Logger(std::move(state));
}

void Logger::line(std::string_view message) const {
  std::lock_guard lock(state_->mu);
  // Without a file (closed, or lost in a rotation) lines are dropped; nothing tries to reopen it.
  if (state_->file < 0) return;
  std::string text = stamp();
  text += ' ';
  text += message;
  text += '\n';
  make_room(*state_, text.size());
  if (state_->file >= 0) (void)append(*state_, text);
}

Result<size_t> Logger::Write(std::string_view bytes) const {
  if (!state_) return bytes.size();
  std::lock_guard lock(state_->mu);
  if (state_->file < 0) return bytes.size();
  make_room(*state_, bytes.size());
  if (state_->file < 0) return bytes.size();
  return append(*state_, bytes);
}

Result<void> Logger::Close() const {
  if (!state_) return ok();
  std::lock_guard lock(state_->mu);
  if (state_->file < 0) return ok();
  const int fd = std::exchange(state_->file, -1);
  if (::close(fd) != 0) return fail(fs::sys_error("close", state_->path, errno));
  return ok();
}

}  // namespace tessarune::desktop::logging
