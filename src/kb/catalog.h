// The catalog of a knowledge-base index: the records, and the Markdown file "catalog.md" that a
// person can read and edit.
//
// RenderCatalog writes the exact text; ParseCatalog reads it back (English or Chinese labels) and
// turns every damaged line into a warning instead of a failure. A person may edit an entry's summary
// and title lines; every other `key: value` line is derived and rewritten on each commit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/time.h"

namespace tessarune::kb {

// The version of the extraction rules this build follows; 0 in a file reads as this.
inline constexpr int64_t kIndexVersion = 2;

struct Section {
  std::string Title;
  int64_t Line = 0;  // 1-based line of the heading; 0 when not recorded

  // "Install (L12)", or the title alone when there is no line.
  std::string String() const;
  bool operator==(const Section&) const = default;
};

// {"Title": ..., "Line": ...}, as search hits write a section.
void to_json(nlohmann::ordered_json& j, const Section& s);

struct Entry {
  std::string Path;  // corpus-relative, forward slashes; the primary key
  std::string Title;
  std::string Summary;  // one line; the line a person edits
  std::vector<Section> Sections;
  int64_t SectionsTruncated = 0;   // further headings beyond the listed ones
  std::vector<std::string> Links;  // corpus-relative paths this document links to
  int64_t MTime = 0;               // nanoseconds since the Unix epoch
  int64_t Size = 0;
  bool Stale = false;  // a hand-written summary survived a change of its document

  // The one text embedded and scored for this entry (extract.cc).
  std::string EmbedText() const;
  bool operator==(const Entry&) const = default;
};

struct Header {
  std::string Corpus;
  int64_t Docs = 0;  // set by the parser from the entries it read; never read from the file
  int64_t Revision = 0;
  std::string Writer;  // 6 lower-case hexadecimal digits
  int64_t IndexVersion = 0;
  std::string Model;  // only as a file states it; the store keeps the identity in its sidecar
  int64_t Dim = 0;
  Time Created;
  Time Updated;
};

struct Catalog {
  kb::Header Header;
  std::vector<Entry> Entries;         // sorted by path after parsing
  std::vector<std::string> Warnings;  // lines the parser ignored or failed to read; never written

  // Sorts the entries by path, ascending by bytes.
  void Sort();
  // The first entry with exactly this path.
  std::optional<Entry> Get(std::string_view path) const;
};

// The bytes of catalog.md. Renders a normalised copy; never fails.
std::string RenderCatalog(const Catalog& cat);

// Fails only when no title line is found; every other defect becomes a warning. A leading UTF-8
// byte order mark is ignored.
Result<Catalog> ParseCatalog(std::string_view data);

// Copies sorted by path, each with its links sorted and de-duplicated.
std::vector<Entry> normalizeEntries(const std::vector<Entry>& entries);

// Sorted ascending by bytes, duplicates removed.
std::vector<std::string> sortedUnique(std::vector<std::string> items);

// 6 lower-case hexadecimal digits from the system's random source (the clock if that fails).
std::string newWriterToken();

}  // namespace tessarune::kb
