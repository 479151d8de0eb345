/*
 * Turns the path of a log into the names of its time-stamped backups, reads such names back, and
 * compresses a backup. split_log_name gives the parts that backup_path puts around the stamp and
 * that parse_backup strips off, so both sides must keep one name format. gzip_file works on paths
 * alone: it fills a temporary file through deflate_into and gives it its final name only once the
 * data is synced.
 */
#include "obs/backups.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cerrno>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/path.h"

namespace tessarune::obs::detail {
namespace {

// A '0' stands for a digit and every other character for itself; the length, 23, is also where
// parse_backup splits the stamp from the sequence number.
constexpr std::string_view kStampShape = "0000-00-00T00-00-00.000";
constexpr std::string_view kGz = ".gz";

bool stamp_shaped(std::string_view s) {
  if (s.size() != kStampShape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(s[i])) != 0;
    if (kStampShape[i] == '0' ? !digit : s[i] != kStampShape[i]) return false;
  }
  return true;
}

// "-<n>" with n above 0 written without leading zeros; "" is 0.
std::optional<int> parse_seq(std::string_view s) {
  if (s.empty()) return 0;
  // At most six digits pass, so n cannot overflow an int. Refusing a leading zero gives each
  // number one spelling: "-12" builds 1, then 12, while "-0" and "-012" are no backups.
  if (s.size() < 2 || s.size() > 7 || s[0] != '-' || s[1] == '0') return std::nullopt;
  int n = 0;
  for (char c : s.substr(1)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Closes the descriptors it holds and removes the temporary file unless released.
struct GzipFiles {
  int in = -1;
  int out = -1;
  std::string tmp;
  ~GzipFiles() {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    if (!tmp.empty()) ::unlink(tmp.c_str());
  }
};

Result<void> deflate_into(int in, int out, const std::string& src, const std::string& tmp) {
  // gzclose closes the descriptor it was given, and gzip_file still needs out for its fsync, so
  // zlib gets a duplicate.
  const int gz_fd = ::dup(out);
  if (gz_fd < 0) return fail(fs::sys_error("dup", tmp, errno));
  gzFile gz = ::gzdopen(gz_fd, "wb");
  if (gz == nullptr) {
    ::close(gz_fd);
    return failf("gzip {}: cannot start the stream", tmp);
  }
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because gzclose may overwrite errno.
      const int code = errno;
      ::gzclose(gz);
      return fail(fs::sys_error("read", src, code));
    }
    if (n == 0) break;
    if (::gzwrite(gz, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ::gzclose(gz);
      return failf("gzip {}: write failed", tmp);
    }
  }
  // gzclose writes out what zlib still buffers and the gzip trailer, so a full disk may show up
  // only here.
  if (::gzclose(gz) != Z_OK) return failf("gzip {}: write failed", tmp);
  return ok();
}

}  // namespace

LogName split_log_name(std::string_view p) {
  const std::string file = path::base(p);
  const std::string ext = path::ext(file);
  return {.dir = path::dir(p), .stem = file.substr(0, file.size() - ext.size()), .ext = ext};
}

std::string backup_path(const LogName& name, const CivilTime& at, int seq) {
  std::string file = fmt::format("{}-{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}", name.stem, at.year,
                                 at.month, at.day, at.hour, at.minute, at.second, at.nanosecond / 1'000'000);
  if (seq > 0) file += fmt::format("-{}", seq);
  return path::join(name.dir, file + name.ext);
}

std::optional<Backup> parse_backup(const LogName& name, std::string_view file) {
  Backup b;
  // For a log whose own extension is ".gz" the suffix belongs to the name and does not mark a
  // compressed copy.
  if (file.ends_with(kGz) && !name.ext.ends_with(kGz)) {
    b.gz = true;
    file.remove_suffix(kGz.size());
  }
  const std::string prefix = name.stem + "-";
  if (!file.starts_with(prefix) || !file.ends_with(name.ext)) return std::nullopt;
  // Prefix and extension may overlap: for the log "a.b-.b-" the file "a.b-" matches both "a.b-"
  // and ".b-". Without this check the unsigned length below would wrap around.
  if (file.size() < prefix.size() + name.ext.size()) return std::nullopt;
  std::string_view middle = file.substr(prefix.size(), file.size() - prefix.size() - name.ext.size());
  if (middle.size() < kStampShape.size() || !stamp_shaped(middle.substr(0, kStampShape.size()))) {
    return std::nullopt;
  }
  const std::optional<int> seq = parse_seq(middle.substr(kStampShape.size()));
  if (!seq) return std::nullopt;
  b.stamp = std::string(middle.substr(0, kStampShape.size()));
  b.seq = *seq;
  // The ".gz" is already gone here, so a backup and its gzip copy get the same plain path.
  b.plain = path::join(name.dir, std::string(file));
  return b;
}

Result<void> gzip_file(const std::string& src, const std::string& dst) {
  GzipFiles f;
  f.in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.in < 0) return fail(fs::sys_error("open", src, errno));
  const std::string tmp = dst + ".tmp";
  f.out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (f.out < 0) return fail(fs::sys_error("open", tmp, errno));
  // Set only after the open succeeded, so an earlier failure unlinks nothing.
  f.tmp = tmp;
  // A temporary file left by an earlier attempt keeps its mode through O_TRUNC.
  if (::fchmod(f.out, 0600) != 0) return fail(fs::sys_error("chmod", tmp, errno));
  TRY(deflate_into(f.in, f.out, src, tmp));
  // Synced before the rename, so that a crash does not leave dst naming a file whose data never
  // reached the disk.
  if (::fsync(f.out) != 0) return fail(fs::sys_error("sync", tmp, errno));
  if (::rename(tmp.c_str(), dst.c_str()) != 0) return fail(fs::sys_error("rename", tmp, errno));
  f.tmp.clear();
  return ok();
}

}  // namespace tessarune::obs::detail
