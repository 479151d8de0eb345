/*
 * Checks how the file retriever scores, orders and converts the documents of a store, and how
 * Query turns the result into outlines. Tests commit entries with hand-picked vectors through put,
 * build a retriever over the same store and compare short "path score" strings. A recording
 * embedder supplies the query vector and shows whether it was asked at all. The last two tests
 * compare the retriever's scores with scoreDoc on generated data and query from several threads
 * while commits land.
 */
#include <atomic>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "embedder.h"
#include "fixtures.h"
#include "framework/callbacks.h"
#include "kb/retriever.h"
#include "kb/score.h"
#include "support/callback_recorder.h"
#include "support/temp_dir.h"

namespace tessarune::kb {
namespace {

using tessarune::testing::CallbackRecorder;
using tessarune::testing::TempDir;
using testing::RecordingEmbedder;

class RetrieveTest : public ::testing::Test {
 protected:
  // The directory's name matters: the configuration test compares the retriever's Index with
  // "index".
  void SetUp() override { store = NewStore(tmp / "index", {WithLogger(logging::Logger(log))}).value(); }

  // Commits entries with the given vectors (none for a path that is not listed).
  void put(std::vector<Entry> entries, std::map<std::string, std::vector<float>> vectors = {}) {
    ReconcileRequest req{.Corpus = "docs"};
    // The scope is exactly the paths given, so a later put adds to the store without removing what
    // earlier ones committed. It is filled before the entries are moved away.
    for (const Entry& e : entries) req.Scope.push_back(e.Path);
    req.Fresh = std::move(entries);
    req.Embed = [vectors](const Context&, const std::vector<Entry>& merged) {
      std::map<std::string, ComputedVector> out;
      for (const Entry& e : merged) {
        auto it = vectors.find(e.Path);
        // The embed text goes along with the vector, so the commit can tell which text the vector
        // was computed from.
        if (it != vectors.end()) out[e.Path] = {Vector(it->second), e.EmbedText()};
      }
      return Result<std::map<std::string, ComputedVector>>(out);
    };
    ASSERT_TRUE(store->Reconcile(Context(), req));
  }
  std::shared_ptr<FileRetriever> retriever(RetrieverConfig cfg = {}) {
    // Sets the store for every configuration, so a test names just the fields it is about.
    cfg.Store = store;
    return NewRetriever(Context(), std::make_shared<RetrieverConfig>(std::move(cfg))).value();
  }
  // "path score" of each document.
  static std::vector<std::string> ranked(const Result<std::vector<Document>>& docs) {
    // A failed retrieval is reported here and yields an empty list, so the caller's comparison
    // still runs. Scores are rounded to two digits; exact equality is left to the scoreDoc test.
    EXPECT_TRUE(docs.has_value()) << docs.error().message();
    std::vector<std::string> out;
    for (const Document& d : docs.value_or(std::vector<Document>{}))
      out.push_back(fmt::format("{} {:.2f}", d.id, d.score()));
    return out;
  }

  TempDir tmp;
  std::shared_ptr<testing::Recorder> log = std::make_shared<testing::Recorder>();
  std::shared_ptr<Store> store;
  std::shared_ptr<RecordingEmbedder> embedder = std::make_shared<RecordingEmbedder>();
};

TEST_F(RetrieveTest, NewRetrieverChecksAndFillsItsConfiguration) {
  EXPECT_EQ(NewRetriever(Context(), nullptr).error().message(), "kb: retriever config not provided");
  EXPECT_EQ(NewRetriever(Context(), std::make_shared<RetrieverConfig>()).error().message(),
            "kb: store not provided for file retriever");
  // The configuration is shared, and the retriever writes its defaults into this very object,
  // which is how they can be read back below.
  auto cfg = std::make_shared<RetrieverConfig>(RetrieverConfig{.Store = store});
  ASSERT_TRUE(NewRetriever(Context(), cfg));
  EXPECT_EQ(cfg->TopK, 5);
  EXPECT_EQ(cfg->VectorField, "vector_content");
  EXPECT_EQ(cfg->ReturnFields, (std::vector<std::string>{"content", "vector_content"}));
  EXPECT_TRUE(cfg->DocumentConverter);

  cfg = std::make_shared<RetrieverConfig>(RetrieverConfig{.Store = store, .TopK = -2});
  EXPECT_EQ(NewRetriever(Context(), cfg).error().message(), "kb: top k must be positive, got -2");
  // Index has to equal the last component of the store's directory, not its full path.
  cfg = std::make_shared<RetrieverConfig>(RetrieverConfig{.Store = store, .Index = "other"});
  EXPECT_EQ(NewRetriever(Context(), cfg).error().message(),
            "kb: retriever index \"other\" does not match store dir \"index\"");
  cfg->Index = "index";
  EXPECT_TRUE(NewRetriever(Context(), cfg));

  // Nothing was logged up to here, so the one record below belongs to the threshold. Combining it
  // with an embedding is a warning and not an error: the retriever is still created.
  EXPECT_TRUE(log->records().empty());
  cfg = std::make_shared<RetrieverConfig>(
      RetrieverConfig{.Store = store, .DistanceThreshold = 0.3, .Embedding = embedder});
  ASSERT_TRUE(NewRetriever(Context(), cfg));
  ASSERT_EQ(log->records().size(), 1u);
  EXPECT_EQ(log->records()[0].level, logging::kWarn);
  EXPECT_EQ(log->records()[0].message,
            "[kb] DistanceThreshold is ignored while an embedding is configured; the fused score has no "
            "cosine-distance dimension (see docs/kb-design.md \u00a78.4)");
}

TEST_F(RetrieveTest, LexicalRankingWithoutVectors) {
  put({{.Path = "c.md", .Title = "Install guide"},
       {.Path = "a.md", .Title = "Overview", .Summary = "How to install it."},
       {.Path = "b.md", .Title = "Install notes"},
       {.Path = "d.md", .Title = "Unrelated"}});
  // An embedder is configured on purpose, to show at the end that it is not called while no
  // document has a vector.
  auto r = retriever({.Embedding = embedder});
  // Equal scores by path; matching is case-sensitive; a whole word of a summary scores 0.8.
  EXPECT_EQ(ranked(r->retrieve(Context(), "Install", {})),
            (std::vector<std::string>{"b.md 1.00", "c.md 1.00", "a.md 0.00", "d.md 0.00"}));
  EXPECT_EQ(ranked(r->retrieve(Context(), "install", {})),
            (std::vector<std::string>{"a.md 0.80", "b.md 0.00", "c.md 0.00", "d.md 0.00"}));
  // Documents that score 0 are not filtered out: b.md fills the second place.
  EXPECT_EQ(ranked(r->retrieve(Context(), "install", {.top_k = 2})),
            (std::vector<std::string>{"a.md 0.80", "b.md 0.00"}));
  // Only punctuation: no terms, every score 0, the first by path.
  EXPECT_EQ(ranked(r->retrieve(Context(), "?!", {.top_k = 3})),
            (std::vector<std::string>{"a.md 0.00", "b.md 0.00", "c.md 0.00"}));
  // An explicit 0 means no documents. It does not fall back to the default of 5 that an unset TopK
  // in the configuration gets.
  EXPECT_TRUE(ranked(r->retrieve(Context(), "Install", {.top_k = 0})).empty());
  // No document has a vector: the query is not embedded.
  EXPECT_TRUE(embedder->requests().empty());
}

TEST_F(RetrieveTest, VectorsFuseWithTheLexicalScore) {
  // Against the query vector (1, 0): cos 0.8 for x and y, 0 for z; w has another length.
  put({{.Path = "x.md", .Title = "Nothing shared"},
       {.Path = "y.md", .Title = "alpha"},
       {.Path = "z.md", .Title = "alpha q1"},
       {.Path = "w.md", .Title = "alpha q1"},
       {.Path = "v.md", .Title = "no vector"}},
      {{"x.md", {0.8f, 0.6f}}, {"y.md", {0.8f, 0.6f}}, {"z.md", {0, 1}}, {"w.md", {1, 0, 0}}});
  embedder->answer_with({1, 0});
  // Above the number of documents, so that the ones at the bottom of the ranking are checked too.
  auto r = retriever({.TopK = 10, .Embedding = embedder});
  // Ten terms make the lexical scores easy to follow: one match gives 0.1, two give 0.2. The
  // halves apply only when a document has both a cosine and a lexical match, so x.md keeps its
  // full 0.8 and ranks above y.md, which shares a word but gets 0.45. The vector of w.md has three
  // values against the query's two, so it is scored as if it had none.
  const auto docs = r->retrieve(Context(), "alpha q1 q2 q3 q4 q5 q6 q7 q8 q9", {});
  // x: bare cosine 0.8; y: lexical 0.1, so 0.5*0.8 + 0.05; z: 0.5*0 + 0.5*0.2; w: lexical 0.2 alone;
  // v has no vector.
  EXPECT_EQ(ranked(docs),
            (std::vector<std::string>{"x.md 0.80", "y.md 0.45", "w.md 0.20", "z.md 0.10", "v.md 0.00"}));
  // One request with one text: the query is embedded once, not once per document.
  ASSERT_EQ(embedder->requests().size(), 1u);
  EXPECT_EQ(embedder->requests()[0], (std::vector<std::string>{"alpha q1 q2 q3 q4 q5 q6 q7 q8 q9"}));
  EXPECT_EQ(embedder->last_run_info()->component, "Embedding");

  // The default converter: content, the vector, the path as source.
  const Document& x = docs->front();
  EXPECT_EQ(x.content, "Nothing shared");
  // The expected values are floats widened to double, as the stored ones are; the double literals
  // 0.8 and 0.6 would not compare equal.
  EXPECT_EQ(x.dense_vector, (std::vector<double>{0.8f, 0.6f}));
  EXPECT_EQ(std::any_cast<std::string>(x.metadata.at("source")), "x.md");
  // The entry is attached only when kb_entry is among the return fields, and the defaults do not
  // include it.
  EXPECT_FALSE(x.metadata.contains("kb_entry"));
  EXPECT_TRUE(docs->back().dense_vector.empty());
}

TEST_F(RetrieveTest, TheThresholdAppliesOnlyWithoutAnEmbedder) {
  put({{.Path = "a.md", .Title = "alpha beta"},
       {.Path = "b.md", .Title = "alpha"},
       {.Path = "c.md", .Title = "none"}},
      {{"a.md", {1, 0}}});
  // No embedder is configured, so the threshold is in force. c.md scores 0 and drops out.
  auto lexical = retriever({.DistanceThreshold = 0.5});
  // b scores exactly 0.5 and stays.
  EXPECT_EQ(ranked(lexical->retrieve(Context(), "alpha beta", {})),
            (std::vector<std::string>{"a.md 1.00", "b.md 0.50"}));
  // The threshold of a single call replaces the configured 0.5, so b.md no longer passes.
  EXPECT_EQ(ranked(lexical->retrieve(Context(), "alpha beta", {.score_threshold = 0.9})),
            (std::vector<std::string>{"a.md 1.00"}));
  // The embedder comes with the call and switches the threshold off, so c.md returns with 0. The
  // query vector is at a right angle to a.md's, giving 0.5*0 + 0.5*1 = 0.5. That ties with the
  // purely lexical 0.5 of b.md, and the path decides.
  embedder->answer_with({0, 1});
  EXPECT_EQ(ranked(lexical->retrieve(Context(), "alpha beta", {.embedder = embedder})),
            (std::vector<std::string>{"a.md 0.50", "b.md 0.50", "c.md 0.00"}));
}

TEST_F(RetrieveTest, FailuresReturnNoDocumentsAndAreReported) {
  // The document needs a vector, otherwise the query would not be embedded and the failures below
  // would not occur.
  put({{.Path = "a.md", .Title = "alpha"}}, {{"a.md", {1, 0}}});
  // Empties the recorder, so that the comparison below sees the events of this retrieval alone.
  CallbackRecorder::of("Retriever").take();
  const Error boom("embedder down");
  embedder->fail_with(boom);
  auto failing = retriever({.Embedding = embedder});
  auto r = failing->retrieve(Context(), "alpha", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "kb: embedding query failed: embedder down");
  // The message gains a prefix, but the original error must stay recognisable to callers that test
  // for it.
  EXPECT_TRUE(is(r.error(), boom));
  EXPECT_EQ(CallbackRecorder::of("Retriever").take(),
            (std::vector<std::string>{"start FileRetriever/File alpha",
                                      "error FileRetriever kb: embedding query failed: embedder down"}));

  auto short_embedder = std::make_shared<RecordingEmbedder>();
  // Makes the embedder answer with no vector for the one query, which has to be an error and not
  // an access to a missing element.
  short_embedder->answer_short();
  EXPECT_EQ(retriever({.Embedding = short_embedder})->retrieve(Context(), "alpha", {}).error().message(),
            "kb: invalid vector count for one query, got=0");

  // An unknown field does not stop the retriever from being created; the error appears with the
  // first retrieval.
  auto body = retriever({.ReturnFields = {"content", "body"}});
  EXPECT_EQ(body->retrieve(Context(), "alpha", {}).error().message(),
            "kb: return field \"body\" is not carried by the file retriever; known fields: content, "
            "vector_content, source, kb_entry");

  // Drops the events of the failed retrievals above. A success must then record a start and an
  // end, with no error between them.
  CallbackRecorder::of("Retriever").take();
  ASSERT_TRUE(retriever()->retrieve(Context(), "alpha", {}));
  EXPECT_EQ(CallbackRecorder::of("Retriever").take(),
            (std::vector<std::string>{"start FileRetriever/File alpha", "end FileRetriever"}));
}

// A retriever that records what it was asked and answers with fixed documents.
class FixedRetriever final : public Retriever {
 public:
  explicit FixedRetriever(std::vector<Document> docs) : docs_(std::move(docs)) {}
  Result<std::vector<Document>> retrieve(const Context&, std::string_view query,
                                         const RetrieveOptions& opts) override {
    // Copies the text, since the view need not outlive the call.
    queries.emplace_back(query);
    top_k = opts.top_k;
    return docs_;
  }
  std::vector<std::string> queries;
  std::optional<int64_t> top_k;

 private:
  std::vector<Document> docs_;
};

TEST_F(RetrieveTest, QueryTurnsDocumentsIntoOutlines) {
  // One section more than an outline shows. SectionsTruncated is a separate count stored with the
  // entry, and it must come out beside the number omitted here.
  Entry many{.Path = "many.md", .Title = "Many", .SectionsTruncated = 2, .Links = {"b.md"}, .Stale = true};
  for (int i = 1; i <= 13; ++i) many.Sections.push_back({"Part " + std::to_string(i), i});
  // Renames the thirteenth section, the one that would be cut if the first twelve were simply
  // taken.
  many.Sections[12].Title = "Deploy";
  // Exactly at the limit of twelve, so nothing may be left out.
  Entry twelve{.Path = "twelve.md", .Title = "Twelve"};
  for (int i = 1; i <= 12; ++i) twelve.Sections.push_back({"Step " + std::to_string(i), i});
  // kb_entry is requested because the outline's title, sections and links come from the entry.
  const DocumentConverter convert = DefaultDocumentConverter({"content", "source", "kb_entry"});
  FixedRetriever fixed({convert(Context(), Match{many, {}, 0.75}).value(),
                        convert(Context(), Match{twelve, {}, 0.5}).value()});
  // The prefix is put before the question for the retriever, while the sections are picked by the
  // question alone.
  auto hits = Query(Context(), fixed, "Represent this question: ", "Deploy Step", 7);
  ASSERT_TRUE(hits) << hits.error().message();
  EXPECT_EQ(fixed.queries, (std::vector<std::string>{"Represent this question: Deploy Step"}));
  EXPECT_EQ(fixed.top_k, 7);
  ASSERT_EQ(hits->size(), 2u);

  // Picked by the query's own terms: "Deploy" keeps its place, "Part 12" loses it.
  const Hit& m = (*hits)[0];
  // Deploy matches a term and is kept. The eleven places left go to the others in their order,
  // Part 1 to Part 11, so one section of the 13 is omitted.
  ASSERT_EQ(m.Sections.size(), 12u);
  EXPECT_EQ(m.Sections.back().Title, "Deploy");
  EXPECT_EQ(m.Sections[10].Title, "Part 11");
  EXPECT_EQ(m.SectionsOmitted, 1);
  nlohmann::ordered_json j = m;
  // Replaces the list by its length to keep the expected text short. The ordered type preserves
  // the order of the keys, so the dump checks that too.
  j["sections"] = j["sections"].size();
  EXPECT_EQ(
      j.dump(),
      fmt::format(R"({{"id":"many.md","source":"many.md","title":"Many","sections":12,"sections_omitted":1,)"
                  R"("sections_truncated":2,"links":["b.md"],"stale":true,"content":{},"score":0.75}})",
                  nlohmann::json(many.EmbedText()).dump()));

  const Hit& t = (*hits)[1];
  EXPECT_EQ(t.Sections, twelve.Sections);
  nlohmann::ordered_json tj = t;
  // A count of zero is left out of the JSON instead of being written as 0.
  EXPECT_FALSE(tj.contains("sections_omitted"));
  EXPECT_EQ(tj["sections"][0].dump(), R"({"Title":"Step 1","Line":1})");

  // Without the entry a hit carries what the document has.
  FixedRetriever bare({Document{.id = "x.md", .content = "text"}});
  const Hit b = Query(Context(), bare, "", "x", 1).value().at(0);
  EXPECT_EQ(bare.queries, (std::vector<std::string>{"x"}));
  EXPECT_EQ(b.Source, "");
  EXPECT_EQ(b.Content, "text");
  EXPECT_EQ(nlohmann::ordered_json(b).dump(), R"({"id":"x.md","source":"","content":"text","score":0.0})");

  // White space alone is refused before the retriever is asked, so the number of recorded queries
  // stays at 1.
  EXPECT_EQ(Query(Context(), bare, "", " \t\n", 1).error().message(), "kb: query must not be empty");
  EXPECT_EQ(bare.queries.size(), 1u);
}

// The scan over all documents gives each one exactly scoreDoc's score.
TEST_F(RetrieveTest, EveryScoreIsScoreDocOfItsDocument) {
  // A fixed seed gives the same data in every run. The numbers are reduced with % and not with a
  // library distribution, whose results may differ between implementations.
  std::mt19937 rng(11);
  // Chosen to overlap: "al" begins "alpha" without being the same word, and "md" occurs in every
  // path. One word is not ASCII and one has an underscore.
  const std::vector<std::string> words = {"alpha", "beta", "gamma",        "al",
                                          "links", "md",   "\u914d\u7f6e", "x_1"};
  auto phrase = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += (i ? " " : "") + words[rng() % words.size()];
    return s;
  };
  auto vec = [&](size_t n) {
    std::vector<float> v(n);
    // Gives -1 to 1 in steps of 0.001: 0 becomes -1, 1000 becomes 0 and 2000 becomes 1.
    for (float& x : v) x = static_cast<float>(rng() % 2001) / 1000.0f - 1.0f;
    return v;
  };
  std::vector<Entry> entries;
  std::map<std::string, std::vector<float>> vectors;
  for (int i = 0; i < 60; ++i) {
    Entry e{.Path = fmt::format("d{:02}.md", i), .Title = phrase(2), .Summary = phrase(5)};
    if (i % 3) e.Sections.push_back({phrase(2), 3});
    if (i % 4 == 0) e.Links.push_back(phrase(1) + ".md");
    // Of the 60 entries, 12 get no vector, 7 get one of length 5 and 41 match the query's length
    // of 8. Entry 35 is divisible by both 5 and 7 and gets none.
    if (i % 5 != 0) vectors[e.Path] = vec(i % 7 == 0 ? 5 : 8);  // some without, some of another length
    entries.push_back(e);
  }
  put(entries, vectors);
  const std::vector<float> query = vec(8);
  embedder->answer_with(std::vector<double>(query.begin(), query.end()));
  // More than the 60 entries, so no document is cut off and each score can be checked.
  auto r = retriever({.TopK = 1000, .Embedding = embedder});
  for (int q = 0; q < 20; ++q) {
    const std::string text = phrase(rng() % 3 + 1);
    const auto docs = r->retrieve(Context(), text, {});
    ASSERT_TRUE(docs);
    ASSERT_EQ(docs->size(), entries.size());
    for (const Document& d : *docs) {
      // Finds the store's state for the document by its path, because the results are ordered by
      // score.
      const docState state = [&] {
        for (const docState& s : store->Docs()) {
          if (s.Entry.Path == d.id) return s;
        }
        return docState{};
      }();
      // Compares exactly and not within a tolerance. A scan that sums in another order can round
      // differently and would fail here.
      ASSERT_EQ(d.score(), scoreDoc(parseQuery(text), state.Vector.values(), query, state.Entry))
          << d.id << " " << text;
    }
  }
}

// Readers see one whole state or the next while commits land.
TEST_F(RetrieveTest, ConcurrentQueriesDuringCommits) {
  // The one document that matches the query. The others committed below score 0, so it must come
  // first in whichever state a reader sees.
  put({{.Path = "a.md", .Title = "alpha"}});
  auto r = retriever({.TopK = 100});
  std::atomic<bool> stop = false;
  std::atomic<int> bad = 0;
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        auto docs = r->retrieve(Context(), "alpha", {});
        // Counts failures in an atomic, which the main thread checks after the joins.
        if (!docs || docs->empty() || docs->front().id != "a.md") ++bad;
      }
    });
  }
  for (int i = 0; i < 30; ++i) put({{.Path = fmt::format("n{:02}.md", i), .Title = "other"}});
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
  // The first document and the 30 added ones, all within the TopK of 100: no commit removed
  // another's entry.
  EXPECT_EQ(r->retrieve(Context(), "alpha", {})->size(), 31u);
}

}  // namespace
}  // namespace tessarune::kb
