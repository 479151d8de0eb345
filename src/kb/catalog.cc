// The catalog records and the rendering of catalog.md.
#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "base/ids.h"
#include "kb/catalog.h"
#include "kb/internal.h"

namespace tessarune::kb {
namespace {

// Turns a catalog into the text of catalog.md and holds the small operations on its records.
// RenderCatalog works on a normalised copy, so the order of entries and links in memory does not
// affect the output. It writes the header lines first, then one block per entry through
// render_entry. The separators and the key names must match what ParseCatalog splits on and looks
// for.
constexpr std::string_view kNone = "\u2014";

// "\r\n" and "\n" become spaces; the result is trimmed.
std::string oneLine(std::string_view s) {
  // Folding "\r\n" first yields one space per line break; otherwise the "\r" would stay in the
  // text.
  std::string out = text::replace_all(s, "\r\n", "\n");
  std::replace(out.begin(), out.end(), '\n', ' ');
  return std::string(text::trim_space(out));
}

std::string or_none(std::string_view s) {
  return s.empty() ? std::string(kNone) : std::string(s);
}

// RFC 3339 to the second, in the offset the time carries.
std::string stamp(const Time& t) {
  if (t.is_zero()) return std::string(kNone);
  return Time::from_unix(t.unix_seconds(), 0, t.offset_seconds()).rfc3339();
}

// Two listed sections and three more render as "Install (L12)", "Usage (L40)" and "[+3]" joined by
// the separator. With no listed section the text begins with the separator, a case parseSections
// handles.
std::string renderSections(const Entry& e) {
  std::string out = joinSections(e.Sections);
  if (e.SectionsTruncated > 0)
    fmt::format_to(std::back_inserter(out), "{}[+{}]", kSectionSep, e.SectionsTruncated);
  return out;
}

void render_entry(std::string& out, const Entry& e) {
  out += "\n## " + e.Path + "\n\n";
  // The parser reads line by line, so a summary must stay on one line; an empty one gets no ">"
  // line.
  if (const std::string summary = oneLine(e.Summary); !summary.empty()) out += "> " + summary + "\n\n";
  out += "title: " + oneLine(e.Title) + "\n";
  fmt::format_to(std::back_inserter(out), "mtime: {}\nsize: {}\n", e.MTime, e.Size);
  out += "sections: " + renderSections(e) + "\n";
  if (e.SectionsTruncated > 0)
    fmt::format_to(std::back_inserter(out), "sections_truncated: {}\n", e.SectionsTruncated);
  out += "links: " + text::join(e.Links, ", ") + "\n";
  out += e.Stale ? "stale: true\n" : "stale: false\n";
}

}  // namespace

std::string joinSections(const std::vector<Section>& sections) {
  std::string out;
  for (size_t i = 0; i < sections.size(); ++i) {
    if (i > 0) out += kSectionSep;
    out += sections[i].String();
  }
  return out;
}

std::string Section::String() const {
  if (Line > 0) return fmt::format("{} (L{})", Title, Line);
  return Title;
}

void to_json(nlohmann::ordered_json& j, const Section& s) {
  j = nlohmann::ordered_json::object();
  j["Title"] = s.Title;
  j["Line"] = s.Line;
}

void Catalog::Sort() {
  // Stable, so entries with the same path keep their order and Get returns the same one before and
  // after sorting.
  std::stable_sort(Entries.begin(), Entries.end(),
                   [](const Entry& a, const Entry& b) { return a.Path < b.Path; });
}

std::optional<Entry> Catalog::Get(std::string_view path) const {
  for (const Entry& e : Entries) {
    if (e.Path == path) return e;
  }
  return std::nullopt;
}

std::vector<std::string> sortedUnique(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  // unique removes only neighbouring duplicates, hence the sort before it.
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return items;
}

std::vector<Entry> normalizeEntries(const std::vector<Entry>& entries) {
  Catalog sorted;
  sorted.Entries = entries;
  for (Entry& e : sorted.Entries) e.Links = sortedUnique(std::move(e.Links));
  sorted.Sort();
  // A member of a local is not moved implicitly; without std::move the whole vector would be
  // copied.
  return std::move(sorted.Entries);
}

std::string newWriterToken() {
  if (auto bytes = system_random(3)) return hex(*bytes);
  const auto nanos = static_cast<uint64_t>(Time::now().unix_nanos());
  // Keeps the low 24 bits and pads with zeros, so 0xab becomes "0000ab" and the token always has
  // six digits.
  return fmt::format("{:06x}", nanos & 0xFFFFFF);
}

std::string RenderCatalog(const Catalog& cat) {
  const std::vector<Entry> entries = normalizeEntries(cat.Entries);
  const Header& h = cat.Header;
  // Counted from the entries, not taken from Header.Docs, which may be out of date.
  const std::string count = entries.size() == 1 ? "1 document" : fmt::format("{} documents", entries.size());
  std::string out = "# Knowledge Base Catalog\n\n";
  out += fmt::format("> corpus_dir: {}{}{}{}rev {}{}writer {}{}created at {}\n", or_none(h.Corpus), kFieldSep,
                     count, kFieldSep, h.Revision, kFieldSep, or_none(h.Writer), kFieldSep, stamp(h.Created));
  out +=
      "> Maintained by `tessarune kb index`. **The summary line can be edited directly** \u2014 it takes "
      "effect "
      "immediately and the vector is recomputed automatically.\n";
  out += "> The remaining `key: value` lines are derived and will be overwritten.\n";
  out += fmt::format("> extraction rule v{}", h.IndexVersion);
  if (!h.Model.empty()) out += fmt::format("{}model {} (dim {})", kFieldSep, h.Model, h.Dim);
  out += fmt::format("{}updated at {}\n", kFieldSep, stamp(h.Updated));
  for (const Entry& e : entries) render_entry(out, e);
  return out;
}

}  // namespace tessarune::kb
