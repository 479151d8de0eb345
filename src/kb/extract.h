// Extraction: one Markdown document becomes a catalog entry (title, one-line summary, headings of
// levels 2 to 4 with their lines, links to other corpus documents).
//
// A pure function of the path and the text. Changing its rules changes the embed texts, and so which
// documents the next indexing run re-embeds.
#pragma once

#include <string_view>

#include "kb/catalog.h"

namespace tessarune::kb {

// The most sections one document contributes; further headings are counted in SectionsTruncated.
inline constexpr int64_t kMaxSections = 200;

// The entry of the document at path (corpus-relative, forward slashes) with content text. Path,
// Title, Summary, Sections, SectionsTruncated and Links are filled; MTime, Size and Stale stay zero.
Entry Extract(std::string_view path, std::string_view text);

}  // namespace tessarune::kb
