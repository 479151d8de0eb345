// Several processes on one index: the test helper commits beside this process.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "kb/internal.h"
#include "kb/store.h"
#include "support/temp_dir.h"

namespace tessarune::kb {
namespace {

using tessarune::testing::TempDir;
using testing::fresh_entry;
using testing::Helper;

// Two processes commit at the same time, each one entry per commit: every commit lands, the
// revision counts them all, and both files read back whole.
TEST(Processes, ConcurrentCommitsAllLand) {
  TempDir tmp;
  auto store = NewStore(tmp.path()).value();
  constexpr int kEach = 15;
  Helper a({"commit", tmp.path(), "a", std::to_string(kEach)});
  Helper b({"commit", tmp.path(), "b", std::to_string(kEach)});
  a.send("go\n");
  b.send("go\n");
  EXPECT_EQ(a.read_line(), "done");
  EXPECT_EQ(b.read_line(), "done");
  ASSERT_EQ(a.wait(), 0);
  ASSERT_EQ(b.wait(), 0);

  auto cat = ParseCatalog(tmp.read("catalog.md"));
  ASSERT_TRUE(cat.has_value());
  EXPECT_TRUE(cat->Warnings.empty());
  EXPECT_EQ(cat->Header.Revision, 2 * kEach);
  ASSERT_EQ(cat->Entries.size(), 2u * kEach);
  auto der = decode_sidecar(tmp.read(kSidecarName));
  ASSERT_TRUE(der.has_value()) << der.error().message();
  EXPECT_EQ(der->Entries.size(), 2u * kEach);
  EXPECT_EQ(der->Dim, 3);
  for (const Entry& e : cat->Entries) {
    EXPECT_EQ(e.Title, "Title of " + e.Path);
    const DerivedEntry& d = der->Entries.at(e.Path);
    EXPECT_EQ(d.EmbedText, e.EmbedText()) << e.Path;
    EXPECT_EQ(d.Vector, Vector(std::vector<float>{static_cast<float>(d.EmbedText.size()), 0.5f, 0.25f}))
        << e.Path;
  }
  // This process reloads what the others committed.
  EXPECT_EQ(store->Catalog().Header.Revision, 2 * kEach);
  EXPECT_EQ(store->Docs().size(), 2u * kEach);
  EXPECT_EQ(store->Sidecar(), *der);
}

// A person edits catalog.md while another process's commit is between its read and its write (it
// is computing vectors): the edit is merged, not lost.
TEST(Processes, HandEditBetweenReadAndWriteSurvives) {
  TempDir tmp;
  auto store = NewStore(tmp.path()).value();
  ASSERT_TRUE(
      store->Reconcile(Context(), {.Corpus = "docs", .Fresh = {fresh_entry("a.md", "A", "Extracted.")}}));

  Helper other({"commit-paused", tmp.path(), "b.md"});
  ASSERT_EQ(other.read_line(), "embedding");
  std::string text = tmp.read("catalog.md");
  text.replace(text.find("> Extracted.\n"), 13, "> Written by a person.\n");
  tmp.write("catalog.md", text);
  other.send("go\n");
  EXPECT_EQ(other.read_line(), "attempts 1");
  ASSERT_EQ(other.wait(), 0);

  const Catalog cat = store->Catalog();
  EXPECT_EQ(cat.Header.Revision, 2);
  ASSERT_EQ(cat.Entries.size(), 2u);
  EXPECT_EQ(cat.Entries[0].Summary, "Written by a person.");
  EXPECT_EQ(cat.Entries[1].Path, "b.md");
  EXPECT_EQ(cat.Entries[1].Title, "Title of b.md");

  // The next run of this process keeps the edit too.
  ASSERT_TRUE(
      store->Reconcile(Context(), {.Corpus = "docs", .Fresh = {fresh_entry("a.md", "A", "Extracted.")}}));
  EXPECT_EQ(ParseCatalog(tmp.read("catalog.md")).value().Get("a.md")->Summary, "Written by a person.");
}

}  // namespace
}  // namespace tessarune::kb
