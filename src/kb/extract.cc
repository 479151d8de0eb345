// Document extraction and the embed text of an entry.
//
// The patterns run in Latin-1 mode: every byte is one character, so invalid UTF-8 passes through
// and is matched by "." like any other character, while valid UTF-8 matches as it would by code
// point (every place where a match may end is an ASCII character).
#include <re2/re2.h>

#include <array>
#include <optional>
#include <set>

#include "base/path.h"
#include "base/text.h"
#include "kb/extract.h"
#include "kb/internal.h"

namespace tessarune::kb {
namespace {

RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

// The \A ties the block to the first byte of the document, and the lazy group ends it at the first
// later line that begins with "---". A closing line directly under the opening one is not taken,
// because the pattern needs two line breaks.
const RE2& front_matter_re() {
  static const RE2 re(R"((?s)\A---\r?\n(.*?)\r?\n---)", latin1());
  return re;
}
const RE2& title_heading_re() {
  static const RE2 re(R"((?m)^#[ \t]+(.+?)[ \t]*#*[ \t]*$)", latin1());
  return re;
}
const RE2& heading_re() {
  static const RE2 re(R"(^(#{1,4})[ \t]+(.+?)[ \t]*#*[ \t]*$)", latin1());
  return re;
}
// Captures only up to ".md", so an anchor or a quoted title after it is matched but left out:
// "](a.md#setup)" yields "a.md". A target holding white space, ")" or ">" does not match.
const RE2& link_re() {
  static const RE2 re(R"(\]\(\s*<?([^)>\s]+(?:\.md))>?[^)]*\))", latin1());
  return re;
}

// Compared for equality with the result of normHeading, so an entry here must be lower case and
// carry no numbering.
constexpr std::array<std::string_view, 6> kSummaryWords = {
    "summary", "tldr", "tl;dr", "\u4e00\u53e5\u8bdd", "\u6982\u8981", "\u6458\u8981"};
constexpr std::array<std::string_view, 11> kHeadingPrefixes = {
    "\u00a7",       "\u4e00\u3001", "\u4e8c\u3001", "\u4e09\u3001", "\u56db\u3001", "\u4e94\u3001",
    "\u516d\u3001", "\u4e03\u3001", "\u516b\u3001", "\u4e5d\u3001", "\u5341\u3001"};
constexpr std::string_view kStatus = "\u72b6\u6001";
constexpr std::string_view kFullColon = "\uff1a";
constexpr std::string_view kFullSemicolon = "\uff1b";
constexpr std::string_view kFullStop = "\u3002";

// One line without its line break. in_fence is set for the lines between two fence markers, not
// for the markers themselves.
struct Line {
  std::string text;
  bool in_fence;
};

std::string_view trim(std::string_view s) {
  return text::trim_space(s);
}

bool ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Removes every leading code point that is one of set.
std::string_view trim_left_any(std::string_view s, std::initializer_list<std::string_view> set) {
  for (bool again = true; again;) {
    again = false;
    for (std::string_view cut : set) {
      if (s.starts_with(cut)) {
        s.remove_prefix(cut.size());
        again = true;
      }
    }
  }
  return s;
}

std::string_view trim_right_all(std::string_view s, std::string_view cut) {
  while (s.ends_with(cut)) s.remove_suffix(cut.size());
  return s;
}

bool isFence(std::string_view line) {
  while (!line.empty() && (line[0] == ' ' || line[0] == '\t')) line.remove_prefix(1);
  return line.starts_with("```") || line.starts_with("~~~");
}

// The index of a line here is its line number in the document minus one, which extractSections
// relies on. A fence that is never closed leaves every line after it marked as fenced.
std::vector<Line> splitLines(std::string_view raw) {
  std::vector<Line> lines;
  if (raw.empty()) return lines;
  bool fenced = false;
  // A "\r" left at the end would stop the heading patterns from dropping closing hashes: "## Notes
  // ##\r" would keep them in its text.
  for (std::string& l : text::split(text::replace_all(raw, "\r\n", "\n"), "\n")) {
    // Has to be read before l is moved into the list.
    const bool fence = isFence(l);
    lines.push_back({std::move(l), fenced && !fence});
    if (fence) fenced = !fenced;
  }
  return lines;
}

std::optional<std::string> front_matter(std::string_view raw) {
  std::string block;
  if (!RE2::PartialMatch(raw, front_matter_re(), &block)) return std::nullopt;
  return block;
}

// One field of the front-matter block, taken literally from its own line.
std::string matchField(std::string_view block, std::string_view key) {
  for (const std::string& line : text::split(block, "\n")) {
    if (line.empty() || line[0] == ' ' || line[0] == '\t') continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos || trim(std::string_view(line).substr(0, colon)) != key) continue;
    std::string_view value = trim(std::string_view(line).substr(colon + 1));
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    if (!value.empty()) return std::string(value);
  }
  return "";
}

// The level (2 to 4) and text of a section heading.
std::optional<std::pair<size_t, std::string>> section_heading(const Line& line) {
  if (line.in_fence) return std::nullopt;
  std::string hashes, text;
  // The pattern also accepts a single "#", which is left to extractTitle, hence the check on the
  // number of hashes.
  if (!RE2::PartialMatch(line.text, heading_re(), &hashes, &text) || hashes.size() < 2) return std::nullopt;
  return std::pair{hashes.size(), std::move(text)};
}

std::string extractTitle(const std::optional<std::string>& front, const std::vector<Line>& lines) {
  if (front) {
    if (std::string title = matchField(*front, "title"); !title.empty()) return title;
  }
  for (const Line& line : lines) {
    std::string title;
    if (!line.in_fence && RE2::PartialMatch(line.text, title_heading_re(), &title))
      return std::string(trim(title));
  }
  return "";
}

std::string normHeading(std::string_view heading) {
  std::string s(trim(text::to_lower_unicode(heading)));
  for (std::string_view prefix : kHeadingPrefixes) {
    if (s.starts_with(prefix)) {
      s = std::string(trim(std::string_view(s).substr(prefix.size())));
      break;
    }
  }
  if (const size_t dot = s.find('.'); dot != std::string::npos && dot >= 1) {
    bool digits = true;
    for (size_t i = 0; i < dot; ++i) digits = digits && is_digit(s[i]);
    if (digits) s = std::string(trim(std::string_view(s).substr(dot + 1)));
  }
  return text::collapse_space(s);
}

// Expects s trimmed and not empty, because s[0] is read at once. A marker counts only with white
// space after it: "12) step" is a list item, while "3.5 times" and "**Bold** text" are prose.
bool isStructural(std::string_view s) {
  if (s[0] == '#' || s[0] == '>' || s[0] == '|') return true;
  if (s == "---" || s == "***" || s == "___") return true;
  if (s[0] == '-' || s[0] == '*' || s[0] == '+') return s.size() == 1 || ascii_space(s[1]);
  size_t i = 0;
  while (i < s.size() && is_digit(s[i])) ++i;
  return i > 0 && i + 1 < s.size() && (s[i] == '.' || s[i] == ')') && ascii_space(s[i + 1]);
}

std::string sectionSummary(const std::vector<Line>& lines) {
  // lines.size() stands for "no summary heading yet": it ends the search once start moves, and
  // makes the second loop run zero times when nothing was found.
  size_t start = lines.size();
  for (size_t i = 0; i < lines.size() && start == lines.size(); ++i) {
    auto heading = section_heading(lines[i]);
    if (!heading) continue;
    const std::string norm = normHeading(heading->second);
    for (std::string_view word : kSummaryWords) {
      if (norm == word) start = i + 1;
    }
  }
  for (size_t i = start; i < lines.size(); ++i) {
    if (lines[i].in_fence) continue;
    const std::string_view l = trim(lines[i].text);
    if (!l.empty() && !isStructural(l)) return std::string(l);
  }
  return "";
}

std::string_view trimQuotes(std::string_view s) {
  s = trim(s);
  while (s.starts_with(">")) s = trim(s.substr(1));
  if (s.ends_with(">")) s.remove_suffix(1);
  return trim(s);
}

std::string_view trimLead(std::string_view s) {
  s = trim(s);
  s = trim_left_any(s, {kFullSemicolon, ";", kFullStop, "\u00b7", "\u2014", "-", "\u2013", " "});
  return trim(s);
}

// Drops a leading status so that what follows can serve as the summary. With kStatus followed by
// ":**done**; Fast path", the colon goes, then the bold part, then the semicolon, leaving "Fast
// path". A status that is only a bold word and a full stop becomes empty, and quoteSummary tries
// the next line.
std::string_view trimStatusPrefix(std::string_view s) {
  if (!s.starts_with(kStatus)) return s;
  s = trim(s.substr(kStatus.size()));
  s = trim(trim_left_any(s, {kFullColon, ":"}));
  // The bold part is cut before the semicolon search, so a semicolon inside it cannot be taken for
  // the end of the status.
  if (s.starts_with("**")) {
    if (const size_t close = s.find("**", 2); close != std::string_view::npos) s = s.substr(close + 2);
  }
  const size_t full = s.find(kFullSemicolon);
  const size_t ascii = s.find(';');
  // npos is the largest size_t, so std::min picks the semicolon that exists when only one kind is
  // present, and the earlier when both are.
  if (full != std::string_view::npos || ascii != std::string_view::npos)
    return trimLead(s.substr(std::min(full, ascii)));
  return trimLead(trim_right_all(trim(s), kFullStop));
}

// The first line with content of the document's first blockquote.
std::string quoteSummary(const std::vector<Line>& lines) {
  bool seen = false;
  for (const Line& line : lines) {
    if (line.in_fence) continue;
    // Lines before the quote are skipped, but once it has begun, the first unquoted line, even a
    // blank one, ends the search.
    if (!trim(line.text).starts_with(">")) {
      if (seen) return "";
      continue;
    }
    seen = true;
    if (std::string_view candidate = trimStatusPrefix(trimQuotes(line.text)); !candidate.empty()) {
      return std::string(candidate);
    }
  }
  return "";
}

// Falls back in order: the description field, the summary section, the first blockquote. Each is
// tried only when the one before gave nothing.
std::string extractSummary(const std::optional<std::string>& front, const std::vector<Line>& lines) {
  if (front) {
    if (std::string description = matchField(*front, "description"); !description.empty()) return description;
  }
  if (std::string s = sectionSummary(lines); !s.empty()) return s;
  return quoteSummary(lines);
}

// Expects e.Sections to be empty, as the truncated count is the headings seen minus the entries
// stored. Counting goes on past kMaxSections: three headings beyond it give 3.
void extractSections(const std::vector<Line>& lines, Entry& e) {
  int64_t counted = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto heading = section_heading(lines[i]);
    if (!heading) continue;
    ++counted;
    if (static_cast<int64_t>(e.Sections.size()) < kMaxSections) {
      e.Sections.push_back({std::string(trim(heading->second)), static_cast<int64_t>(i + 1)});
    }
  }
  e.SectionsTruncated = counted - static_cast<int64_t>(e.Sections.size());
}

// Turns a link target into a path below the corpus root, or nothing if it leads elsewhere. From
// "guide/intro.md", "../api/x.md" becomes "api/x.md", and "/api/x.md" gives the same.
std::optional<std::string> resolveLink(std::string_view target, std::string_view doc) {
  target = target.substr(0, target.find_first_of("#?"));
  // Refuses URLs, targets that name a host after "//", and drive letters such as "C:/a.md".
  if (target.empty() || target.find("://") != std::string_view::npos || target.starts_with("//") ||
      (target.size() > 1 && target[1] == ':')) {
    return std::nullopt;
  }
  std::string link;
  if (target.starts_with("/")) {
    link = target.substr(1);
  } else if (!doc.empty()) {
    link = path::clean(path::dir(doc) + "/" + std::string(target));
  } else {
    link = target;
  }
  if (link.starts_with("./")) link.erase(0, 2);
  // A path that still begins with "../" after cleaning climbs above the corpus.
  if (link.empty() || link == "." || link == ".." || link.starts_with("../")) return std::nullopt;
  return link;
}

// Searches the raw text rather than the lines, so links inside fences count too. The result keeps
// the order of first occurrence, without duplicates or links of the document to itself.
std::vector<std::string> extractLinks(std::string_view raw, std::string_view doc) {
  std::vector<std::string> links;
  std::set<std::string> seen;
  re2::StringPiece input(raw.data(), raw.size());
  std::string target;
  while (RE2::FindAndConsume(&input, link_re(), &target)) {
    auto link = resolveLink(target, doc);
    if (!link || *link == doc || !seen.insert(*link).second) continue;
    links.push_back(std::move(*link));
  }
  return links;
}

}  // namespace

// Does not fail: whatever cannot be found stays empty. path must be relative to the corpus root,
// because the links are resolved against it and compared with it.
Entry Extract(std::string_view path, std::string_view raw) {
  const std::vector<Line> lines = splitLines(raw);
  const std::optional<std::string> front = front_matter(raw);
  Entry e{.Path = std::string(path)};
  e.Title = extractTitle(front, lines);
  e.Summary = extractSummary(front, lines);
  extractSections(lines, e);
  e.Links = extractLinks(raw, path);
  return e;
}

// The sink gets each piece's kind and byte range in the result, ascending and without overlap, as
// the word scan in docset.cc needs. Title "Setup" and summary "How to" are reported as 0 to 5 and
// 6 to 12. embedInto compares this text exactly with the one a vector was computed from, so a
// change of layout changes which vectors still fit.
std::string embedText(const Entry& e, const TextPartSink& part) {
  std::string out;
  auto add = [&](TextPart kind, std::string_view text) {
    if (part) part(kind, out.size(), out.size() + text.size());
    out += text;
  };
  if (!e.Title.empty()) {
    add(TextPart::title, e.Title);
    out += "\n";
  }
  if (!e.Summary.empty()) {
    add(TextPart::summary, e.Summary);
    out += "\n";
  }
  for (const Section& s : e.Sections) {
    add(TextPart::heading, s.Title);
    out += "\n";
  }
  if (!e.Links.empty()) {
    // Appended without telling the sink, so the label belongs to no piece and its words get
    // kNoPiece.
    out += "links: ";
    for (size_t i = 0; i < e.Links.size(); ++i) {
      if (i > 0) out += " ";
      // Links are reported as headings, so a term found in a link path scores like one in a
      // section title.
      add(TextPart::heading, e.Links[i]);
    }
    out += "\n";
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string Entry::EmbedText() const {
  return embedText(*this, nullptr);
}

}  // namespace tessarune::kb
