/*
 * Checks what Extract derives from a Markdown document: title, summary, section list and links.
 * Most of it is a table of small documents, run once as written and once with CRLF line ends,
 * which must make no difference. Separate tests cover the limit on sections and the text that an
 * entry offers for embedding.
 */
#include "kb/extract.h"

#include <gtest/gtest.h>

#include "fixtures.h"

namespace tessarune::kb {
namespace {

// One document and the entry it should give. The whole Entry is compared, so a field left out of
// want must come back empty or zero.
struct Case {
  std::string name;
  std::string path;
  std::string text;
  Entry want;  // Path is filled from path
};

// Several rules show only across cases. Sections come from headings of level 2 to 4, and their
// lines count from 1 with front matter included, so the heading after a four-line block is at 5.
// Closing hashes are stripped even in "C#", which becomes "C". A summary comes from the front
// matter description, else from the paragraph after a summary heading, else from the first
// blockquote.
std::vector<Case> cases() {
  // Links from docs/a.md show how targets resolve: "../b.md#part" loses its fragment and becomes
  // b.md, "/ref/d.md" starts at the root and becomes ref/d.md, and "../../e.md" climbs above the
  // root and is dropped. Links to the document itself, to other hosts, to a drive path and to
  // files not ending in .md are dropped too. Unlike headings, links inside a fence count.
  return {
      {"plain text gives only the path", "a.md", "Just some text.\nMore text: with a colon.\n", {}},
      {"empty document", "a.md", "", {}},
      {"front matter title and description, quotes stripped",
       "a.md",
       "---\ntitle: 'Quoted Title'\n  title: nested\ndescription: \"A doc about things.\"\n---\n# Heading\n",
       {.Title = "Quoted Title", .Summary = "A doc about things."}},
      {"an empty front-matter title falls through to the first level-1 heading",
       "a.md",
       "---\ntitle:\nauthor: x\n---\n## Not a title\n# Real Title #\n",
       {.Title = "Real Title", .Sections = {{"Not a title", 5}}}},
      {"a block scalar is taken literally",
       "a.md",
       "---\ndescription: >\n  folded text\n---\n",
       {.Summary = ">"}},
      {"front matter needs the opening line at the very start", "a.md", "\n---\ntitle: Nope\n---\n", {}},
      {"a level-1 heading in a fence is not the title; a tilde fence closes a backquote fence",
       "a.md",
       "```\n# Not the title\n~~~\n# The Title\n",
       {.Title = "The Title"}},
      {"headings: closing hashes, C#, indented, level 5, no space",
       "a.md",
       "#NoSpace\n## Intro ##\n## C#\n  ## Indented\n##### Deep\n#### Four\t\n",
       {.Sections = {{"Intro", 2}, {"C", 3}, {"Four", 6}}}},
      {"headings inside an unclosed fence do not count",
       "a.md",
       "## Kept\n    ```text\n## Fenced\n",
       {.Sections = {{"Kept", 1}}}},
      {"TL;DR opens a summary section",
       "a.md",
       "## TL;DR\n\nThe point.\n",
       {.Summary = "The point.", .Sections = {{"TL;DR", 1}}}},
      {"a numbered Summary heading",
       "a.md",
       "## 1. Summary\nThe *point*.\n",
       {.Summary = "The *point*.", .Sections = {{"1. Summary", 1}}}},
      {"the section sign and a Chinese abstract heading",
       "a.md",
       "### \u00a7 \u6458\u8981\n\u8981\u70b9\u3002\n",
       {.Summary = "\u8981\u70b9\u3002", .Sections = {{"\u00a7 \u6458\u8981", 1}}}},
      {"a Chinese numbered summary heading",
       "a.md",
       "## \u4e00\u3001\u6982\u8981\n\u8981\u70b9\n",
       {.Summary = "\u8981\u70b9", .Sections = {{"\u4e00\u3001\u6982\u8981", 1}}}},
      {"only structure after the summary heading: the first blockquote is next",
       "a.md",
       "> Quoted first.\n\n## Summary\n- item\n* item\n+ item\n1. item\n2) item\n| a | b |\n***\n___\n---\n",
       {.Summary = "Quoted first.", .Sections = {{"Summary", 3}}}},
      {"a paragraph under a later heading is the summary",
       "a.md",
       "## Summary\n\n## Details\nActual paragraph.\n",
       {.Summary = "Actual paragraph.", .Sections = {{"Summary", 1}, {"Details", 3}}}},
      {"a fence line after the summary heading is no structure",
       "a.md",
       "## Summary\n\n```\nfenced\n```\n",
       {.Summary = "```", .Sections = {{"Summary", 1}}}},
      {"-x and 1.x are paragraphs, not structure",
       "a.md",
       "## Summary\n1.5 million\n",
       {.Summary = "1.5 million", .Sections = {{"Summary", 1}}}},
      {"a status marker with a bold value keeps the text after the semicolon",
       "a.md",
       "> \u72b6\u6001\uff1a**\u8349\u7a3f**\uff1b\u672c\u6587\u8bf4\u660e\u5b89\u88c5\u6b65\u9aa4\u3002\n",
       {.Summary = "\u672c\u6587\u8bf4\u660e\u5b89\u88c5\u6b65\u9aa4\u3002"}},
      {"a status marker alone keeps the status word",
       "a.md",
       "> \u72b6\u6001\uff1a\u5df2\u53d1\u5e03\u3002\n",
       {.Summary = "\u5df2\u53d1\u5e03"}},
      {"only the first blockquote counts", "a.md", "text\n>\n> >\n\n> Second quote.\n", {}},
      {"nested quote markers are trimmed", "a.md", ">> > Deep quote >\n", {.Summary = "Deep quote"}},
      {"Han text",
       "zh/install.md",
       "# \u5b89\u88c5\u6307\u5357\n\n> \u672c\u6587\u4ecb\u7ecd\u5982\u4f55\u5b89\u88c5\u3002\n\n## "
       "\u51c6\u5907\u5de5\u4f5c\n\u5185\u5bb9\n### \u914d\u7f6e ###\n",
       {.Title = "\u5b89\u88c5\u6307\u5357",
        .Summary = "\u672c\u6587\u4ecb\u7ecd\u5982\u4f55\u5b89\u88c5\u3002",
        .Sections = {{"\u51c6\u5907\u5de5\u4f5c", 5}, {"\u914d\u7f6e", 7}}}},
      {"invalid bytes pass through", "a.md", "# Caf\xe9 \xff\n", {.Title = "Caf\xe9 \xff"}},
      {"links resolve against the document and are listed once",
       "docs/a.md",
       "[b](../b.md#part) [c](./c.md) [d](/ref/d.md) [e](../../e.md) [h](http://host/x.md)\n"
       "[self](a.md) [again](c.md) ![img]( <img/f.md> \"t\") [q](g.md?x=1) [w](C:x.md) [s](//host/y.md)\n"
       "[txt](notes.txt) [dot](/./h.md) [up](/../i.md)\n"
       "```\n[fenced](j.md)\n```\n",
       {.Links = {"b.md", "docs/c.md", "ref/d.md", "docs/img/f.md", "docs/g.md", "h.md", "docs/j.md"}}},
      {"links in front matter count",
       "top.md",
       "---\nsee: [x](x.md)\n---\n[y](sub/./y.md)\n",
       {.Links = {"x.md", "sub/y.md"}}},
      {"without a document path a target stays as written",
       "",
       "[y](sub/./y.md) [z](./z.md)\n",
       {.Links = {"sub/./y.md", "z.md"}}},
  };
}

TEST(Extract, TableOfDocuments) {
  for (const Case& c : cases()) {
    Entry want = c.want;
    // Filled in here because Extract returns the path it was given, so the table need not repeat
    // it.
    want.Path = c.path;
    EXPECT_EQ(Extract(c.path, c.text), want) << c.name;
  }
}

// Compares the two results with each other, not with want, so a wrong table row fails only in the
// test above. Reusing the table means new cases are covered here without further work.
TEST(Extract, CrlfGivesTheSameEntryAsLf) {
  for (const Case& c : cases()) {
    std::string crlf;
    for (char ch : c.text) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    EXPECT_EQ(Extract(c.path, crlf), Extract(c.path, c.text)) << c.name;
  }
}

TEST(Extract, AtMost200Sections) {
  std::string text = "# Title\n";
  for (int i = 1; i <= 205; ++i) text += "## H" + std::to_string(i) + "\n";
  const Entry e = Extract("a.md", text);
  ASSERT_EQ(e.Sections.size(), 200u);
  EXPECT_EQ(e.Sections.back(), (Section{"H200", 201}));
  EXPECT_EQ(e.SectionsTruncated, 5);
}

// The embedding text holds title, summary, section titles and links. Path, section lines, the
// truncated count, modification time, size and the stale flag stay out, so a change to those alone
// leaves the text as it was.
TEST(EmbedText, JoinsTitleSummarySectionsAndLinks) {
  const Entry full{.Path = "p.md",
                   .Title = "T",
                   .Summary = "S",
                   .Sections = {{"A", 3}, {"B", 0}},
                   .SectionsTruncated = 9,
                   .Links = {"x.md", "y.md"},
                   .MTime = 5,
                   .Size = 6,
                   .Stale = true};
  EXPECT_EQ(full.EmbedText(), "T\nS\nA\nB\nlinks: x.md y.md");
  Entry no_summary = full;
  // An empty part is skipped with its line feed and leaves no blank line behind.
  no_summary.Summary = "";
  EXPECT_EQ(no_summary.EmbedText(), "T\nA\nB\nlinks: x.md y.md");
  EXPECT_EQ((Entry{.Path = "p.md", .Title = "T\n\n"}).EmbedText(), "T") << "trailing line feeds go";
  // With nothing but a path and a count, the text is empty.
  EXPECT_EQ((Entry{.Path = "p.md", .SectionsTruncated = 3}).EmbedText(), "");
}

}  // namespace
}  // namespace tessarune::kb
