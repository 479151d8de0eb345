/*
 * Searches a directory tree in this process with RE2. grep_builtin compiles the request into a
 * GrepEngine, walks the tree and hands each accepted file to one GrepSearch, which gathers the
 * matches of all files until the cap stops the walk. A file is searched line by line as it is
 * read, or as one string when the request is multiline; both ways report through emit, which keeps
 * line numbers rising within a file. Files that cannot be read or look binary are passed over
 * without an error.
 */
#include <algorithm>
#include <deque>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "fsx/fsx.h"
#include "fsx/glob_match.h"
#include "fsx/grep.h"
#include "fsx/internal.h"

namespace tessarune::fsx {

using framework::GrepMatch;

namespace {

constexpr size_t kBinaryProbe = 8192;
constexpr size_t kMaxGrepLine = 1 << 20;
constexpr int64_t kMaxWholeFile = 8 << 20;

// One built-in search: the matches so far and whether the cap ended it.
class GrepSearch {
 public:
  // Both arguments are kept by reference and must outlive the search.
  GrepSearch(const GrepEngine& engine, const framework::GrepRequest& req) : engine_(engine), req_(req) {}

  bool capped() const { return capped_; }
  std::vector<GrepMatch>& matches() { return matches_; }

  // The probe is both the binary test, where a NUL byte rejects the file, and the start of the
  // data: it has been consumed from f, so it is passed on rather than read again. rel_ points at
  // the caller's string and is good only during this call.
  void file(const std::string& path, const std::string& rel) {
    PlainFile::Fault fault;
    auto f = PlainFile::open(path, &fault);
    if (!f) return;
    auto head = f->read(kBinaryProbe);
    if (!head || head->empty() || head->find('\0') != std::string::npos) return;
    rel_ = &rel;
    last_line_ = 0;
    if (engine_.multiline) {
      whole(*f, path, std::move(*head));
    } else {
      lines(*f, std::move(*head));
    }
  }

 private:
  struct GrepLine {
    int no;
    std::string text;
  };

  // False once the cap is reached.
  bool emit(int no, std::string_view content) {
    if (no <= last_line_) return true;
    last_line_ = no;
    matches_.push_back(GrepMatch{.content = std::string(content), .path = *rel_, .line = no});
    capped_ = matches_.size() == kMaxResults;
    return !capped_;
  }

  bool line(int no, std::string_view text, std::deque<GrepLine>& before, int& after_left) {
    if (RE2::PartialMatch(text, *engine_.re)) {
      for (const GrepLine& b : before) {
        if (!emit(b.no, b.text)) return false;
      }
      if (!emit(no, text)) return false;
      after_left = req_.after;
    } else if (after_left > 0) {
      --after_left;
      if (!emit(no, text)) return false;
    }
    // The line is stored only after it was tested, so it serves as context for later lines and not
    // for itself.
    if (req_.before >= 1) {
      before.push_back(GrepLine{no, std::string(text)});
      if (before.size() > static_cast<size_t>(req_.before)) before.pop_front();
    }
    return true;
  }

  void lines(PlainFile& f, std::string pending) {
    std::deque<GrepLine> before;
    int after_left = 0, no = 0;
    size_t start = 0;
    bool eof = false;
    while (true) {
      const size_t nl = pending.find('\n', start);
      if (nl == std::string::npos && !eof) {
        if (pending.size() - start > kMaxGrepLine) return;  // a line this long ends the file's search
        // Dropping the searched part before each refill keeps the buffer to about one line of the
        // longest allowed length plus one chunk, however large the file is.
        pending.erase(0, start);
        start = 0;
        auto more = f.read(64 << 10);
        if (!more) return;
        eof = more->empty();
        pending += *more;
        continue;
      }
      // A final newline opens no further line: "a\nb\n" and "a\nb" both have two lines.
      if (nl == std::string::npos && start == pending.size()) return;
      const size_t end = nl == std::string::npos ? pending.size() : nl;
      if (end - start > kMaxGrepLine) return;
      std::string_view text = std::string_view(pending).substr(start, end - start);
      // Without this, "$" would not match before the line end of a CRLF file.
      if (nl != std::string::npos && text.ends_with('\r')) text.remove_suffix(1);
      if (!line(++no, text, before, after_left)) return;
      start = nl == std::string::npos ? pending.size() : nl + 1;
    }
  }

  void whole(PlainFile& f, const std::string& path, std::string head) {
    if (f.stat().st_size > kMaxWholeFile) return;
    // The probe moved the descriptor forward, so this reads what follows head, and the two are
    // joined below.
    auto rest = fs::read_all(f.fd(), path);
    if (!rest) return;
    const std::string data = head + *rest;
    // Checked again on the real length, since a file can grow after the stat or report a size
    // smaller than its content.
    if (static_cast<int64_t>(data.size()) > kMaxWholeFile) return;
    std::vector<std::string_view> file_lines;
    if (req_.before > 0 || req_.after > 0) {
      size_t s = 0;
      for (size_t nl = data.find('\n'); nl != std::string::npos; nl = data.find('\n', s)) {
        file_lines.push_back(std::string_view(data).substr(s, nl - s));
        s = nl + 1;
      }
      if (s < data.size()) file_lines.push_back(std::string_view(data).substr(s));
    }
    const int line_count = static_cast<int>(file_lines.size());
    size_t pos = 0, counted = 0;
    int lf = 0;
    std::optional<size_t> prev_end;
    auto line_of = [&](size_t at) {
      lf += static_cast<int>(std::count(data.begin() + counted, data.begin() + at, '\n'));
      counted = at;
      return lf + 1;
    };
    while (pos <= data.size()) {
      re2::StringPiece m;
      if (!engine_.re->Match(data, pos, data.size(), RE2::UNANCHORED, &m, 1)) return;
      const size_t start = static_cast<size_t>(m.data() - data.data());
      const size_t end = start + m.size();
      const size_t step = end < data.size() ? static_cast<size_t>(text::decode_rune(data, end).size) : 1;
      // An empty match has to move on by one whole character, or the same match would be found
      // again without end. At the end of data the step of 1 takes pos past data.size() and ends
      // the loop.
      pos = m.empty() ? end + step : end;
      // An empty match right where the previous one ended is no match of its own.
      if (m.empty() && prev_end == start) continue;
      prev_end = end;
      const int first = line_of(start);
      const int last = line_of(end);
      for (int k = std::max(1, first - req_.before); k < first; ++k) {
        if (!emit(k, file_lines[k - 1])) return;
      }
      if (!emit(first, std::string_view(m.data(), m.size()))) return;
      for (int k = last + 1; k <= last + req_.after && k <= line_count; ++k) {
        if (!emit(k, file_lines[k - 1])) return;
      }
    }
  }

  const GrepEngine& engine_;
  const framework::GrepRequest& req_;
  std::vector<GrepMatch> matches_;
  bool capped_ = false;
  const std::string* rel_ = nullptr;
  int last_line_ = 0;
};

}  // namespace

Result<GrepEngine> GrepEngine::make(const framework::GrepRequest& req) {
  GrepEngine e;
  e.multiline = req.multiline;
  if (!req.file_type.empty()) {
    e.exts = grep_type_globs(req.file_type);
    if (e.exts == nullptr) {
      return failf("the built-in search engine does not know the file type {}; use a glob instead",
                   text::quote(req.file_type));
    }
  } else {
    e.glob = req.glob;
  }
  std::string flags = std::string(req.case_insensitive ? "i" : "") + (req.multiline ? "s" : "");
  // For a pattern a|b with both options set this gives (?is)(?:a|b), where "s" lets "." match a
  // newline.
  const std::string expr = flags.empty() ? req.pattern : "(?" + flags + ")(?:" + req.pattern + ")";
  RE2::Options opts;
  opts.set_log_errors(false);
  e.re = std::make_unique<RE2>(expr, opts);
  if (!e.re->ok()) {
    // The raw pattern is compiled here, because the flag prefix would itself be searched for as
    // text; case folding moves to the option instead.
    opts.set_literal(true);
    opts.set_case_sensitive(!req.case_insensitive);
    e.re = std::make_unique<RE2>(req.pattern, opts);
    e.literal = true;
  }
  return e;
}

bool GrepEngine::accepts(std::string_view rel, std::string_view base) const {
  if (exts != nullptr) {
    return std::any_of(exts->begin(), exts->end(), [&](const std::string& g) { return glob_match(g, base); });
  }
  if (glob.empty()) return true;
  return glob_match(glob, glob.find('/') == std::string::npos ? base : rel);
}

std::string GrepEngine::notice() const {
  std::string out;
  if (literal)
    out = std::string(kNotice) +
          "the pattern is not a valid regular expression; it was searched for literally\n";
  out += std::string(kNotice) +
         "ripgrep (rg) was not found; this search used the built-in engine (RE2 regular expressions, no "
         ".gitignore rules, no file-type table)";
  return out;
}

Result<std::vector<GrepMatch>> Local::grep_builtin(const Context& ctx,
                                                   const framework::GrepRequest& req) const {
  if (req.pattern.empty()) return failf("pattern is required");
  const std::string root = resolve(ctx, req.path);
  const GrepEngine engine = TRY(GrepEngine::make(req));
  GrepSearch search(engine, req);
  auto walked = walk(ctx, root, std::chrono::steady_clock::now() + walk_budget_, [&](const WalkEntry& e) {
    if (e.rel == ".") return e.is_dir ? Step::enter : Step::skip;
    if (e.is_dir) {
      const bool prune = is_skip_dir(e.name) || e.name.starts_with(".") || e.depth >= kMaxDepth;
      return prune ? Step::skip : Step::enter;
    }
    // Hidden directories were pruned above, so only the file's own name can be hidden.
    if (!e.is_regular || e.name.starts_with(".")) return Step::enter;
    const std::string rel = path::rel(root_, e.path).value_or(e.path);
    if (!engine.accepts(rel, e.name)) return Step::enter;
    search.file(e.path, rel);
    return search.capped() ? Step::stop : Step::enter;
  });
  if (!walked) return fail(walked.error());
  // Unlike glob_info, a search that runs out of time returns an error and drops the matches found
  // so far.
  if (is(ctx.err(), ErrDeadlineExceeded) || *walked) {
    return failf("the search hit its {} budget; narrow the path or the pattern",
                 text::format_duration(walk_budget_));
  }
  std::vector<GrepMatch>& matches = search.matches();
  if (matches.empty()) {
    if (engine.literal) {
      return failf(
          "the pattern {} is not a valid regular expression and nothing matched it literally; escape it, "
          "or install ripgrep",
          text::quote(req.pattern));
    }
    return matches;
  }
  // Notices are added to the last match's content, not as entries of their own, which would have
  // no path or line. The list is known to be non-empty here, as back() requires.
  if (search.capped()) {
    matches.back().content +=
        fmt::format("\n{}{} matches is the cap; narrow the pattern or the path", kNotice, kMaxResults);
  }
  matches.back().content += "\n" + engine.notice();
  // matches is a reference into search, so without the move the list would be copied.
  return std::move(matches);
}

}  // namespace tessarune::fsx
