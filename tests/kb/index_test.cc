/*
 * Runs the file indexer over small Markdown folders and checks its counts, the texts it sends for
 * embedding and the catalog it leaves behind. A test writes files, runs the indexer and then looks
 * at the result, the store, catalog.md and the requests kept by the recording embedder. The
 * fixture makes a new indexer for each run but keeps one store and one embedder, so a later run
 * meets what an earlier one committed, and request counts add up over the test. Failing runs are
 * checked for their message and for an index left as it was.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "embedder.h"
#include "fixtures.h"
#include "kb/indexer.h"
#include "support/temp_dir.h"

namespace tessarune::kb {
namespace {

using tessarune::testing::TempDir;
using testing::RecordingEmbedder;

// Front matter and then one "## " heading per section. The description becomes the entry's
// summary, so doc("Alpha", "About alpha.") has the embed text "Alpha\nAbout alpha.", 18 bytes;
// several tests below count on such lengths.
std::string doc(std::string_view title, std::string_view summary, std::vector<std::string> sections = {}) {
  std::string out = fmt::format("---\ntitle: {}\ndescription: {}\n---\n", title, summary);
  for (const std::string& s : sections) out += "## " + s + "\n\ntext\n";
  return out;
}

// A corpus folder and an index folder side by side, and an indexer over them.
class IndexTest : public ::testing::Test {
 protected:
  // The corpus folder has to exist even for a test that writes no file, since a whole-corpus run
  // fails on a missing one.
  void SetUp() override {
    ASSERT_TRUE(fs::make_dirs(corpus()));
    store = NewStore(tmp / "index").value();
  }
  std::string corpus() const { return tmp / "docs"; }
  void write(std::string_view rel, std::string_view content) const {
    tmp.write("docs/" + std::string(rel), content);
  }

  // A batch or chars of 0 means the default, 10 texts and 1200 bytes. A null embedder is allowed
  // and gives entries without vectors.
  std::shared_ptr<FileIndexer> indexer(std::shared_ptr<framework::Embedder> e, int64_t batch = 0,
                                       int64_t chars = 0) {
    return NewIndexer(Context(),
                      std::make_shared<IndexerConfig>(IndexerConfig{
                          .Store = store, .BatchSize = batch, .MaxBatchChars = chars, .Embedding = e}))
        .value();
  }
  // No paths means the whole corpus, which also removes entries whose files are gone; named paths
  // touch just those files.
  Result<IndexResult> run(const std::vector<std::string>& paths = {}) {
    return indexer(embedder)->Index(Context(), corpus(), {}, paths);
  }
  IndexResult ok_run(const std::vector<std::string>& paths = {}) {
    auto r = run(paths);
    // EXPECT, because ASSERT cannot be used in a function that returns a value. After a failure
    // the caller goes on with an empty result.
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(IndexResult{});
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const Entry& e : store->Entries()) out.push_back(e.Path);
    return out;
  }
  // The result as JSON, without its duration.
  static std::string counts(const IndexResult& r) {
    // The ordered type keeps the fields in the order they were written, so the dump can be
    // compared with a literal string. The duration differs from run to run; its type is checked
    // and then it is dropped.
    nlohmann::ordered_json j = r;
    EXPECT_TRUE(j["DurationMS"].is_number_integer());
    j.erase("DurationMS");
    return j.dump();
  }
  // A catalog that cannot be read gives "", so a test that searches the text has to check that it
  // found something.
  std::string catalog() const { return fs::read_file(tmp / "index/catalog.md").value_or(""); }

  TempDir tmp;
  std::shared_ptr<Store> store;
  std::shared_ptr<RecordingEmbedder> embedder = std::make_shared<RecordingEmbedder>();
};

TEST_F(IndexTest, NewIndexerChecksAndFillsItsConfiguration) {
  EXPECT_EQ(NewIndexer(Context(), nullptr).error().message(), "kb: indexer config not provided");
  EXPECT_EQ(NewIndexer(Context(), std::make_shared<IndexerConfig>()).error().message(),
            "kb: store not provided for file indexer");
  // The defaults are written back into the caller's own configuration, where the next lines read
  // them. Zero counts as not set and is filled in; a negative number is an error.
  auto cfg = std::make_shared<IndexerConfig>(IndexerConfig{.Store = store});
  ASSERT_TRUE(NewIndexer(Context(), cfg));
  EXPECT_EQ(cfg->BatchSize, 10);
  EXPECT_EQ(cfg->MaxBatchChars, 1200);
  cfg->BatchSize = -1;
  EXPECT_EQ(NewIndexer(Context(), cfg).error().message(), "kb: batch size must be positive, got -1");
  // The batch size has to be valid again, or its error would hide the one for the characters.
  cfg->BatchSize = 3;
  cfg->MaxBatchChars = -5;
  EXPECT_EQ(NewIndexer(Context(), cfg).error().message(), "kb: max batch chars must be positive, got -5");
}

// Six files are written and three are indexed: a leading dot excludes a folder but not a file, and
// the extension must be exactly ".md".
TEST_F(IndexTest, WholeCorpusRunThenAnUnchangedRepeatSendsNothing) {
  write("a.md", doc("Alpha", "About alpha.", {"Install"}));
  write("sub/b.md", doc("Beta", "About beta."));
  write("x/.draft.md", doc("Draft", "A hidden file is indexed."));
  write(".hidden/c.md", doc("Hidden", "A hidden folder is not."));
  write("notes.txt", "not markdown");
  write("UPPER.MD", doc("Upper", "The extension is case-sensitive."));

  EXPECT_EQ(counts(ok_run()),
            R"({"Files":3,"Changed":3,"Skipped":0,"Removed":0,"ReEmbedded":3,"Unchanged":0,"Attempts":1,)"
            R"("Total":3,"Warnings":null})");
  EXPECT_EQ(paths(), (std::vector<std::string>{"a.md", "sub/b.md", "x/.draft.md"}));
  // Three short texts stay under both batch limits, so they share one request.
  ASSERT_EQ(embedder->requests().size(), 1u);
  EXPECT_EQ(embedder->requests()[0].size(), 3u);
  EXPECT_NE(catalog().find("> corpus_dir: docs  "), std::string::npos);
  for (const docState& d : store->Docs())
    EXPECT_EQ(d.Vector, testing::vector_for(d.Entry.EmbedText())) << d.Entry.Path;

  // The same files again: all three are skipped by the change check and keep their vectors, so the
  // embedder still has the one request of the first run.
  EXPECT_EQ(counts(ok_run()),
            R"({"Files":3,"Changed":0,"Skipped":3,"Removed":0,"ReEmbedded":0,"Unchanged":3,"Attempts":1,)"
            R"("Total":3,"Warnings":null})");
  EXPECT_EQ(embedder->requests().size(), 1u);
}

// catalog.md holds one path a line: a name with a line break would come back as another entry.
TEST_F(IndexTest, NamesWithLineBreaksAreSkippedWithOneWarning) {
  write("a.md", doc("Alpha", "About alpha."));
  write("x\ny.md", doc("Split", "A name over two lines."));
  write("sub/z\r.md", doc("Return", "A name with a carriage return."));
  // Names are sorted, "sub/z" before "x", and their line breaks are escaped, which keeps the
  // warning itself on one line.
  const std::string warning =
      "kb: skipped 2 files whose names hold a line break, which catalog.md cannot hold: \"sub/z\\r.md\", "
      "\"x\\ny.md\"";
  // The second round shows that the warning returns on every run, not just when a file is new, and
  // that a skipped file causes no embedding.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const IndexResult r = ok_run();
    EXPECT_EQ(r.Files, 1);
    EXPECT_EQ(r.Total, 1);
    EXPECT_EQ(r.Warnings, std::vector<std::string>{warning});
    EXPECT_EQ(paths(), std::vector<std::string>{"a.md"});
    EXPECT_EQ(embedder->requests().size(), 1u) << "nothing is embedded again";
  }
  // Naming such a file does not fail the run: a.md beside it is still indexed. The warning lists
  // one name, as the other bad file was not asked for.
  const IndexResult named = ok_run({"x\ny.md", "a.md"});
  EXPECT_EQ(named.Files, 1);
  EXPECT_EQ(named.Warnings, std::vector<std::string>{
                                "kb: skipped 1 file whose name holds a line break, which catalog.md cannot "
                                "hold: \"x\\ny.md\""});
  EXPECT_EQ(paths(), std::vector<std::string>{"a.md"});
}

// An edit in catalog.md wins over the description in the file, and the entry's vector has to
// follow the edited text.
TEST_F(IndexTest, AHandEditedSummaryIsReEmbeddedAlone) {
  write("a.md", doc("Alpha", "About alpha."));
  write("b.md", doc("Beta", "About beta."));
  ok_run();
  const std::string text = catalog();
  const size_t at = text.find("> About beta.");
  ASSERT_NE(at, std::string::npos);
  // 13 is the length of "> About beta.", so exactly the old summary line is replaced.
  tmp.write("index/catalog.md", std::string(text).replace(at, 13, "> Beta, as a person sums it up."));

  const IndexResult r = ok_run();
  // No file changed, so Changed stays 0. ReEmbedded is 1 because b.md's stored vector belongs to
  // its old embed text; a.md's still fits.
  EXPECT_EQ(r.Changed, 0);
  EXPECT_EQ(r.ReEmbedded, 1);
  EXPECT_EQ(r.Unchanged, 1);
  ASSERT_EQ(embedder->requests().size(), 2u);
  EXPECT_EQ(embedder->requests()[1], (std::vector<std::string>{"Beta\nBeta, as a person sums it up."}));
}

TEST_F(IndexTest, ADeletedFileLosesItsEntry) {
  write("a.md", doc("Alpha", "About alpha."));
  write("b.md", doc("Beta", "About beta."));
  ok_run();
  // The file goes but its entry stays in the index until the next whole-corpus run compares the
  // two.
  ASSERT_EQ(::unlink((corpus() + "/b.md").c_str()), 0);
  const IndexResult r = ok_run();
  EXPECT_EQ(r.Removed, 1);
  EXPECT_EQ(r.Total, 1);
  EXPECT_EQ(paths(), (std::vector<std::string>{"a.md"}));
}

// Listing nothing would remove every entry and every hand-written summary with it.
TEST_F(IndexTest, AMissingCorpusFolderFailsAWholeCorpusRun) {
  write("a.md", doc("Alpha", "About alpha."));
  ok_run();
  const std::string before = catalog();
  ASSERT_TRUE(fs::remove_all(corpus()));

  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("kb: corpus directory {} does not exist; the index was left as it is", corpus()));
  EXPECT_EQ(catalog(), before);
  EXPECT_EQ(paths(), (std::vector<std::string>{"a.md"}));

  // A named path fails too, but on the stat of the file itself, so the message differs from that
  // of the whole-corpus run.
  auto named = run({"a.md"});
  ASSERT_FALSE(named);
  EXPECT_TRUE(named.error().message().starts_with("kb: stat a.md: stat " + corpus() + "/a.md: "))
      << named.error().message();
  EXPECT_EQ(catalog(), before);
}

// All three files differ from the index, but one is named. The total stays at 2 since c.md is not
// picked up, and b.md keeps its old summary.
TEST_F(IndexTest, NamedPathsReindexOnlyThoseFiles) {
  write("a.md", doc("Alpha", "About alpha."));
  write("b.md", doc("Beta", "About beta."));
  ok_run();
  write("a.md", doc("Alpha", "Alpha, rewritten."));
  write("b.md", doc("Beta", "Beta, rewritten but not named."));
  write("c.md", doc("Gamma", "New, not named."));

  const IndexResult r = ok_run({"a.md"});
  EXPECT_EQ(r.Files, 1);
  EXPECT_EQ(r.ReEmbedded, 1);
  EXPECT_EQ(r.Total, 2);
  EXPECT_EQ(store->Catalog().Get("a.md")->Summary, "Alpha, rewritten.");
  EXPECT_EQ(store->Catalog().Get("b.md")->Summary, "About beta.");

  // ".." cannot climb out of the corpus: the name is cleaned under the corpus root.
  tmp.write("outside.md", doc("Out", "Outside."));
  // The file does exist one level above the corpus, so a path that climbed would be indexed and
  // the run would succeed. The message quotes the name as given and the path after cleaning.
  auto climbed = run({"../outside.md"});
  ASSERT_FALSE(climbed);
  EXPECT_TRUE(
      climbed.error().message().starts_with("kb: stat ../outside.md: stat " + corpus() + "/outside.md: "))
      << climbed.error().message();

  const std::string before = catalog();
  auto missing = run({"gone.md"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("kb: stat gone.md: "));
  // The wrapped error still answers as "not found", so callers need not read its text.
  EXPECT_TRUE(fs::is_not_exist(missing.error()));
  EXPECT_EQ(catalog(), before);
}

// Three failures that come before any commit: an empty corpus path, a path to a file instead of a
// folder, and an entry that is listed but cannot be opened.
TEST_F(IndexTest, ListingAndReadingFailuresEndTheRunBeforeTheStore) {
  auto indexer_ = indexer(embedder);
  EXPECT_EQ(indexer_->Index(Context(), "", {}, {}).error().message(), "kb: corpus directory is empty");
  write("file.md", "x");
  const std::string file = corpus() + "/file.md";
  EXPECT_EQ(indexer_->Index(Context(), file, {}, {}).error().message(),
            fmt::format("kb: corpus directory {} is not a directory", file));
  // A dangling link is listed by its own details, then cannot be read.
  ASSERT_EQ(::symlink("nowhere.md", (corpus() + "/dangling.md").c_str()), 0);
  auto r = indexer_->Index(Context(), corpus(), {}, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("kb: read dangling.md: open " + corpus() + "/dangling.md: "))
      << r.error().message();
  EXPECT_FALSE(fs::exists(tmp / "index/catalog.md"));
}

// Without an embedder no vector is ever computed, so nothing counts as re-embedded.
TEST_F(IndexTest, WithoutAnEmbedderEntriesCarryNoVectorsAndNothingIsReEmbedded) {
  write("a.md", doc("Alpha", "About alpha."));
  write("b.md", doc("Beta", "About beta."));
  ok_run();  // with vectors
  write("a.md", doc("Alpha", "Alpha, rewritten."));

  // The embedder is gone after a run that stored vectors. Both entries lose theirs, b.md too
  // although its file is the same, since an old vector is not kept without an embedder.
  auto r = indexer(nullptr)->Index(Context(), corpus(), {}, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ReEmbedded, 0);
  // Unchanged counts entries that were not re-embedded, so it includes a.md, whose summary did
  // change.
  EXPECT_EQ(r->Unchanged, 2);
  EXPECT_EQ(r->Total, 2);
  for (const docState& d : store->Docs()) EXPECT_TRUE(d.Vector.empty()) << d.Entry.Path;
  EXPECT_EQ(store->Catalog().Get("a.md")->Summary, "Alpha, rewritten.");
  // This is the request of the first run; the second added none.
  EXPECT_EQ(embedder->requests().size(), 1u);
}

// A request closes when the next text would pass either limit. In "bytes", 500 + 500 = 1000 fits
// and a third text would make 1500. In "count", ten texts of 12 bytes are just 120 bytes, so the
// limit of 10 texts splits 25 files into 10, 10 and 5.
TEST_F(IndexTest, RequestsAreBoundedByBytesAndByCount) {
  const struct {
    std::string name;
    int files;
    size_t summary_bytes;
    int64_t batch;
    std::vector<size_t> sizes;
  } cases[] = {
      // Texts of 500 bytes against a budget of 1200: two fit, the third starts a new request.
      {"bytes", 3, 500 - 2, 10, {2, 1}},
      {"count", 25, 10, 10, {10, 10, 5}},
      // A text above the budget travels alone.
      {"oversized", 2, 1300, 10, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own folder, store and embedder, so no entry or request from the case
    // before is counted.
    TempDir dir;
    const std::string docs = dir / "docs";
    ASSERT_TRUE(fs::make_dirs(docs));
    for (int i = 0; i < c.files; ++i) {
      // Title "T" and a summary: the embed text is "T\n" + summary.
      dir.write(fmt::format("docs/{:02}.md", i), doc("T", std::string(c.summary_bytes, 'a' + i % 26)));
    }
    auto s = NewStore(dir / "index").value();
    auto e = std::make_shared<RecordingEmbedder>();
    // MaxBatchChars is left unset and so becomes the default of 1200 that the cases are worked out
    // for.
    auto idx = NewIndexer(Context(), std::make_shared<IndexerConfig>(
                                         IndexerConfig{.Store = s, .BatchSize = c.batch, .Embedding = e}))
                   .value();
    ASSERT_TRUE(idx->Index(Context(), docs, {}, {}));
    std::vector<size_t> sizes;
    for (const auto& req : e->requests()) sizes.push_back(req.size());
    EXPECT_EQ(sizes, c.sizes);
  }
}

// Two texts get one vector back. Even the vector that did arrive is thrown away: the catalog is
// not written and the store stays empty.
TEST_F(IndexTest, AShortAnswerFailsTheRunAndCommitsNothing) {
  write("a.md", doc("Alpha", "About alpha."));
  write("b.md", doc("Beta", "About beta."));
  embedder->answer_short();
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "kb: after 2 files this round: kb: invalid vector length, expected=2, got=1");
  EXPECT_FALSE(fs::exists(tmp / "index/catalog.md"));
  EXPECT_TRUE(store->Entries().empty());
}

TEST_F(IndexTest, AFailedRequestNamesItsBatchAndKeepsTheCause) {
  write("a.md", doc("Alpha", "About alpha."));
  write("b.md", doc("Beta", "About beta."));
  const Error boom("server said no");
  embedder->fail_with(boom);
  // Limits other than the defaults show that the message reports the configured values. Its 34
  // chars are the two embed texts, 18 for "Alpha\nAbout alpha." and 16 for "Beta\nAbout beta.".
  auto r = indexer(embedder, 5, 900)->Index(Context(), corpus(), {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "kb: after 2 files this round: kb: embedding 2 texts (34 chars, batch limit 5 texts / 900 chars) "
            "failed: server said no; lower kb.batch_size or kb.max_batch_chars, or raise the embedding "
            "server's context size");
  // The original error stays reachable through both layers of added text.
  EXPECT_TRUE(is(r.error(), boom));
  EXPECT_FALSE(fs::exists(tmp / "index/catalog.md"));
}

// The embedder notes the run information it finds in the context of its call; the indexer has to
// set it up before calling, or there would be none to read.
TEST_F(IndexTest, EmbeddingCallsCarryTheEmbedderRunInformation) {
  write("a.md", doc("Alpha", "About alpha."));
  ok_run();
  const auto info = embedder->last_run_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "RecordingEmbedding");
  EXPECT_EQ(info->type, "Recording");
  EXPECT_EQ(info->component, "Embedding");
}

// The heading map is accepted by Index but must not alter the entries: the second run passes one,
// and whole entries are compared with those of the run without it.
TEST_F(IndexTest, SplitterHeadingsChangeNothing) {
  write("a.md", doc("Alpha", "About alpha.", {"One", "Two"}));
  ok_run();
  const std::vector<Entry> plain = store->Entries();
  ASSERT_TRUE(indexer(embedder)->Index(Context(), corpus(), {{"#", "h1"}, {"##", "h2"}}, {}));
  EXPECT_EQ(store->Entries(), plain);
}

// A slash at the end does not count, and the root has no last element, so it gives "". relPath
// drops the corpus folder and the slash after it.
TEST(CorpusName, IsTheLastElement) {
  EXPECT_EQ(corpusName("/home/u/proj/docs/"), "docs");
  EXPECT_EQ(corpusName("/home/u/proj/docs"), "docs");
  EXPECT_EQ(corpusName("/"), "");
  EXPECT_EQ(relPath("/a/docs", "/a/docs/x/y.md"), "x/y.md");
}

}  // namespace
}  // namespace tessarune::kb
