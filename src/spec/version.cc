// The configuration version: one SHA-256 over the listing and content of the hot directories.
// Every entry gives a line "<path> <size> <mtime ns> <content digest>", depth first in byte order.
#include <sys/stat.h>

#include "base/fs.h"
#include "base/ids.h"
#include "base/path.h"
#include "base/text.h"
#include "spec/files.h"
#include "spec/service.h"

namespace tessarune::spec {
namespace {

// The digest field of an entry: what a link names counts, a special file is recorded by its type
// and never opened, and anything unreadable (a directory) gives an empty field.
std::string contentHash(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  if (std::string kind = specialKind(st.st_mode); !kind.empty()) return kind;
  if (!S_ISREG(st.st_mode)) return {};
  auto content = readRegular(path);
  return content ? sha256_hex(*content) : std::string();
}

void walk(const std::string& dir, const std::string& prefix, std::string& out) {
  auto names = fs::list_dir(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    const std::string full = dir + "/" + name;
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) continue;
    const bool is_dir = S_ISDIR(st.st_mode);
    out +=
        fmt::format("{} {} {} {}\n", rel, st.st_size, fs::mtime_nanos(st), is_dir ? "" : contentHash(full));
    if (is_dir) walk(full, rel, out);
  }
}

// The header line and entry lines of one hot directory; a directory that is a link is not walked.
std::string dirLines(const std::string& dir) {
  std::string out = dir + "\n";
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) walk(dir, "", out);
  return out;
}

}  // namespace

std::string Service::Fingerprint() const {
  if (root_.empty()) return {};
  Sha256 digest;
  for (const std::string& d : HotDirs()) digest.update(dirLines(path::join(root_, d)));
  return digest.hex_digest();
}

std::map<std::string, std::string> Service::HotDirFingerprints() const {
  std::map<std::string, std::string> out;
  if (root_.empty()) return out;
  for (const std::string& d : HotDirs()) out[d] = sha256_hex(dirLines(path::join(root_, d)));
  return out;
}

std::string Service::DescribeHotDirs() const {
  std::vector<std::string> dirs;
  for (const std::string& d : HotDirs()) dirs.push_back(path::join(root_, d));
  return text::join(dirs, ", ");
}

}  // namespace tessarune::spec
