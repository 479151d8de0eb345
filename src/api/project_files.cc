// GET /v2/project/files: files of a project for the composer's mentions.
#include "api/project_files.h"

#include <algorithm>
#include <deque>

#include "api/server.h"
#include "base/path.h"
#include "base/text.h"

namespace tessarune::api {
namespace {

constexpr size_t kMaxQueryBytes = 256;
constexpr int64_t kDefaultLimit = 50;
constexpr int64_t kMaxLimit = 200;

// A match kept for ranking: rel is what the client gets, in its original case, and base is used
// only to compare with the query.
struct Candidate {
  std::string rel;
  std::string base;  // lower case
};

// The walk; stops early when the answer is known to be cut.
class Finder {
 public:
  Finder(std::string_view query, size_t limit) : query_(query), limit_(limit) { found_.reserve(limit); }

  ProjectFileList run(const std::string& root) {
    std::deque<std::pair<std::string, std::string>> queue{{root, ""}};  // directory, its relative path
    while (!queue.empty() && !truncated_) {
      // The pair is moved out before pop_front destroys the queue's element.
      const auto [dir, rel] = std::move(queue.front());
      queue.pop_front();
      auto entries = fs::read_dir(dir);
      if (!entries) continue;
      // Sorting before the visits decides which files survive when a bound cuts the walk.
      sortProjectEntries(*entries);
      for (const fs::DirEntry& e : *entries) {
        std::string entry_rel = rel.empty() ? e.name : rel + "/" + e.name;
        // The break leaves only this directory; truncated_, set by stop, then ends the outer loop.
        if (!visit(e, entry_rel)) break;
        // Queued behind the directories already waiting, so files near the root are reached before
        // deeper ones. Links have their own kind and are never queued.
        if (e.kind == fs::DirEntry::Kind::dir)
          queue.emplace_back(path::join(dir, e.name), std::move(entry_rel));
      }
    }
    return answer();
  }

 private:
  // False once the walk must stop.
  bool visit(const fs::DirEntry& e, const std::string& rel) {
    // Directories, links and files that do not match count too. The test precedes the count, so a
    // tree of exactly 50000 entries is walked whole and the next entry marks it cut.
    if (visited_ >= kMaxVisitedEntries) return stop();
    ++visited_;
    if (e.kind == fs::DirEntry::Kind::symlink || e.kind == fs::DirEntry::Kind::dir) return true;
    // The whole relative path is matched, so a query can hit a directory name as well as the
    // file's own.
    if (!query_.empty() && !text::contains(text::to_lower_unicode(rel), query_)) return true;
    // Without a query the order is final, so the walk can end at the limit: with limit 50 the 51st
    // file stops it, and exactly 50 files are not reported as cut. With a query it goes on past
    // the limit, because a later match may rank higher.
    if ((query_.empty() && found_.size() >= limit_) || found_.size() >= kMaxCandidates) return stop();
    found_.push_back({rel, text::to_lower_unicode(e.name)});
    if (!query_.empty() && found_.size() >= kMaxCandidates) return stop();
    return true;
  }

  bool stop() {
    truncated_ = true;
    return false;
  }

  ProjectFileList answer() {
    if (!query_.empty()) {
      // For query "main", "main.cc" comes before "src/main.cc" (same rank, shorter path), then
      // "domain.h" (rank 1), then "main/x.cc" (rank 2, only the directory matches).
      std::stable_sort(found_.begin(), found_.end(), [&](const Candidate& a, const Candidate& b) {
        const int ra = projectMatchRank(a.base, query_), rb = projectMatchRank(b.base, query_);
        if (ra != rb) return ra < rb;
        if (a.rel.size() != b.rel.size()) return a.rel.size() < b.rel.size();
        return a.rel < b.rel;
      });
    }
    ProjectFileList out;
    out.truncated = truncated_;
    if (found_.size() > limit_) {
      found_.resize(limit_);
      out.truncated = true;
    }
    for (Candidate& c : found_) out.files.push_back(std::move(c.rel));
    return out;
  }

  // Only a view: the query text must outlive the Finder.
  const std::string_view query_;
  const size_t limit_;
  std::vector<Candidate> found_;
  size_t visited_ = 0;
  bool truncated_ = false;
};

bool hidden(const fs::DirEntry& e) {
  return e.name.starts_with('.');
}

}  // namespace

int projectMatchRank(std::string_view name, std::string_view query) {
  if (name.starts_with(query)) return 0;
  if (text::contains(name, query)) return 1;
  return 2;
}

void sortProjectEntries(std::vector<fs::DirEntry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const fs::DirEntry& a, const fs::DirEntry& b) {
    const bool ad = a.kind == fs::DirEntry::Kind::dir, bd = b.kind == fs::DirEntry::Kind::dir;
    if (ad != bd) return ad;
    // The leading dot matters only between directories; hidden files are sorted by name among the
    // other files.
    if (ad && hidden(a) != hidden(b)) return !hidden(a);
    return a.name < b.name;
  });
}

ProjectFileList listProjectFiles(std::string_view root, std::string_view query, size_t limit) {
  // The root itself may be a link the user registered; links inside it are never followed.
  auto real = path::real_path(root);
  // A root that cannot be resolved gives an empty list that is not marked as truncated.
  if (!real) return {};
  return Finder(query, limit).run(*real);
}

// Picks the root in this order: the project asked for, the server's own project scope, the
// configured default. A status of 0 means a root was found. The last step dereferences cfgSvc_, so
// callers must check it first, as v2ProjectFiles does.
Server::projectRoot Server::projectRootOf(const Context& ctx, std::string_view project_id) const {
  if (!project_id.empty()) {
    const auto snap = projectSnapshot(ctx);
    if (!snap) return {"", 503, "internal", "the project registry is not wired"};
    const auto p = snap->Get(project_id);
    if (!p) return {"", 404, "project_not_found", "no such project: " + std::string(project_id)};
    return {p->Root};
  }
  if (!std::string(text::trim_space(scopeProjectID_)).empty()) {
    const auto snap = projectSnapshot(ctx);
    // A scope that does not resolve is no error here; the default root is used.
    if (const auto scope = projectScopeOf(snap)) return {scope->root};
  }
  return {cfgSvc_->DefaultProjectRoot()};
}

void Server::v2ProjectFiles(httpserver::Context& c) {
  const auto invalid = [&](std::string message) {
    v2Err(c, 400, std::move(message), "invalid_body", "", "", false, std::nullopt);
  };
  if (!cfgSvc_) {
    return v2Err(c, 503, "config service not wired", "config_unavailable", "", "", false, std::nullopt);
  }
  const std::string q(text::trim_space(c.query("q")));
  if (q.size() > kMaxQueryBytes) return invalid("query is too long");
  int64_t limit = kDefaultLimit;
  if (const std::string raw(text::trim_space(c.query("limit"))); !raw.empty()) {
    const auto n = text::parse_decimal(raw);
    if (!n) return invalid("limit must be a number");
    // Out-of-range numbers are pulled in rather than refused: 0 becomes 1 and 1000 becomes 200.
    limit = std::clamp<int64_t>(*n, 1, kMaxLimit);
  }
  const projectRoot root = projectRootOf(c.ctx(), text::trim_space(c.query("project")));
  if (root.status != 0) return v2Err(c, root.status, root.message, root.code, "", "", false, std::nullopt);

  // The lower-cased query is a temporary that lives until this statement ends, which covers the
  // whole walk; the result holds its own strings.
  const ProjectFileList found =
      listProjectFiles(root.root, text::to_lower_unicode(q), static_cast<size_t>(limit));
  json::Ordered files = json::Ordered::array();
  for (const std::string& f : found.files) files.push_back(json::Ordered{{"path", f}});
  c.json(200, json::Ordered{{"files", std::move(files)}, {"truncated", found.truncated}});
}

}  // namespace tessarune::api
