// Listing the files of a corpus.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/fs.h"
#include "base/path.h"
#include "kb/indexer.h"

namespace tessarune::kb {
namespace {

// Every ".md" non-directory below dir, hidden directories skipped; symbolic links are not followed.
Result<void> walk(const std::string& dir, std::vector<corpusFile>& out) {
  const std::vector<std::string> names = TRY(fs::list_dir(dir));
  for (const std::string& name : names) {
    const std::string p = path::join(dir, name);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return fail(fs::sys_error("lstat", p, errno));
    if (S_ISDIR(st.st_mode)) {
      if (name.starts_with(".")) continue;
      TRY(walk(p, out));
    } else if (path::ext(name) == ".md") {
      out.push_back({p, fs::mtime_nanos(st), static_cast<int64_t>(st.st_size)});
    }
  }
  return ok();
}

}  // namespace

Result<std::vector<corpusFile>> collect(std::string_view corpus_dir, const std::vector<std::string>& paths) {
  if (corpus_dir.empty()) return failf("kb: corpus directory is empty");
  const std::string dir(corpus_dir);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    const int code = errno;
    // Listing nothing would make a whole-corpus run remove every entry, hand-written summaries
    // included; named files are looked up below and fail on their own.
    if (code == ENOENT && paths.empty()) {
      return failf("kb: corpus directory {} does not exist; the index was left as it is", dir);
    }
    if (code != ENOENT)
      return fail(wrapf(fs::sys_error("stat", dir, code), "kb: stat corpus directory {}", dir));
  } else if (!S_ISDIR(st.st_mode)) {
    return failf("kb: corpus directory {} is not a directory", dir);
  }

  std::vector<corpusFile> files;
  if (!paths.empty()) {
    for (const std::string& rel : paths) {
      // Cleaned under "/" so that ".." cannot climb above the corpus.
      const std::string p = path::join(dir, path::clean("/" + rel));
      struct stat named {};
      if (::stat(p.c_str(), &named) != 0)
        return fail(wrapf(fs::sys_error("stat", p, errno), "kb: stat {}", rel));
      files.push_back({p, fs::mtime_nanos(named), static_cast<int64_t>(named.st_size)});
    }
    return files;
  }
  if (auto walked = walk(dir, files); !walked) {
    return fail(wrapf(walked.error(), "kb: walk corpus directory {}", dir));
  }
  std::sort(files.begin(), files.end(),
            [](const corpusFile& a, const corpusFile& b) { return a.path < b.path; });
  return files;
}

std::string relPath(std::string_view corpus_dir, std::string_view file) {
  auto rel = path::rel(corpus_dir, file);
  return rel ? *rel : std::string(file);
}

std::string corpusName(std::string_view corpus_dir) {
  while (!corpus_dir.empty() && corpus_dir.back() == '/') corpus_dir.remove_suffix(1);
  const size_t slash = corpus_dir.rfind('/');
  return std::string(slash == std::string_view::npos ? corpus_dir : corpus_dir.substr(slash + 1));
}

}  // namespace tessarune::kb
