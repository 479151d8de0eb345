// Reading catalog.md back. A person edits this file, so a damaged line becomes a warning and the
// parse goes on; only a file without the title line is refused.
#include <fmt/format.h>

#include "base/text.h"
#include "kb/catalog.h"
#include "kb/internal.h"

namespace tessarune::kb {
namespace {

// Reads catalog.md line by line into a Catalog. ParseCatalog finds the title line and hands the
// lines after it to a Parser, whose one piece of state is the open entry: until a "## " heading
// opens one, quoted lines feed the header, and afterwards lines fill that entry until the next
// heading. Defects in entries are collected as warnings, while header values that cannot be read
// fall back silently. The entries are sorted and counted once the last line is read.
constexpr std::string_view kTitleEn = "# Knowledge Base Catalog";
constexpr std::string_view kTitleZh = "# \u77e5\u8bc6\u5e93\u76ee\u5f55";

// The header fields found through kLabels; the revision and the writer have a single spelling each
// and are matched directly in applyHeaderSegment.
enum class Field { corpus, index_version, model, updated, created };

// The text is a literal prefix, including any space at its end, and exactly its length is cut off
// to reach the value.
struct Label {
  std::string_view text;
  Field field;
};

// Rows in table order, labels in row order: the first label that begins a segment wins.
constexpr Label kLabels[] = {
    {"corpus_dir:", Field::corpus},
    {"corpus:", Field::corpus},
    {"\u8bed\u6599\u76ee\u5f55:", Field::corpus},
    {"\u8bed\u6599:", Field::corpus},
    {"extraction rule v", Field::index_version},
    {"\u62bd\u53d6\u89c4\u5219 v", Field::index_version},
    {"model ", Field::model},
    {"\u6a21\u578b ", Field::model},
    {"updated at ", Field::updated},
    {"\u66f4\u65b0\u4e8e ", Field::updated},
    {"created at ", Field::created},
    {"\u5efa\u4e8e ", Field::created},
};

std::string trimmed(std::string_view s) {
  return std::string(text::trim_space(s));
}

// Header numbers that do not parse count as 0, without a warning.
int64_t parseI64(std::string_view s) {
  return text::parse_decimal(text::trim_space(s)).value_or(0);
}

// Text that is no timestamp, such as the dash RenderCatalog writes for an unset time, gives a
// default Time.
Time parseStamp(std::string_view s) {
  auto t = Time::parse_rfc3339(text::trim_space(s));
  return t ? *t : Time();
}

// "m1 (dim 256)" gives model "m1" and dimension 256; the 6 below is the length of " (dim ".
// Without that part the whole value is the model and Dim is left alone.
void parseModelDim(Header& h, std::string_view value) {
  const size_t at = value.find(" (dim ");
  if (at == std::string_view::npos) {
    h.Model = std::string(value);
    return;
  }
  h.Model = std::string(value.substr(0, at));
  std::string_view dim = value.substr(at + 6);
  if (dim.ends_with(")")) dim.remove_suffix(1);
  h.Dim = parseI64(dim);
}

// A segment that matches nothing is dropped without a warning, which is what happens to the "3
// documents" count. If a field occurs twice, the later one wins.
void applyHeaderSegment(Header& h, std::string_view seg) {
  if (seg.starts_with("rev ")) {
    h.Revision = parseI64(seg.substr(4));
    return;
  }
  if (seg.starts_with("writer ")) {
    h.Writer = trimmed(seg.substr(7));
    return;
  }
  for (const Label& label : kLabels) {
    if (!seg.starts_with(label.text)) continue;
    const std::string rest = trimmed(seg.substr(label.text.size()));
    switch (label.field) {
      case Field::corpus:
        h.Corpus = rest;
        break;
      case Field::index_version:
        h.IndexVersion = parseI64(rest);
        break;
      case Field::model:
        parseModelDim(h, rest);
        break;
      case Field::updated:
        h.Updated = parseStamp(rest);
        break;
      case Field::created:
        h.Created = parseStamp(rest);
        break;
    }
    return;
  }
}

void parseHeaderLine(Header& h, std::string_view line) {
  std::string_view rest = text::trim_space(line);
  while (rest.starts_with(">")) rest = text::trim_space(rest.substr(1));
  for (const std::string& part : text::split(rest, kFieldSep)) {
    const std::string_view seg = text::trim_space(part);
    if (!seg.empty()) applyHeaderSegment(h, seg);
  }
}

Section parseSection(std::string_view part) {
  const size_t at = part.rfind(" (L");
  if (part.ends_with(")") && at != std::string_view::npos && at >= 1) {
    const std::string_view num = part.substr(at + 3, part.size() - 1 - (at + 3));
    if (auto line = text::parse_decimal(num); line && *line > 0) return {trimmed(part.substr(0, at)), *line};
  }
  return {std::string(part), 0};
}

// Both outputs are reset first, so a second "sections" line replaces the first instead of adding
// to it.
void parseSections(std::string_view value, std::vector<Section>& sections, int64_t& truncated) {
  sections.clear();
  truncated = 0;
  // A list of no sections but a count is rendered " · [+N]", which the trimmed line starts halfway.
  if (const std::string_view lead = text::trim_space(kSectionSep);
      value.starts_with(lead) && text::trim_space(value.substr(lead.size())).starts_with("[+"))
    value = text::trim_space(value.substr(lead.size()));
  if (value.empty()) return;
  for (const std::string& raw : text::split(value, kSectionSep)) {
    const std::string_view part = text::trim_space(raw);
    if (part.empty()) continue;
    if (part.starts_with("[+")) {
      const size_t close = part.find(']');
      if (close == std::string_view::npos) continue;
      if (auto n = text::parse_decimal(text::trim_space(part.substr(2, close - 2))); n && *n > 0)
        truncated = *n;
      // A marker is never listed as a section, even if its count cannot be read.
      continue;
    }
    sections.push_back(parseSection(part));
  }
}

// Drops empty parts and neighbouring duplicates only: "a, a, b, a" gives a, b, a. Full
// de-duplication is left to normalizeEntries.
std::vector<std::string> splitList(std::string_view value) {
  std::vector<std::string> out;
  if (value.empty()) return out;
  for (const std::string& raw : text::split(value, ",")) {
    std::string part = trimmed(raw);
    if (part.empty() || (!out.empty() && out.back() == part)) continue;
    out.push_back(std::move(part));
  }
  return out;
}

// One lower-case ASCII letter, then lower-case letters, digits or "_".
bool is_key(std::string_view s) {
  if (s.empty() || s[0] < 'a' || s[0] > 'z') return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Good for one run, since run moves the catalog out. An empty entry_ means header lines are being
// read; a set one is the entry that the next lines fill.
class Parser {
 public:
  Catalog run(const std::vector<std::string>& lines, size_t first) {
    for (size_t i = first; i < lines.size(); ++i) line(lines[i], static_cast<int64_t>(i + 1));
    // No heading follows the last entry, so it must be closed here or it would be lost.
    close_entry();
    cat_.Sort();
    cat_.Header.Docs = static_cast<int64_t>(cat_.Entries.size());
    return std::move(cat_);
  }

 private:
  void line(const std::string& raw, int64_t n) {
    // Tested on the untrimmed line, so an indented "## " opens no entry.
    if (raw.starts_with("## ")) {
      // Closed before the new path is checked, so that keys under a rejected heading do not land
      // in the previous entry.
      close_entry();
      const std::string path = trimmed(std::string_view(raw).substr(3));
      if (path.empty()) {
        warn("line {}: `## ` with no path, section ignored", n);
      } else if (path.find_first_of("\r\n") != std::string::npos) {
        warn("line {}: path {} contains a line break, section ignored", n, text::quote(path));
      } else {
        entry_ = Entry{.Path = path};
      }
      return;
    }
    if (!entry_) {
      if (text::trim_space(raw).starts_with(">")) parseHeaderLine(cat_.Header, raw);
      return;
    }
    const std::string_view l = text::trim_space(raw);
    if (l.empty()) return;
    if (l.starts_with(">")) {
      // The first non-empty summary is kept; a bare ">" leaves it empty, so a later line can still
      // supply it.
      if (entry_->Summary.empty()) {
        entry_->Summary = trimmed(l.substr(1));
      } else {
        warn("{}: extra summary line at {} kept the first one: {}", entry_->Path, n, l);
      }
      return;
    }
    // Only the first colon splits, so "title: Setup: Linux" keeps "Setup: Linux" as its value.
    const size_t colon = l.find(':');
    if (colon == std::string_view::npos) return;
    const std::string key = trimmed(l.substr(0, colon));
    // Text such as "See also: x" does not have the form of a key and is passed over silently; a
    // well-formed but unknown key gets a warning.
    if (is_key(key)) applyEntryKey(key, l.substr(colon + 1), n);
  }

  void applyEntryKey(const std::string& key, std::string_view rest, int64_t n) {
    Entry& e = *entry_;
    const std::string value = trimmed(rest);
    if (key == "title") {
      e.Title = value;
    } else if (key == "mtime") {
      e.MTime = parseInt(key, value, n);
    } else if (key == "size") {
      e.Size = parseInt(key, value, n);
    } else if (key == "sections") {
      parseSections(value, e.Sections, e.SectionsTruncated);
    } else if (key == "sections_truncated") {
      // Only a positive number replaces the count taken from the "[+N]" marker, so a 0 or a
      // damaged value here leaves that count standing. It relies on this line coming after
      // "sections", which resets the count.
      if (const int64_t v = parseInt(key, value, n); v > 0) e.SectionsTruncated = v;
    } else if (key == "links") {
      e.Links = splitList(value);
    } else if (key == "stale") {
      // Anything but the exact word "true" reads as false; an entry without this line stays false
      // too.
      e.Stale = value == "true";
      if (value != "true" && value != "false") {
        warn("{}: {}: expected true or false, got {} (treated as false)", e.Path, key, text::quote(value));
      }
    } else {
      warn("{}: line {}: unknown key {} ignored", e.Path, n, text::quote(key));
    }
  }

  int64_t parseInt(const std::string& key, const std::string& value, int64_t n) {
    if (auto v = text::parse_decimal(value)) return *v;
    warnBadInt(key, value, n);
    return 0;
  }

  void warnBadInt(const std::string& key, const std::string& value, int64_t n) {
    warn("{}: line {}: {}: {} is not an integer, treated as 0", entry_->Path, n, key, text::quote(value));
  }

  void close_entry() {
    if (entry_) cat_.Entries.push_back(std::move(*entry_));
    // A moved-from optional still holds a value, so without the reset the parser would go on
    // treating the entry as open.
    entry_.reset();
  }

  template <class... Args>
  void warn(fmt::format_string<Args...> f, Args&&... args) {
    cat_.Warnings.push_back(fmt::format(f, std::forward<Args>(args)...));
  }

  Catalog cat_;
  std::optional<Entry> entry_;
};

}  // namespace

Result<Catalog> ParseCatalog(std::string_view data) {
  // Some editors save UTF-8 with a byte order mark, which would hide the title line.
  if (data.starts_with("\xef\xbb\xbf")) data.remove_prefix(3);
  // Lines are split before the title is sought, so the line numbers in warnings count from the top
  // of the file, whatever stands above the title.
  const std::vector<std::string> lines = text::split(text::replace_all(data, "\r\n", "\n"), "\n");
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view l = text::trim_space(lines[i]);
    if (l == kTitleEn || l == kTitleZh) return Parser().run(lines, i + 1);
  }
  return failf("kb: not a catalog file: {} or {} not found", text::quote(kTitleEn), text::quote(kTitleZh));
}

}  // namespace tessarune::kb
