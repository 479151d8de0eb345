/*
 * Finds the files below a directory whose path relative to it matches a glob. The directory is
 * resolved first, because an absolute pattern is rewritten relative to it. The walk then uses the
 * pattern twice: its segments rule out directories, and the whole pattern decides about each file.
 * Reaching the result cap or the time budget is no error; the partial list is returned with a
 * notice.
 */
#include <algorithm>

#include "base/path.h"
#include "base/text.h"
#include "fsx/fsx.h"
#include "fsx/glob_match.h"
#include "fsx/internal.h"

namespace tessarune::fsx {

using framework::FileInfo;

namespace {

// The pattern relative to the search directory.
Result<std::string> glob_pattern(std::string_view raw, const std::string& dir) {
  const std::string_view p = text::trim_space(raw);
  if (p.empty()) return failf("pattern is required");
  if (!p.starts_with("/")) return std::string(p);
  auto r = path::rel(dir, path::clean(p));
  if (!r || *r == ".." || r->starts_with("../")) {
    return failf("pattern {} is outside {}", text::quote(p), text::quote(dir));
  }
  return *r;
}

std::vector<std::string> pattern_segments(std::string_view p) {
  std::vector<std::string> out;
  for (std::string& s : text::split(p, "/")) {
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

// Whether a directory d levels down may hold a match, so the walk enters only those.
bool may_hold(const std::vector<std::string>& segments, int d, const std::string& name) {
  for (int k = 0; k <= d && k < static_cast<int>(segments.size()); ++k) {
    if (segments[k] == "**") return true;
  }
  if (d >= static_cast<int>(segments.size())) return false;
  const std::string& seg = segments[d];
  return !glob_valid(seg) || glob_match(seg, name);
}

}  // namespace

Result<std::vector<FileInfo>> Local::glob_info(const Context& ctx,
                                               const framework::GlobInfoRequest& req) const {
  const std::string dir = resolve(ctx, req.path);
  const std::string pattern = TRY(glob_pattern(req.pattern, dir));
  const std::vector<std::string> segments = pattern_segments(pattern);

  std::vector<std::string> found;
  bool capped = false;
  const bool over_budget =
      TRY(walk(ctx, dir, std::chrono::steady_clock::now() + walk_budget_, [&](const WalkEntry& e) {
        if (e.rel == ".") return Step::enter;
        if (e.is_dir) {
          const bool prune =
              is_skip_dir(e.name) || e.depth >= kMaxDepth || !may_hold(segments, e.depth, e.name);
          return prune ? Step::skip : Step::enter;
        }
        if (!glob_match(pattern, e.rel)) return Step::enter;
        found.push_back(e.rel);
        capped = found.size() == kMaxResults;
        return capped ? Step::stop : Step::enter;
      }));

  // Sorting comes after the cap, so a capped result holds the files the walk met first, not the
  // first by name.
  std::sort(found.begin(), found.end());
  std::vector<FileInfo> out;
  out.reserve(found.size() + 2);
  for (std::string& p : found) out.push_back(FileInfo{.path = std::move(p)});
  if (capped) {
    out.push_back(FileInfo{.path = fmt::format("{}{} matches is the cap; narrow the pattern or the path",
                                               kNotice, kMaxResults)});
  }
  if (over_budget) {
    out.push_back(FileInfo{.path = fmt::format("{}the search hit its {} budget; narrow the path", kNotice,
                                               text::format_duration(walk_budget_))});
  }
  return out;
}

}  // namespace tessarune::fsx
