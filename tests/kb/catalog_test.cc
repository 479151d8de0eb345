/*
 * Checks the catalog text format from both sides: what RenderCatalog writes, what ParseCatalog
 * reads back, and what happens to text a person has edited or damaged. A shared sample catalog and
 * its exact expected text tie the two together, so a change to the format has to be made in both.
 * Several tests feed rendered text back through the parser and render again, which must give the
 * same bytes. The last tests cover lookup, ordering and the small helpers the catalog relies on.
 */
#include "kb/catalog.h"

#include <gtest/gtest.h>

#include "fixtures.h"
#include "kb/internal.h"

namespace tessarune::kb {
namespace {

// Meant for literals that parse: the result is taken with value() and no check.
Time at(std::string_view rfc3339) {
  return Time::parse_rfc3339(rfc3339).value();
}

// Builds a catalog that is untidy on purpose, so that rendering has something to put right. Docs
// says 99 although there are two entries, and Created carries a fraction of a second that the text
// does not keep.
Catalog sample() {
  Catalog cat;
  cat.Header = {.Corpus = "docs",
                .Docs = 99,
                .Revision = 7,
                .Writer = "a1b2c3",
                .IndexVersion = 2,
                .Model = "openai/text-embedding-3-small",
                .Dim = 1536,
                .Created = at("2025-03-01T09:30:00.123456+08:00"),
                .Updated = at("2025-03-02T10:00:00Z")};
  cat.Entries = {
      Entry{.Path = "guide/setup.md",
            .Title = "Setup\r\nGuide ",
            .Summary = "  Set up the thing.\nThen run it.",
            .Sections = {{"Install", 12}, {"Configure", 30}, {"Notes", 0}},
            .SectionsTruncated = 3,
            .Links = {"b.md", "a.md", "a.md"},
            .MTime = 1740792600000000000,
            .Size = 2048,
            .Stale = true},
      Entry{.Path = "a.md", .Title = "Alpha"},
  };
  return cat;
}

// The text expected for sample(), byte for byte. The a.md entry shows the defaults: no quoted
// summary line, no sections_truncated line when the count is 0, and empty lists that still leave a
// space after the colon. The other entry shows the same count twice, as the [+3] marker and as its
// own line.
constexpr std::string_view kSampleText =
    "# Knowledge Base Catalog\n"
    "\n"
    "> corpus_dir: docs  \u00b7  2 documents  \u00b7  rev 7  \u00b7  writer a1b2c3  \u00b7  created at "
    "2025-03-01T09:30:00+08:00\n"
    "> Maintained by `tessarune kb index`. **The summary line can be edited directly** \u2014 it takes "
    "effect "
    "immediately and the vector is recomputed automatically.\n"
    "> The remaining `key: value` lines are derived and will be overwritten.\n"
    "> extraction rule v2  \u00b7  model openai/text-embedding-3-small (dim 1536)  \u00b7  updated at "
    "2025-03-02T10:00:00Z\n"
    "\n"
    "## a.md\n"
    "\n"
    "title: Alpha\n"
    "mtime: 0\n"
    "size: 0\n"
    "sections: \n"
    "links: \n"
    "stale: false\n"
    "\n"
    "## guide/setup.md\n"
    "\n"
    "> Set up the thing. Then run it.\n"
    "\n"
    "title: Setup Guide\n"
    "mtime: 1740792600000000000\n"
    "size: 2048\n"
    "sections: Install (L12) \u00b7 Configure (L30) \u00b7 Notes \u00b7 [+3]\n"
    "sections_truncated: 3\n"
    "links: a.md, b.md\n"
    "stale: true\n";

TEST(RenderCatalog, WritesTheExactText) {
  const Catalog cat = sample();
  EXPECT_EQ(RenderCatalog(cat), kSampleText);
  // Rendering sorts the entries and links in its output only; the caller's order and the duplicate
  // link must survive.
  EXPECT_EQ(cat.Entries[0].Path, "guide/setup.md") << "the catalog passed in is not changed";
  EXPECT_EQ(cat.Entries[0].Links.size(), 3u);
}

TEST(RenderCatalog, EmptyCatalogHasOnlyTheHeader) {
  Catalog cat;
  // Missing values are written in two ways. An empty corpus, writer or time becomes an em dash,
  // while an empty model drops its whole segment, so the Dim of 768 does not appear either.
  cat.Header = {.Corpus = "", .Revision = 0, .Writer = "", .IndexVersion = 2, .Model = "", .Dim = 768};
  EXPECT_EQ(
      RenderCatalog(cat),
      "# Knowledge Base Catalog\n"
      "\n"
      "> corpus_dir: \u2014  \u00b7  0 documents  \u00b7  rev 0  \u00b7  writer \u2014  \u00b7  created at "
      "\u2014\n"
      "> Maintained by `tessarune kb index`. **The summary line can be edited directly** \u2014 it takes "
      "effect immediately and the vector is recomputed automatically.\n"
      "> The remaining `key: value` lines are derived and will be overwritten.\n"
      "> extraction rule v2  \u00b7  updated at \u2014\n");
  // One entry switches the count to the singular "document"; zero, as above, takes the plural.
  cat.Entries = {Entry{.Path = "only.md"}};
  EXPECT_NE(RenderCatalog(cat).find("  \u00b7  1 document  \u00b7  "), std::string::npos);
}

TEST(ParseCatalog, ReadsBackWhatWasRendered) {
  auto parsed = ParseCatalog(kSampleText);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  const Header& h = parsed->Header;
  EXPECT_EQ(h.Corpus, "docs");
  EXPECT_EQ(h.Docs, 2);
  EXPECT_EQ(h.Revision, 7);
  EXPECT_EQ(h.Writer, "a1b2c3");
  EXPECT_EQ(h.IndexVersion, 2);
  EXPECT_EQ(h.Model, "openai/text-embedding-3-small");
  EXPECT_EQ(h.Dim, 1536);
  EXPECT_EQ(h.Created.rfc3339(), "2025-03-01T09:30:00+08:00") << "to the second, in its own offset";
  EXPECT_EQ(h.Updated.rfc3339(), "2025-03-02T10:00:00Z");
  EXPECT_TRUE(parsed->Warnings.empty());

  // normalizeEntries gives the order of entries and links that the renderer writes, which puts
  // guide/setup.md at index 1. Title and summary are set by hand because the parsed text holds
  // them with line breaks folded and outer blanks gone.
  std::vector<Entry> want = normalizeEntries(sample().Entries);
  want[1].Title = "Setup Guide";
  want[1].Summary = "Set up the thing. Then run it.";
  EXPECT_EQ(parsed->Entries, want);
  // Rendering the parsed catalog must reproduce the input, otherwise each load and save would
  // alter the file.
  EXPECT_EQ(RenderCatalog(*parsed), kSampleText);
}

TEST(ParseCatalog, DocsCountsEntriesWhateverTheHeaderSays) {
  // The header claims 9 documents but two entries follow, so Docs must be 2. The entries are also
  // given in reverse order to show that parsing sorts them.
  auto parsed =
      ParseCatalog("# Knowledge Base Catalog\n> corpus_dir: x  \u00b7  9 documents\n\n## b.md\n\n## a.md\n");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->Header.Docs, 2);
  ASSERT_EQ(parsed->Entries.size(), 2u);
  EXPECT_EQ(parsed->Entries[0].Path, "a.md") << "sorted by path";
}

// Parses the same catalog under Chinese and English labels and compares the renderings, so a label
// known in one language only would show up as a difference. The English text uses "corpus:", which
// the parser accepts beside the "corpus_dir:" that the renderer writes.
TEST(ParseCatalog, ChineseLabelsParseLikeTheEnglishOnes) {
  const std::string zh =
      "# \u77e5\u8bc6\u5e93\u76ee\u5f55\n\n"
      "> \u8bed\u6599\u76ee\u5f55: docs  \u00b7  1 documents  \u00b7  rev 4  \u00b7  writer abcdef  \u00b7  "
      "\u5efa\u4e8e 2025-03-01T09:30:00+08:00\n"
      "> \u62bd\u53d6\u89c4\u5219 v2  \u00b7  \u6a21\u578b m/e (dim 8)  \u00b7  \u66f4\u65b0\u4e8e "
      "2025-03-02T10:00:00Z\n\n"
      "## a.md\n\ntitle: A\n";
  const std::string en =
      "# Knowledge Base Catalog\n\n"
      "> corpus: docs  \u00b7  1 documents  \u00b7  rev 4  \u00b7  writer abcdef  \u00b7  created at "
      "2025-03-01T09:30:00+08:00\n"
      "> extraction rule v2  \u00b7  model m/e (dim 8)  \u00b7  updated at 2025-03-02T10:00:00Z\n\n"
      "## a.md\n\ntitle: A\n";
  auto a = ParseCatalog(zh), b = ParseCatalog(en);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(RenderCatalog(*a), RenderCatalog(*b));
  EXPECT_EQ(a->Header.Corpus, "docs");
  EXPECT_EQ(a->Header.Revision, 4);
  EXPECT_EQ(a->Header.Model, "m/e");
  EXPECT_EQ(a->Header.Dim, 8);
  // The comparison is by instant: 09:30 at +08:00 equals 01:30 UTC.
  EXPECT_EQ(a->Header.Created, at("2025-03-01T01:30:00Z"));
  EXPECT_EQ(a->Header.Updated, at("2025-03-02T10:00:00Z"));
}

// Each case puts one header line under the title and lists the fields it should set; fields not
// named in want must keep their defaults. Unreadable header values give no warning, unlike bad
// values inside an entry.
TEST(ParseCatalog, HeaderValuesAsTheyStand) {
  struct Case {
    std::string line;
    Header want;
  };
  // Numbers that do not parse become 0, as in "rev soon" and "vX". Repeated quote marks before a
  // value are skipped. The model name ends at "(dim", so "m (dim 3" still gives m and 3 without
  // its closing bracket, and "m (dim x)" keeps the name with Dim 0.
  const std::vector<Case> cases = {
      {"> corpus_dir: \u2014  \u00b7  writer \u2014", {.Corpus = "\u2014", .Writer = "\u2014"}},
      {"> rev soon  \u00b7  extraction rule vX", {.Revision = 0, .IndexVersion = 0}},
      {">> > rev 12", {.Revision = 12}},
      {"> model plain-name", {.Model = "plain-name"}},
      {"> model m (dim 3", {.Model = "m", .Dim = 3}},
      {"> model m (dim x)", {.Model = "m", .Dim = 0}},
      {"> created at yesterday", {}},
  };
  for (const Case& c : cases) {
    auto parsed = ParseCatalog("# Knowledge Base Catalog\n" + c.line + "\n");
    ASSERT_TRUE(parsed.has_value()) << c.line;
    const Header& h = parsed->Header;
    EXPECT_EQ(h.Corpus, c.want.Corpus) << c.line;
    EXPECT_EQ(h.Writer, c.want.Writer) << c.line;
    EXPECT_EQ(h.Revision, c.want.Revision) << c.line;
    EXPECT_EQ(h.IndexVersion, c.want.IndexVersion) << c.line;
    EXPECT_EQ(h.Model, c.want.Model) << c.line;
    EXPECT_EQ(h.Dim, c.want.Dim) << c.line;
    // Holds for every case, since the one line with a creation time has "yesterday" there, which
    // is no timestamp.
    EXPECT_TRUE(h.Created.is_zero()) << c.line;
    EXPECT_TRUE(parsed->Warnings.empty()) << c.line;
  }
}

// The parser keeps the dash as the literal corpus and writer instead of turning it back into an
// empty string. The times cannot hold a dash and become zero, which renders as a dash again, so
// the text is stable even though the fields differ from the original catalog.
TEST(ParseCatalog, EmDashesRoundTripUnchanged) {
  Catalog cat;
  cat.Header.IndexVersion = 2;
  const std::string first = RenderCatalog(cat);
  auto parsed = ParseCatalog(first);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->Header.Corpus, "\u2014");
  EXPECT_EQ(parsed->Header.Writer, "\u2014");
  EXPECT_TRUE(parsed->Header.Created.is_zero());
  EXPECT_EQ(RenderCatalog(*parsed), first);
}

// With no titles to list, the value is just a separator and the [+4] marker. Reading the blank
// before the separator as a section would change the entry, so the text goes through three rounds,
// each starting from the previous output.
TEST(ParseCatalog, TruncatedSectionsWithNoneListedRoundTrip) {
  Catalog cat;
  cat.Header.IndexVersion = 2;
  cat.Entries = {Entry{.Path = "big.md", .Title = "Big", .SectionsTruncated = 4}};
  const std::string first = RenderCatalog(cat);
  ASSERT_NE(first.find("sections:  \u00b7 [+4]\n"), std::string::npos) << first;
  std::string text = first;
  for (int round = 0; round < 3; ++round) {
    auto parsed = ParseCatalog(text);
    ASSERT_TRUE(parsed.has_value());
    ASSERT_EQ(parsed->Entries.size(), 1u);
    EXPECT_TRUE(parsed->Entries[0].Sections.empty()) << "round " << round;
    EXPECT_EQ(parsed->Entries[0].SectionsTruncated, 4);
    text = RenderCatalog(*parsed);
    EXPECT_EQ(text, first) << "round " << round;
  }
  // A title that begins with the separator's dot is still a title.
  const std::string listed = "sections:  \u00b7 [+4]", bullet = "sections: \u00b7 bullet (L2)";
  // Swaps the sections value in a copy of the text. The dot now starts the value with no item
  // before it, so it belongs to the title, and only "(L2)" is split off.
  auto dotted = ParseCatalog(std::string(first).replace(first.find(listed), listed.size(), bullet));
  ASSERT_TRUE(dotted.has_value());
  ASSERT_EQ(dotted->Entries[0].Sections.size(), 1u);
  EXPECT_EQ(dotted->Entries[0].Sections[0].Title, "\u00b7 bullet");
}

// Editors that save UTF-8 with a byte order mark put it before the title line.
TEST(ParseCatalog, ALeadingByteOrderMarkIsIgnored) {
  Catalog cat;
  cat.Header = {.Corpus = "docs", .Revision = 7, .Writer = "abcdef", .IndexVersion = 2};
  cat.Entries = {Entry{.Path = "a.md", .Title = "A", .Summary = "About A."}};
  // The three bytes are the UTF-8 encoding of the byte order mark. Left in place they would keep
  // the first line from matching the title.
  auto parsed = ParseCatalog("\xef\xbb\xbf" + RenderCatalog(cat));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(parsed->Header.Revision, 7);
  ASSERT_EQ(parsed->Entries.size(), 1u);
  EXPECT_EQ(parsed->Entries[0].Summary, "About A.");
  EXPECT_TRUE(parsed->Warnings.empty());
}

// The title line is the one thing the parser insists on, and an entry without it is not enough.
// The message names both accepted titles; empty input fails as well.
TEST(ParseCatalog, WithoutTitleLineFails) {
  auto r = ParseCatalog("# Something else\n\n## a.md\ntitle: A\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "kb: not a catalog file: \"# Knowledge Base Catalog\" or \"# \u77e5\u8bc6\u5e93\u76ee\u5f55\" "
            "not found");
  EXPECT_FALSE(ParseCatalog("").has_value());
}

// A catalog damaged by hand: every bad line becomes a warning and the rest is kept.
TEST(ParseCatalog, DamagedLinesBecomeWarnings) {
  // Text before the title is skipped silently, including the "## before.md" heading. A heading
  // with an empty path, or with a carriage return inside the path, drops its section, yet quoted
  // lines there still feed the header until the first valid entry begins. A carriage return at the
  // end of a line is harmless.
  const std::string text =
      "## before.md\n"
      "stray text before the title\n"
      "  # Knowledge Base Catalog  \r\n"
      "> rev 3\r\n"
      "## \n"
      "> writer 00ff00\n"
      "## bad\rpath\n"
      "title: ignored\n"
      "## a.md\n"
      "\n"
      "> First summary.\n"
      "> Second summary.\n"
      "Title: capitalised keys are text\n"
      "free text is ignored\n"
      "author: someone\n"
      "mtime: soon\n"
      "size: 12\n"
      "sections: Intro (L3) \u00b7 Setup (L10) \u00b7 [+4] \u00b7 Notes (Lx) \u00b7 (L5) \u00b7  \u00b7 "
      "[+bad]\n"
      "sections_truncated: -2\n"
      "sections_truncated: many\n"
      "links: b.md, a.md, a.md, , c.md\n"
      "stale: yes\n"
      "title:   Kept Title  \n"
      "   ## indented is not an entry\n"
      "## b.md\n"
      "stale: true\n"
      "sections_truncated: 6\n";
  auto parsed = ParseCatalog(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(parsed->Header.Revision, 3);
  EXPECT_EQ(parsed->Header.Writer, "00ff00") << "header lines after an ignored section still count";
  // Warnings come in the order of the text, with lines counted from 1 over the whole input,
  // skipped lines included. Plain text, the capitalised "Title:", the negative count and the
  // malformed "[+bad]" marker give none. The whole list is compared, so an extra warning fails the
  // test too.
  const std::vector<std::string> want_warnings = {
      "line 5: `## ` with no path, section ignored",
      "line 7: path \"bad\\rpath\" contains a line break, section ignored",
      "a.md: extra summary line at 12 kept the first one: > Second summary.",
      "a.md: line 15: unknown key \"author\" ignored",
      "a.md: line 16: mtime: \"soon\" is not an integer, treated as 0",
      "a.md: line 20: sections_truncated: \"many\" is not an integer, treated as 0",
      "a.md: stale: expected true or false, got \"yes\" (treated as false)",
  };
  EXPECT_EQ(parsed->Warnings, want_warnings);
  // Asserted, not just expected, because the checks below index into the entries.
  ASSERT_EQ(parsed->Entries.size(), 2u);
  const Entry& a = parsed->Entries[0];
  EXPECT_EQ(a.Path, "a.md");
  EXPECT_EQ(a.Title, "Kept Title");
  EXPECT_EQ(a.Summary, "First summary.");
  EXPECT_EQ(a.MTime, 0);
  EXPECT_EQ(a.Size, 12);
  const std::vector<Section> want_sections = {{"Intro", 3}, {"Setup", 10}, {"Notes (Lx)", 0}, {"(L5)", 0}};
  EXPECT_EQ(a.Sections, want_sections);
  EXPECT_EQ(a.SectionsTruncated, 4) << "a bad or non-positive count leaves the marker's";
  EXPECT_EQ(a.Links, (std::vector<std::string>{"b.md", "a.md", "c.md"}));
  EXPECT_FALSE(a.Stale);
  EXPECT_TRUE(parsed->Entries[1].Stale);
  // This entry has no marker in a sections line, so its count comes from sections_truncated alone.
  EXPECT_EQ(parsed->Entries[1].SectionsTruncated, 6);
  EXPECT_EQ(parsed->Header.Docs, 2);
}

// Parsing drops repeated links but keeps the order they were written in; sorting happens only when
// rendering.
TEST(ParseCatalog, RenderingSortsAndDeduplicatesLinks) {
  auto parsed = ParseCatalog("# Knowledge Base Catalog\n## x.md\nlinks: b.md, a.md, a.md\n");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->Entries[0].Links, (std::vector<std::string>{"b.md", "a.md"}));
  EXPECT_NE(RenderCatalog(*parsed).find("\nlinks: a.md, b.md\n"), std::string::npos);
}

// Two entries share the path b.md to pin down the rule for duplicates: Get returns the first one,
// and Sort has to be stable so that it stays first.
TEST(Catalog, GetAndSectionText) {
  Catalog cat;
  cat.Entries = {Entry{.Path = "b.md", .Title = "first"}, Entry{.Path = "a.md"},
                 Entry{.Path = "b.md", .Title = "2"}};
  ASSERT_TRUE(cat.Get("b.md").has_value());
  EXPECT_EQ(cat.Get("b.md")->Title, "first");
  EXPECT_FALSE(cat.Get("c.md").has_value());
  cat.Sort();
  EXPECT_EQ(cat.Entries[0].Path, "a.md");
  EXPECT_EQ(cat.Entries[1].Title, "first") << "equal paths keep their order";

  EXPECT_EQ((Section{"Install", 12}).String(), "Install (L12)");
  EXPECT_EQ((Section{"Install", 0}).String(), "Install");
  // ordered_json keeps keys in insertion order, so the dumped string can be compared exactly.
  nlohmann::ordered_json j = Section{"Intro", 3};
  EXPECT_EQ(j.dump(), R"({"Title":"Intro","Line":3})");
}

TEST(Catalog, SortedUniqueAndWriterToken) {
  // Ordering is by byte value, which puts "B" before "a".
  EXPECT_EQ(sortedUnique({"b", "a", "b", "B"}), (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_TRUE(sortedUnique({}).empty());
  // The value itself is not fixed, so only its length and its lowercase hex alphabet are checked.
  const std::string token = newWriterToken();
  ASSERT_EQ(token.size(), 6u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
}

}  // namespace
}  // namespace tessarune::kb
