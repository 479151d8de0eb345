/*
 * Appends log lines to one file and moves it aside when it would outgrow its limit, while a second
 * thread prunes and compresses the files moved aside. write opens the file on demand, rotates when
 * needed, and each opening or rotation wakes mill_loop through request_mill to run a pass of mill.
 * mu_ guards the descriptor and size, mill_mu_ the two request flags; the mill thread never takes
 * mu_, so a slow compression does not hold up writers.
 */
#include "obs/rotate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <vector>

#include "base/fs.h"
#include "obs/backups.h"

namespace tessarune::obs {
namespace {

constexpr int kOpenFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;

// One backup as the mill sees it: its uncompressed file, its gzip copy, or both (a compression
// that stopped between its rename and the removal).
struct BackupFiles {
  std::string plain;
  bool has_plain = false;
  bool has_gz = false;
  int64_t mtime = 0;  // the newer of the two
};

// The backups of the log at path, newest first.
std::vector<BackupFiles> list_backups(const detail::LogName& name) {
  // Sorted by stamp, then by the number as an integer, so 10 comes after 9; the backward walk
  // below gives newest first. Both forms of a backup share one entry.
  std::map<std::pair<std::string, int>, BackupFiles> found;
  auto files = fs::list_dir(name.dir);
  if (!files) return {};
  for (const std::string& file : *files) {
    const std::optional<detail::Backup> b = detail::parse_backup(name, file);
    if (!b) continue;
    struct stat st {};
    const std::string full = b->gz ? b->plain + ".gz" : b->plain;
    if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    BackupFiles& f = found[{b->stamp, b->seq}];
    f.plain = b->plain;
    (b->gz ? f.has_gz : f.has_plain) = true;
    f.mtime = std::max(f.mtime, fs::mtime_nanos(st));
  }
  std::vector<BackupFiles> out;
  for (auto it = found.rbegin(); it != found.rend(); ++it) out.push_back(std::move(it->second));
  return out;
}

void remove_backup(const BackupFiles& f) {
  if (f.has_plain) (void)fs::remove(f.plain);
  if (f.has_gz) (void)fs::remove(f.plain + ".gz");
}

}  // namespace

// mill_thread_ is the last member declared, so all that mill_loop uses exists before the thread
// starts.
RotatingFile::RotatingFile(std::string path, RotateOptions opts)
    : path_(std::move(path)), opts_(opts), mill_thread_([this] { mill_loop(); }) {}

RotatingFile::~RotatingFile() {
  (void)Close();
}

Result<size_t> RotatingFile::write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (closed_) return bytes.size();
  const auto len = static_cast<int64_t>(bytes.size());
  if (fd_ < 0) TRY(open_existing());
  // With a limit of 100 and 90 bytes written, a 10-byte line stays and an 11-byte line rotates. An
  // empty file is not rotated, however long the line.
  if (opts_.max_size > 0 && size_ > 0 && size_ + len > opts_.max_size) TRY(rotate());
  TRY(fs::write_all(fd_, bytes));
  size_ += len;
  return bytes.size();
}

Result<void> RotatingFile::open_existing() {
  request_mill();
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return open_new();
    return fail(fs::sys_error("stat", path_, errno));
  }
  fd_ = ::open(path_.c_str(), kOpenFlags, 0600);
  if (fd_ < 0) return fail(fs::sys_error("open", path_, errno));
  size_ = st.st_size;
  return ok();
}

Result<void> RotatingFile::open_new() {
  fd_ = ::open(path_.c_str(), kOpenFlags, 0600);
  if (fd_ < 0) return fail(fs::sys_error("open", path_, errno));
  size_ = 0;
  return ok();
}

Result<void> RotatingFile::rotate() {
  ::close(fd_);
  // A failure below leaves no open file, so the next write goes through open_existing, which reads
  // the size again and lets the rotation be retried.
  fd_ = -1;
  const detail::LogName name = detail::split_log_name(path_);
  const CivilTime now = Time::now().civil();
  std::string backup;
  for (int seq = 0;; ++seq) {
    backup = detail::backup_path(name, now, seq);
    // rename would replace an existing file, and a .gz alone also takes the name, since its plain
    // file is removed after compression.
    if (!fs::exists(backup) && !fs::exists(backup + ".gz")) break;
  }
  if (::rename(path_.c_str(), backup.c_str()) != 0 && errno != ENOENT) {
    return fail(fs::sys_error("rename", path_, errno));
  }
  TRY(open_new());
  request_mill();
  return ok();
}

Result<void> RotatingFile::Close() {
  int fd = -1;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ok();
    closed_ = true;
    std::swap(fd, fd_);
  }
  {
    std::lock_guard lock(mill_mu_);
    mill_stop_ = true;
  }
  mill_cv_.notify_one();
  if (mill_thread_.joinable()) mill_thread_.join();
  if (fd >= 0 && ::close(fd) != 0) return fail(fs::sys_error("close", path_, errno));
  return ok();
}

void RotatingFile::request_mill() {
  {
    std::lock_guard lock(mill_mu_);
    mill_wanted_ = true;
  }
  mill_cv_.notify_one();
}

// Pending work is done before the loop ends, so Close leaves the directory as the limits say.
void RotatingFile::mill_loop() {
  std::unique_lock lock(mill_mu_);
  for (;;) {
    mill_cv_.wait(lock, [this] { return mill_wanted_ || mill_stop_; });
    if (mill_wanted_) {
      // Cleared before the pass, so a request made during it starts another; several such requests
      // share one pass.
      mill_wanted_ = false;
      lock.unlock();
      mill();
      lock.lock();
      continue;
    }
    return;
  }
}

void RotatingFile::mill() {
  const std::vector<BackupFiles> backups = list_backups(detail::split_log_name(path_));
  const int64_t cutoff = Time::now().unix_nanos() - opts_.max_age.count();
  for (size_t i = 0; i < backups.size(); ++i) {
    const BackupFiles& b = backups[i];
    // With max_backups 3, indexes 0 to 2 stay; a plain file and its .gz count as one backup.
    const bool too_many = opts_.max_backups > 0 && static_cast<int64_t>(i) >= opts_.max_backups;
    const bool too_old = opts_.max_age.count() > 0 && b.mtime < cutoff;
    if (too_many || too_old) {
      remove_backup(b);
    } else if (opts_.compress && b.has_plain && detail::gzip_file(b.plain, b.plain + ".gz")) {
      (void)fs::remove(b.plain);
    }
  }
}

}  // namespace tessarune::obs
