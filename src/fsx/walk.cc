/*
 * Walks a directory tree depth-first and hands each entry to a visitor, which answers with enter,
 * skip or stop. walk visits the root itself, then Walker::dir recurses; a directory is read in
 * full and closed before its entries are visited, so deep trees do not pile up open descriptors.
 * Two flags unwind the nested calls without an error: over_budget becomes walk's true result,
 * while stopped leaves it false.
 */
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/path.h"
#include "fsx/internal.h"

namespace tessarune::fsx {
namespace {

struct DirItem {
  std::string name;
  unsigned char type;
};

// The directory's entries in name order; false when it cannot be opened.
bool read_dir(const std::string& dir, std::vector<DirItem>* out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    unsigned char type = e->d_type;
    // Some file systems leave d_type unset. Whatever is neither a directory nor a regular file
    // becomes DT_LNK, which here just means "other"; if the stat fails too, the entry is still
    // visited, as neither.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
    }
    out->push_back({std::string(n), type});
  }
  ::closedir(d);
  std::sort(out->begin(), out->end(), [](const DirItem& a, const DirItem& b) { return a.name < b.name; });
  return true;
}

struct Walker {
  const Context& ctx;
  std::chrono::steady_clock::time_point deadline;
  const std::function<Step(const WalkEntry&)>& visit;
  bool over_budget = false;
  bool stopped = false;

  // False once the walk must end.
  Result<bool> admit() {
    // Tested before the deadline, so a walk that is both cancelled and late ends with the error.
    if (ctx.done()) return fail(context_error(ctx));
    if (std::chrono::steady_clock::now() >= deadline) {
      over_budget = true;
      return false;
    }
    return true;
  }

  Result<void> dir(const WalkEntry& at) {
    std::vector<DirItem> items;
    if (!read_dir(at.path, &items)) return ok();  // an unreadable directory is not entered
    for (const DirItem& item : items) {
      if (!TRY(admit())) return ok();
      WalkEntry e;
      e.path = path::join(at.path, item.name);
      // The root's "." is left out of the paths below it: "src" has depth 0 and "src/a.cc" depth
      // 1.
      e.rel = at.rel == "." ? item.name : at.rel + "/" + item.name;
      e.name = item.name;
      e.is_dir = item.type == DT_DIR;
      e.is_regular = item.type == DT_REG;
      e.depth = static_cast<int>(std::count(e.rel.begin(), e.rel.end(), '/'));
      const Step step = visit(e);
      if (step == Step::stop) {
        stopped = true;
        return ok();
      }
      // No depth limit is applied here; a visitor that wants one has to answer skip.
      if (e.is_dir && step == Step::enter) {
        TRY(dir(e));
        // The nested call returns ok in these cases too, so the flags must be checked at each
        // level.
        if (stopped || over_budget) return ok();
      }
    }
    return ok();
  }
};

}  // namespace

Result<bool> walk(const Context& ctx, const std::string& root, std::chrono::steady_clock::time_point deadline,
                  const std::function<Step(const WalkEntry&)>& visit) {
  Walker w{ctx, deadline, visit};
  if (!TRY(w.admit())) return true;
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return false;  // a missing root is passed over like any entry
  WalkEntry e{.path = root, .rel = ".", .name = path::base(root)};
  // Taken from lstat, so a root that is itself a link is visited but not entered.
  e.is_dir = S_ISDIR(st.st_mode);
  e.is_regular = S_ISREG(st.st_mode);
  const Step step = visit(e);
  if (step == Step::enter && e.is_dir) TRY(w.dir(e));
  return w.over_budget;
}

}  // namespace tessarune::fsx
