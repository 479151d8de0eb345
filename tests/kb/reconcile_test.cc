/*
 * Runs Store::Reconcile against a real temporary directory and checks what a commit leaves in
 * catalog.md, in the sidecar file and in the store's memory. A typical test commits fresh entries,
 * changes the files as a person would, commits again and compares the result's counts with the
 * files parsed anew. The sidecar's record of the last run is what tells a hand edit from extracted
 * text, so the order of runs within a test matters. Later tests replace the catalog writer or the
 * embedding callback to place a save at an exact moment, hold the write lock, or run readers
 * alongside.
 */
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/text.h"
#include "fixtures.h"
#include "kb/internal.h"
#include "kb/store.h"
#include "support/temp_dir.h"

namespace tessarune::kb {
namespace {

using tessarune::testing::TempDir;
using testing::embed_missing;
using testing::fresh_entry;
using testing::Recorder;
using testing::vector_for;

// A store in a temporary directory, with the edits a person makes to catalog.md in an editor.
class ReconcileTest : public ::testing::Test {
 protected:
  // Can be called again in a test: the new store opens the same directory with other options, so
  // it starts from the files the previous one committed. The log is shared by both stores.
  void open(std::vector<Store::Option> options = {}) {
    options.push_back(WithLogger(logging::Logger(log)));
    store = NewStore(tmp.path(), options).value();
  }
  void SetUp() override { open(); }

  // With embed set to false the request carries no callback at all, which is a different case from
  // a callback that returns no vectors. The callback is bound to the store that is open now, so
  // call this after open, not before.
  Result<ReconcileResult> run(std::vector<Entry> fresh, bool embed = true,
                              std::vector<std::string> scope = {}) {
    ReconcileRequest req{.Corpus = "docs", .Fresh = std::move(fresh), .Scope = std::move(scope)};
    if (embed) req.Embed = embed_missing(store);
    return store->Reconcile(Context(), req);
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
  // run the test goes on with a default result, so the first reported failure is the one to read.
  ReconcileResult ok_run(std::vector<Entry> fresh, bool embed = true, std::vector<std::string> scope = {}) {
    auto r = run(std::move(fresh), embed, std::move(scope));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(ReconcileResult{});
  }

  std::string catalog_path() const { return tmp / "catalog.md"; }
  std::string catalog_file() const { return tmp.read("catalog.md"); }
  // Parses the file anew on each call, so a check through it sees what was persisted and not what
  // the store holds in memory.
  Catalog on_disk() const { return ParseCatalog(catalog_file()).value(); }
  Derived sidecar_on_disk() const { return decode_sidecar(tmp.read(kSidecarName)).value(); }
  Entry entry(const std::string& path) const {
    auto e = on_disk().Get(path);
    EXPECT_TRUE(e.has_value()) << path;
    return e.value_or(Entry{});
  }

  // Replaces one line of catalog.md as an editor would (no lock, no temporary file).
  void edit(std::string_view from, std::string_view to) const {
    // Replaces the first match only, so the text given must be specific enough to hit the intended
    // entry. A missing text fails the test, but the ASSERT returns from this helper and not from
    // its caller.
    std::string text = catalog_file();
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    tmp.write("catalog.md", text);
  }

  // Declared first and so destroyed last: the store goes away while its directory still exists.
  TempDir tmp;
  std::shared_ptr<Recorder> log = std::make_shared<Recorder>();
  std::shared_ptr<Store> store;
};

TEST_F(ReconcileTest, FirstCommitIntoAnEmptyStore) {
  // Passed in reverse order of path, so that finding a.md first in the catalog below proves the
  // commit sorts by path.
  const ReconcileResult r = ok_run({fresh_entry("b.md", "B"), fresh_entry("a.md", "A", "About A.")});
  EXPECT_EQ(r.Added, 2);
  EXPECT_EQ(r.ReEmbedded, 2);
  EXPECT_EQ(r.Unchanged, 0);
  EXPECT_EQ(r.Removed, 0);
  EXPECT_EQ(r.Attempts, 1);
  EXPECT_TRUE(r.Warnings.empty());

  const Catalog cat = on_disk();
  EXPECT_EQ(cat.Header.Revision, 1);
  EXPECT_EQ(cat.Header.Corpus, "docs");
  EXPECT_EQ(cat.Header.Writer.size(), 6u);
  EXPECT_FALSE(cat.Header.Created.is_zero());
  EXPECT_FALSE(cat.Header.Updated.is_zero());
  ASSERT_EQ(cat.Entries.size(), 2u);
  EXPECT_EQ(cat.Entries[0],
            (Entry{.Path = "a.md", .Title = "A", .Summary = "About A.", .MTime = 1, .Size = 1}));

  const Derived der = sidecar_on_disk();
  EXPECT_EQ(der.IndexVersion, 2);
  // The request sets no dimension, so the 4 can only come from the vectors that were supplied.
  EXPECT_EQ(der.Dim, 4) << "the vectors' length";
  // The embed text is the title, a line break and the summary. Without a summary it is the title
  // alone, as for b.md.
  EXPECT_EQ(der.Entries.at("a.md").Vector, vector_for("A\nAbout A."));
  EXPECT_EQ(der.Entries.at("a.md").EmbedText, "A\nAbout A.");
  EXPECT_EQ(der.Entries.at("a.md").WroteSummary, "About A.");
  // Memory and disk must agree right after a commit, since a later reload takes the sidecar from
  // disk.
  EXPECT_EQ(store->Sidecar(), der);
  EXPECT_EQ(store->Catalog().Header.Revision, 1);

  // The same input again finds both vectors current and embeds nothing, but it is still a commit:
  // the revision goes from 1 to 2.
  const ReconcileResult again = ok_run({fresh_entry("b.md", "B"), fresh_entry("a.md", "A", "About A.")});
  EXPECT_EQ(again.ReEmbedded, 0);
  EXPECT_EQ(again.Unchanged, 2);
  EXPECT_EQ(again.Added, 0);
  EXPECT_EQ(on_disk().Header.Revision, 2);
  EXPECT_EQ(on_disk().Header.Writer, cat.Header.Writer) << "the writer token is kept";
  EXPECT_EQ(on_disk().Header.Created, cat.Header.Created);
}

TEST_F(ReconcileTest, HandEditedTitleSurvivesUntilEmptied) {
  ok_run({fresh_entry("a.md", "A")});
  // The sidecar still records A as the title the last run wrote, so the differing title in the
  // catalog is taken as a person's and wins over the extracted one.
  edit("title: A\n", "title: My Own Title\n");
  const ReconcileResult r = ok_run({fresh_entry("a.md", "A")});
  EXPECT_EQ(entry("a.md").Title, "My Own Title");
  EXPECT_EQ(r.ReEmbedded, 1) << "the embed text changed with the title";
  EXPECT_EQ(store->derOf("a.md")->Vector, vector_for("My Own Title"));

  // Emptying the field hands it back to extraction: the next run fills in the fresh title again.
  edit("title: My Own Title\n", "title: \n");
  ok_run({fresh_entry("a.md", "A")});
  EXPECT_EQ(entry("a.md").Title, "A");
}

TEST_F(ReconcileTest, HandWrittenSummaryAndItsStaleMark) {
  ok_run({fresh_entry("a.md", "A", "Extracted.", 1)});
  // The fresh summary below stays "Extracted." throughout, so whatever happens to the summary or
  // its mark comes from the edits and the changing mtime.
  edit("> Extracted.\n", "> Mine.\n");
  struct Step {
    std::string edit_from, edit_to;  // a person's edit before the run, if any
    int64_t mtime;
    bool stale;
  };
  // Each row continues from the file the row before it left, so rows cannot be reordered. The mark
  // is set when the mtime moves past the one the summary was last accepted for: 1 to 2 sets it,
  // clearing it by hand at 2 holds while the mtime stays 2, and 3 sets it again. Editing the
  // summary at 3 clears it without touching the mark itself.
  const std::vector<Step> steps = {
      {"", "", 1, false},                             // kept; the document did not change
      {"", "", 2, true},                              // the document changed
      {"", "", 2, true},                              // stays stale
      {"stale: true\n", "stale: false\n", 2, false},  // the person cleared the mark
      {"", "", 3, true},                              // changed again
      {"> Mine.\n", "> Mine, updated.\n", 3, false},  // the person edited the summary
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    // The replaced text must be in the file at that step: "stale: true" is there only because the
    // rows before it set the mark.
    if (!s.edit_from.empty()) edit(s.edit_from, s.edit_to);
    ok_run({fresh_entry("a.md", "A", "Extracted.", s.mtime)});
    const Entry e = entry("a.md");
    // Rows 0 to 4 keep the first hand-written summary; row 5 is the one that replaces it.
    EXPECT_EQ(e.Summary, i < 5 ? "Mine." : "Mine, updated.") << "step " << i;
    EXPECT_EQ(e.Stale, s.stale) << "step " << i;
  }
}

TEST_F(ReconcileTest, LostSidecarCountsEverythingAsHandWritten) {
  ok_run({fresh_entry("a.md", "A", "Extracted.", 5), fresh_entry("b.md", "B", "", 5)});
  // These bytes do not decode as a sidecar, so the next run has neither vectors nor a record of
  // what was extracted before.
  tmp.write(kSidecarName, "lost");
  const ReconcileResult r =
      ok_run({fresh_entry("a.md", "New A", "Extracted.", 5), fresh_entry("b.md", "B", "", 5)});
  // Both vectors went with the sidecar, so both entries are embedded again although neither embed
  // text changed.
  EXPECT_EQ(r.ReEmbedded, 2);
  EXPECT_EQ(entry("a.md").Title, "A") << "the catalog's title counts as written by hand";
  // The mtime is 5 in both runs, so the mark does not come from a changed document. It is set
  // because nothing shows which version the summary was written for; b.md has no summary and gets
  // no mark.
  EXPECT_TRUE(entry("a.md").Stale) << "a kept summary whose history is unknown";
  EXPECT_FALSE(entry("b.md").Stale);
  // The previous run wrote a new sidecar, so this one has a history to compare with and can drop
  // the mark.
  ok_run({fresh_entry("a.md", "New A", "Extracted.", 5), fresh_entry("b.md", "B", "", 5)});
  EXPECT_FALSE(entry("a.md").Stale) << "the kept summary equals what extraction gives";
}

TEST_F(ReconcileTest, VectorsFollowTheEmbedText) {
  ok_run({fresh_entry("a.md", "A"), fresh_entry("b.md", "B")});
  ReconcileRequest req{.Corpus = "docs", .Fresh = {fresh_entry("a.md", "A"), fresh_entry("b.md", "B2")}};
  // Succeeds but supplies nothing, so any vector left after the commit must have been carried over
  // from the old record.
  req.Embed = [](const Context&, const std::vector<Entry>&) -> Result<std::map<std::string, ComputedVector>> {
    return std::map<std::string, ComputedVector>{};
  };
  const ReconcileResult r = store->Reconcile(Context(), req).value();
  // Counts b.md because its embed text changed from B to B2, even though no vector arrived for it.
  EXPECT_EQ(r.ReEmbedded, 1);
  EXPECT_EQ(r.Unchanged, 1);
  EXPECT_EQ(store->derOf("a.md")->Vector, vector_for("A")) << "an unchanged text keeps its vector";
  EXPECT_TRUE(store->derOf("b.md")->Vector.empty()) << "a changed text loses it when none is supplied";

  // b.md still lacks a vector here, but its text is unchanged and the request has no callback, so
  // it is not counted; a.md is.
  const ReconcileResult without = ok_run({fresh_entry("a.md", "A3"), fresh_entry("b.md", "B2")}, false);
  EXPECT_EQ(without.ReEmbedded, 1) << "only the changed text counts without embedding";
  EXPECT_TRUE(store->derOf("a.md")->Vector.empty());
  EXPECT_TRUE(sidecar_on_disk().Entries.at("a.md").Vector.empty());
}

TEST_F(ReconcileTest, ScopeAndBasePaths) {
  ok_run({fresh_entry("a.md", "A"), fresh_entry("b.md", "B"), fresh_entry("c.md", "C")});
  // Each path covers one case. a.md is in scope and fresh, so it is updated; b.md is in scope,
  // known and not fresh, so it is removed. c.md and d.md are fresh but out of scope: the first
  // keeps its old entry and the second is not added.
  ReconcileRequest req{
      .Corpus = "docs",
      .Fresh = {fresh_entry("a.md", "A2"), fresh_entry("c.md", "C2"), fresh_entry("d.md", "D")},
      .Scope = {"a.md", "b.md"},
      .BasePaths = std::vector<std::string>{"a.md", "b.md"}};
  const ReconcileResult r = store->Reconcile(Context(), req).value();
  EXPECT_EQ(r.Removed, 1);
  EXPECT_EQ(r.Added, 0);
  const Catalog cat = on_disk();
  ASSERT_EQ(cat.Entries.size(), 2u);
  EXPECT_EQ(cat.Entries[0].Title, "A2");
  EXPECT_EQ(cat.Entries[1].Title, "C") << "out of scope: untouched, the fresh entry ignored";
  EXPECT_FALSE(store->derOf("b.md").has_value());
  EXPECT_FALSE(cat.Get("d.md").has_value());

  // In scope and not fresh: kept when the caller did not know it, removed when it did.
  ReconcileRequest unknown{.Corpus = "docs", .Scope = {"c.md"}, .BasePaths = std::vector<std::string>{}};
  EXPECT_EQ(store->Reconcile(Context(), unknown).value().Removed, 0);
  EXPECT_TRUE(on_disk().Get("c.md").has_value());
  // Leaving BasePaths unset is not the same as an empty list: the missing entry then counts as
  // known and is removed.
  ReconcileRequest known{.Corpus = "docs", .Scope = {"c.md"}};
  EXPECT_EQ(store->Reconcile(Context(), known).value().Removed, 1);
  EXPECT_FALSE(on_disk().Get("c.md").has_value());
}

TEST_F(ReconcileTest, RefusalsLeaveTheFilesAlone) {
  struct Case {
    std::string name;
    ReconcileRequest req;
    std::string want;
  };
  // The entry equals the one committed below, vector included. The expected error shows that the
  // callback is consulted even when no text changed.
  ReconcileRequest failing_embed{.Corpus = "docs", .Fresh = {fresh_entry("a.md", "A")}};
  failing_embed.Embed = [](const Context&,
                           const std::vector<Entry>&) -> Result<std::map<std::string, ComputedVector>> {
    return fail(Error("embedding server down"));
  };
  // Only the last case names a model. The others leave it empty, which does not conflict with the
  // recorded identity, so each reaches its own error.
  const std::vector<Case> cases = {
      {"negative dimension", {.Dim = -1}, "kb: dim must not be negative, got -1"},
      {"empty path",
       {.Fresh = {fresh_entry("a.md", "A"), fresh_entry("", "Orphan \"x\"")}},
       "kb: entry with empty path (title \"Orphan \\\"x\\\"\"); the path is the primary key of a catalog "
       "entry"},
      {"failing embedding", failing_embed, "embedding server down"},
      {"another model",
       {.Model = "other/emb"},
       "kb: index at " + tmp.path() +
           " was built with model prov/emb but the config says other/emb; vectors from different models are "
           "not "
           "comparable \u2014 delete the index directory " +
           tmp.path() + " and re-run `tessarune kb index`"},
  };
  ok_run({fresh_entry("a.md", "A")});
  // Gives the index the model that the last case conflicts with. It comes before the snapshot, so
  // the comparison in the loop covers the refused runs alone.
  ASSERT_TRUE(store->SetIdentity("prov/emb", 0));
  const std::string before = catalog_file();
  for (const Case& c : cases) {
    auto r = store->Reconcile(Context(), c.req);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    EXPECT_EQ(catalog_file(), before) << c.name;
  }
  // One successful commit and four refusals leave the revision at 1; recording the identity did
  // not raise it either.
  EXPECT_EQ(store->Catalog().Header.Revision, 1);
}

TEST_F(ReconcileTest, NotACatalogIsNeverOverwritten) {
  // Written after the store was opened on an empty directory, so the commit itself has to read the
  // file again and notice the foreign content.
  tmp.write("catalog.md", "# My notes\n\nsomething a person wrote\n");
  auto r = run({fresh_entry("a.md", "A")});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("kb: parse " + catalog_path() + ": kb: not a catalog file: "))
      << r.error().message();
  EXPECT_EQ(catalog_file(), "# My notes\n\nsomething a person wrote\n");
  const auto records = log->records();
  // Exactly one record: the refusal is logged once and not repeated for further attempts.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logging::kError);
  EXPECT_EQ(records[0].message, "[kb] catalog.md is unreadable, refusing to overwrite it");
}

TEST_F(ReconcileTest, HeaderModelLinesStayAndTheSidecarCarriesTheIdentity) {
  // A valid header with no entries. The commit continues from it, going from revision 3 to 4 and
  // keeping the writer token instead of making a new one.
  tmp.write("catalog.md",
            "# Knowledge Base Catalog\n> rev 3  \u00b7  writer 0a0b0c\n"
            "> extraction rule v2  \u00b7  model hand/model (dim 3)  \u00b7  updated at \u2014\n");
  ReconcileRequest req{.Corpus = "docs", .Model = "prov/emb", .Dim = 4, .Fresh = {fresh_entry("a.md", "A")}};
  req.Embed = embed_missing(store);
  // The header's hand/model differs from the requested prov/emb, yet the run is accepted: a
  // refusal for another model goes by the recorded identity, not by these lines.
  ASSERT_TRUE(store->Reconcile(Context(), req));
  const Catalog cat = on_disk();
  EXPECT_EQ(cat.Header.Model, "hand/model");
  EXPECT_EQ(cat.Header.Dim, 3);
  EXPECT_EQ(cat.Header.Revision, 4);
  EXPECT_EQ(cat.Header.Writer, "0a0b0c");
  EXPECT_EQ(sidecar_on_disk().Model, "prov/emb");
  EXPECT_EQ(sidecar_on_disk().Dim, 4);
}

// A person's editor saves its copy while the commit replaces the file: before the rename the check
// catches it, after the rename the read-back does; either way the next attempt merges the save.
TEST(Commit, PersonsSaveDuringTheCommitIsMerged) {
  for (const bool before_rename : {true, false}) {
    SCOPED_TRACE(before_rename ? "before the rename" : "after the rename");
    TempDir dir;
    auto first = NewStore(dir.path()).value();
    ASSERT_TRUE(
        first->Reconcile(Context(), {.Corpus = "docs", .Fresh = {fresh_entry("a.md", "A", "First.")}}));
    // The editor's copy dates from revision 1 and is written back whole, as an editor does. The 9
    // is the length of the replaced line "> First." with its line break.
    std::string opened = dir.read("catalog.md");
    opened.replace(opened.find("> First.\n"), 9, "> Saved by hand.\n");
    int writes = 0;
    CatalogWriter writer = [&](const std::string& path, std::string_view data, std::string_view suffix,
                               const std::function<Result<void>()>& check) -> Result<void> {
      // Only the first write collides, so the second attempt can land. The counter also proves
      // below that there were exactly two writes.
      const bool collide = ++writes == 1;
      auto save = [&] {
        if (collide) dir.write("catalog.md", opened);
      };
      if (before_rename) {
        // The save has to come before check() runs, inside the callback, so that the check
        // compares against a file that has just changed and stops the rename.
        return persist::AtomicWrite(path, data, suffix, [&] {
          save();
          return check();
        });
      }
      // Here the rename has already happened, so the save overwrites the committed file. If the
      // write fails, TRY returns and the save is skipped.
      TRY(persist::AtomicWrite(path, data, suffix, check));
      save();
      return ok();
    };
    // A second store takes the interfering writer, so the first commit above goes through
    // undisturbed.
    auto store = NewStore(dir.path(), {WithCatalogWriter(writer)}).value();
    auto r = store->Reconcile(
        Context(),
        {.Corpus = "docs", .Fresh = {fresh_entry("a.md", "A", "Second."), fresh_entry("b.md", "B")}});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->Attempts, 2);
    EXPECT_EQ(writes, 2);
    const Catalog cat = ParseCatalog(dir.read("catalog.md")).value();
    ASSERT_EQ(cat.Entries.size(), 2u);
    EXPECT_EQ(cat.Entries[0].Summary, "Saved by hand.");
    // Both variants end at 2, since the saved copy still says revision 1. After the rename, the
    // first attempt had already written revision 2, but the save put revision 1 back and the retry
    // counted from there.
    EXPECT_EQ(cat.Header.Revision, 2) << "the attempt that landed raised the revision it read by one";
    EXPECT_EQ(store->Catalog().Entries[0].Summary, "Saved by hand.");
  }
}

TEST_F(ReconcileTest, EveryAttemptCollidingFailsWithoutOverwriting) {
  ok_run({fresh_entry("a.md", "A", "First.")});
  int saves = 0;
  CatalogWriter writer = [&](const std::string& path, std::string_view data, std::string_view suffix,
                             const std::function<Result<void>()>& check) {
    return persist::AtomicWrite(path, data, suffix, [&] {
      // Replaces the first line break, so the newest comment lands right under the first line.
      // Each save changes the file before the check, so each attempt finds it different from what
      // it read.
      edit("\n", "\n<!-- saved " + std::to_string(++saves) + " -->\n");
      return check();
    });
  };
  // The writer refers to a local counter, while the store belongs to the fixture and outlives the
  // test body; commits must therefore stay within this test.
  open({WithCatalogWriter(writer)});
  auto r = run({fresh_entry("a.md", "A", "First.")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "kb: " + catalog_path() +
                " was modified while writing (3 attempts); your edit collided with an index "
                "run \u2014 re-run `tessarune kb index`");
  EXPECT_EQ(saves, 3);
  EXPECT_NE(catalog_file().find("<!-- saved 3 -->"), std::string::npos) << "the last save is on disk";
  // All three renames were called off, so the catalog still carries the first commit's revision
  // and stays parseable despite the added comments.
  EXPECT_EQ(on_disk().Header.Revision, 1);
}

TEST_F(ReconcileTest, FailedCatalogWriteChangesNothing) {
  ok_run({fresh_entry("a.md", "A")});
  open({WithCatalogWriter(
      [](const std::string&, std::string_view, std::string_view,
         const std::function<Result<void>()>&) -> Result<void> { return fail(Error("disk full")); })});
  // The title differs from the committed one, so a commit that updated memory before the catalog
  // write succeeded would show A2 below.
  auto r = run({fresh_entry("a.md", "A2")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "kb: write " + catalog_path() + ": disk full");
  EXPECT_EQ(store->Catalog().Entries[0].Title, "A");
  EXPECT_EQ(store->derOf("a.md")->EmbedText, "A");
}

// A person saves while the vectors are computed (outside the locks): the commit merges the save,
// and the vector computed from the old text is not recorded as current.
TEST_F(ReconcileTest, VectorOfAnOutdatedTextIsNotInstalled) {
  ok_run({fresh_entry("a.md", "A", "Old."), fresh_entry("b.md", "B")});
  // The callback is handed the entry as merged with this edit, so the vector it computes belongs
  // to "Edited once."
  edit("> Old.\n", "> Edited once.\n");
  ReconcileRequest req{.Corpus = "docs",
                       .Fresh = {fresh_entry("a.md", "A", "Old."), fresh_entry("b.md", "B2")}};
  const EmbedFunc embed = embed_missing(store);
  req.Embed = [&](const Context& ctx, const std::vector<Entry>& entries) {
    auto vectors = embed(ctx, entries);
    // Saved after the vectors exist but before the commit reads the file. That is why one attempt
    // is enough: the commit merges the new text from the start and nothing collides.
    edit("> Edited once.\n", "> Edited twice, longer.\n");
    return vectors;
  };
  const ReconcileResult r = store->Reconcile(Context(), req).value();
  EXPECT_EQ(r.Attempts, 1);
  EXPECT_EQ(entry("a.md").Summary, "Edited twice, longer.");
  const DerivedEntry a = store->derOf("a.md").value();
  EXPECT_EQ(a.EmbedText, "A\nEdited twice, longer.");
  EXPECT_TRUE(a.Vector.empty()) << "the vector of \"A\\nEdited once.\" must not stand for the new text";
  // The text of b.md did not move in the meantime, so its vector from the same batch is installed.
  // Each entry is judged by itself.
  EXPECT_EQ(store->derOf("b.md")->Vector, vector_for("B2"));
  EXPECT_TRUE(sidecar_on_disk().Entries.at("a.md").Vector.empty());

  ok_run({fresh_entry("a.md", "A", "Old."), fresh_entry("b.md", "B2")});
  EXPECT_EQ(store->derOf("a.md")->Vector, vector_for("A\nEdited twice, longer.")) << "the next run embeds it";
}

// Vectors for entries a run did not extract (a summary edited by hand) are installed and counted.
TEST_F(ReconcileTest, VectorsOfEntriesOutsideTheRun) {
  ok_run({fresh_entry("a.md", "A"), fresh_entry("b.md", "B", "Extracted.")});
  edit("> Extracted.\n", "> By hand.\n");
  // The scope names only a.md, which is unchanged, so the single count must be b.md, whose embed
  // text changed by hand.
  const ReconcileResult r = ok_run({fresh_entry("a.md", "A")}, true, {"a.md"});
  EXPECT_EQ(r.ReEmbedded, 1);
  EXPECT_EQ(store->derOf("b.md")->Vector, vector_for("B\nBy hand."));
  EXPECT_EQ(store->derOf("b.md")->EmbedText, "B\nBy hand.");
}

TEST_F(ReconcileTest, ContextEndsTheCommit) {
  auto [ctx, cancel] = with_cancel(Context());
  cancel();
  auto r = store->Reconcile(ctx, {.Corpus = "docs", .Fresh = {fresh_entry("a.md", "A")}});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), ErrCanceled));
  EXPECT_FALSE(fs::exists(catalog_path()));

  // Takes the store's write lock through a handle of its own. It conflicts although it sits in the
  // same process, which lets the test play the other process.
  auto other = persist::OpenFileLock(tmp / ".lock.write").value();
  auto held = other->Try().value();
  // Bounds the wait for a lock that is not released until Reconcile has returned; without a
  // deadline the call could wait forever.
  auto [timed, stop] = with_timeout(Context(), std::chrono::milliseconds(250));
  auto waited = store->Reconcile(timed, {.Corpus = "docs", .Fresh = {fresh_entry("a.md", "A")}});
  stop();
  // Released before the assertions, since a failing ASSERT leaves the test at once.
  held();
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(is(waited.error(), ErrDeadlineExceeded));
  EXPECT_TRUE(waited.error().message().starts_with("kb: " + tmp.path() +
                                                   " is being written by another process: " + tmp.path() +
                                                   "/.lock.write is locked by another tessarune "
                                                   "process (pid "))
      << waited.error().message();
  EXPECT_FALSE(fs::exists(catalog_path()));
}

// Readers reload while this process commits: a reload that read the new catalog with the sidecar
// file of before must not land over the commit's record, in memory or in the sidecar it saves.
TEST_F(ReconcileTest, ReloadingReadersNeverLoseACommit) {
  constexpr int kCommits = 150;
  std::atomic<bool> stop = false;
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    // The index is captured by value because the loop variable changes while the thread starts.
    readers.emplace_back([&, t] {
      // Starting at t makes the three readers begin with different calls, after which each rotates
      // through all of them.
      for (int i = t; !stop; ++i) {
        if (i % 3 == 0) (void)store->Catalog();
        if (i % 3 == 1) (void)store->Docs();
        if (i % 3 == 2) (void)store->Sidecar();
      }
    });
  }
  auto path_of = [](int i) { return fmt::format("n{:03}.md", i); };
  std::vector<std::string> lost_in_memory;
  for (int i = 0; i < kCommits; ++i) {
    const std::string path = path_of(i);
    ASSERT_TRUE(run({fresh_entry(path, "T" + path, "S" + path)}, true, {path}));
    // Checked right after each commit, because a loss in memory could be repaired by a later
    // reload and would not show at the end.
    if (auto d = store->derOf(path); !d || d->Vector.empty()) lost_in_memory.push_back(path);
  }
  // Has to precede the joins, as the readers loop until they see it.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_TRUE(lost_in_memory.empty())
      << "lost in memory right after their commit: " << text::join(lost_in_memory, " ");

  // Taken once the readers are gone, so memory and disk are both at rest. Each commit was scoped
  // to its own path, so all 150 entries must still be present in both.
  const Derived memory = store->Sidecar();
  const Derived disk = sidecar_on_disk();
  for (int i = 0; i < kCommits; ++i) {
    const std::string path = path_of(i);
    for (const auto& [where, der] : {std::pair{"memory", &memory}, std::pair{"disk", &disk}}) {
      auto it = der->Entries.find(path);
      ASSERT_NE(it, der->Entries.end()) << path << " in " << where;
      EXPECT_FALSE(it->second.Vector.empty()) << path << " in " << where;
      EXPECT_EQ(it->second.WroteSummary, "S" + path) << path << " in " << where;
      // The recorded embed text must match the catalog's entry; otherwise the vector would stand
      // for a different text.
      EXPECT_EQ(it->second.EmbedText, entry(path).EmbedText()) << path << " in " << where;
    }
  }
}

// The sidecar cannot be written (the file-size limit stops it) after a good catalog write: the
// commit succeeds, memory holds the new record, and the warning is logged.
TEST_F(ReconcileTest, FailedSidecarWriteKeepsTheCommit) {
  // The lowered limit would hold for the rest of the process, so it is set in a child. Assertions
  // there would not reach the parent's results, so the child reports through its exit status.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default this signal ends the process. Ignored, it lets the write fail with an error the
    // store can handle.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {
      8192, 8192
    };
    setrlimit(RLIMIT_FSIZE, &lim);
    bool right = false;
    try {
      ReconcileRequest req{.Corpus = "docs", .Fresh = {fresh_entry("a.md", "A")}};
      // At four bytes a value, 4096 values need 16384 bytes, above the limit of 8192, while a
      // catalog with one short entry fits under it.
      req.Embed = embed_missing(store, 4096);
      auto r = store->Reconcile(Context(), req);
      const auto records = log->records();
      right = r.has_value() && fs::exists(catalog_path()) && !fs::exists(tmp / std::string(kSidecarName)) &&
              store->Sidecar().Entries.at("a.md").Vector.size() == 4096 && records.size() == 1 &&
              records[0].message == "[kb] sidecar write failed, vectors will be rebuilt next run" &&
              records[0].attr("err").starts_with("kb: write sidecar: persist: write ");
    } catch (...) {
    }
    // Leaves without running destructors or exit handlers. A normal return would carry on with the
    // test run inside the child and remove the directory the parent still uses.
    _exit(right ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // Checked apart from the status, so that a child killed by a signal is told from one whose
  // conditions did not hold.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tessarune::kb
