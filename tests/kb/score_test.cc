#include <random>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "kb/docset.h"
#include "kb/score.h"

namespace tessarune::kb {
namespace {

using Terms = std::vector<std::string>;

TEST(ParseQuery, SplitsIntoWordsAndHanCharacters) {
  const struct {
    std::string query;
    Terms terms;
  } cases[] = {
      {"\u914d\u7f6e\u6587\u4ef6", {"\u914d", "\u7f6e", "\u6587", "\u4ef6"}},
      {"kb\u68c0\u7d22kb", {"kb", "\u68c0", "\u7d22"}},
      {"foo_bar2", {"foo_bar2"}},
      {"a.b", {"a", "b"}},
      {"Config config Config", {"Config", "config"}},
      {"?!., ;", {}},
      {"  caf\u00e9 na\u00efve", {"caf\u00e9", "na\u00efve"}},
      {"x\xffy", {"x", "y"}},  // an invalid byte ends a word
      {"\u0661\u0662 digits", {"\u0661\u0662", "digits"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseQuery(c.query), c.terms) << c.query;
}

TEST(HasIdentWord, NeedsNonIdentifierBytesOnBothSides) {
  EXPECT_TRUE(hasIdentWord("the config file", "config"));
  EXPECT_TRUE(hasIdentWord("config", "config"));
  EXPECT_TRUE(hasIdentWord("(config)", "config"));
  EXPECT_FALSE(hasIdentWord("configs", "config"));
  EXPECT_FALSE(hasIdentWord("_config", "config"));
  EXPECT_TRUE(hasIdentWord("reconfig config", "config"));  // the second occurrence counts
  EXPECT_FALSE(hasIdentWord("anything", ""));
  // Each neighbouring byte reads as the Latin-1 character of its value: most UTF-8 lead bytes are
  // letters then, most continuation bytes are not.
  EXPECT_FALSE(hasIdentWord("config\u2014", "config"));  // E2 reads as a letter
  EXPECT_TRUE(hasIdentWord("\u00e9config", "config"));   // A9 reads as a symbol
  EXPECT_FALSE(hasIdentWord("\u00eaconfig", "config"));  // AA reads as a letter
}

Entry outline() {
  return Entry{.Path = "a.md",
               .Title = "Install Guide",
               .Summary = "How to configure the server before the first start.",
               .Sections = {{"Prerequisites", 3}, {"Configuration", 10}},
               .Links = {"b.md"}};
}

TEST(LexScore, WeighsHeadingsWholeWordsAndTitleOrSummary) {
  const Entry e = outline();
  const struct {
    Terms terms;
    double score;
  } cases[] = {
      {{}, 0},
      {{"Guide"}, 1.0},     // title
      {{"Config"}, 1.0},    // inside a longer heading word
      {{"b"}, 1.0},         // a link
      {{"server"}, 0.8},    // a whole word of the summary
      {{"configur"}, 0.4},  // inside a summary word
      {{"config"}, 0.4},    // case-sensitive: only inside "configure"
      {{"links"}, 0.8},     // the label of the links line
      {{"absent"}, 0},
      {{"Guide", "server", "configur", "absent"}, (1.0 + 0.8 + 0.4) / 4},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(lexScore(c.terms, e), c.score) << ::testing::PrintToString(c.terms);
  EXPECT_EQ(lexScore({"links"}, Entry{.Path = "x.md", .Title = "T"}), 0);
}

TEST(Dot, SumsInDoublePrecisionOverTheShorterLengthWhateverTheTail) {
  std::mt19937 rng(7);
  std::normal_distribution<float> d;
  for (const size_t n : {0, 1, 3, 15, 16, 17, 31, 33, 384, 389}) {
    std::vector<float> a(n), b(n + 5);
    for (float& x : a) x = d(rng);
    for (float& x : b) x = d(rng);
    long double want = 0;
    for (size_t i = 0; i < n; ++i) want += static_cast<long double>(a[i]) * b[i];
    const double got = dot(a, b);
    EXPECT_NEAR(got, static_cast<double>(want), 1e-12 * (1 + std::abs(static_cast<double>(want)))) << n;
    const std::vector<double> wide(b.begin(), b.end());
    EXPECT_EQ(dot(a, wide), got) << n;  // the widened query gives the very same sum
    EXPECT_EQ(dot(b, a), got) << n;
  }
}

TEST(Cosine, ComparesOnlyVectorsOfOneLength) {
  const std::vector<float> a = {1, 0, 0}, b = {1, 1, 0}, zero = {0, 0, 0}, longer = {1, 0, 0, 0};
  EXPECT_NEAR(cosine(a, b), 1 / std::sqrt(2.0), 1e-12);
  EXPECT_EQ(cosine(a, longer), 0);
  EXPECT_EQ(cosine({}, {}), 0);
  EXPECT_EQ(cosine(a, zero), 0);
}

TEST(ScoreDoc, FusesCosineOnlyWithAMatchingTerm) {
  const Entry e{.Path = "a.md", .Title = "alpha"};
  // cos = 0.8 between these two.
  const std::vector<float> doc = {0.8f, 0.6f}, query = {1, 0};
  const double cos = cosine(doc, query);
  EXPECT_DOUBLE_EQ(scoreDoc({"zzz"}, doc, query, e), cos);                             // no term matched
  EXPECT_DOUBLE_EQ(scoreDoc({"alpha", "zzz"}, doc, query, e), 0.5 * cos + 0.5 * 0.5);  // lexical 0.5
  EXPECT_DOUBLE_EQ(scoreDoc({"alpha"}, std::vector<float>{1, 0, 0}, query, e), 1.0);   // lengths differ
  EXPECT_DOUBLE_EQ(scoreDoc({"alpha"}, {}, query, e), 1.0);
  // A bare cosine of 0.8 outranks 0.8 fused with a weak lexical match.
  EXPECT_GT(scoreDoc({"zzz"}, doc, query, e), scoreDoc({"alpha", "b", "c", "d", "zzz"}, doc, query, e));
}

TEST(PickSections, KeepsTheBestTwelveInDocumentOrder) {
  Entry e{.Path = "a.md"};
  for (int i = 1; i <= 13; ++i) e.Sections.push_back({"Part " + std::to_string(i), i});
  e.Sections[12].Title = "Part 13 setup";
  // Every heading has "Part"; only the last also has "setup", so it moves ahead of the twelfth.
  std::vector<Section> expected(e.Sections.begin(), e.Sections.begin() + 11);
  expected.push_back(e.Sections[12]);
  EXPECT_EQ(pickSections({"Part", "setup"}, kMaxHitSections, e), expected);
  // Equal scores keep document order.
  EXPECT_EQ(pickSections({"absent"}, kMaxHitSections, e),
            std::vector<Section>(e.Sections.begin(), e.Sections.begin() + 12));

  e.Sections.pop_back();
  EXPECT_EQ(pickSections({"setup"}, kMaxHitSections, e), e.Sections);
}

// The all-documents scan must give exactly lexScore of each entry, bit for bit.
TEST(DocSet, LexicalScanEqualsLexScoreOfEachEntry) {
  std::mt19937 rng(7);
  // Han characters that are not letters, a letter whose first byte reads as a symbol, and
  // separators whose bytes read as letters or are not UTF-8 at all.
  const std::vector<std::string> words = {
      "alpha",  "Alpha", "al", "beta",          "b",   "links", "md",     "x_y",    "caf\u00e9", "\u914d",
      "\u7f6e", "_",     "9",  "\u00e9t\u00e9", "lin", "a",     "\u3007", "\u2e80", "\u05d0b",   "\u00aa"};
  auto pick = [&] { return words[rng() % words.size()]; };
  auto phrase = [&](size_t n) {
    std::string s;
    const char* seps[] = {" ", "-", "", ".", "/", "\u3001", "\u2014", "\xc3", "\xff", "\u00d7"};
    for (size_t i = 0; i < n; ++i) s += (i ? seps[rng() % 10] : "") + pick();
    return s;
  };
  std::vector<docState> docs;
  for (int i = 0; i < 300; ++i) {
    Entry e{.Path = "d" + std::to_string(1000 + i) + ".md"};
    if (rng() % 4) e.Title = phrase(rng() % 3 + 1);
    if (rng() % 3) e.Summary = phrase(rng() % 6);
    for (size_t s = rng() % 4; s > 0; --s) e.Sections.push_back({phrase(rng() % 3), 0});
    for (size_t l = rng() % 3; l > 0; --l) e.Links.push_back(phrase(1) + ".md");
    docs.push_back({e, {}});
  }
  const auto set = makeDocSet(docs);
  for (int q = 0; q < 200; ++q) {
    const Terms terms = parseQuery(phrase(rng() % 4 + 1));
    const std::vector<double> fast = lexScores(*set, terms);
    ASSERT_EQ(fast.size(), docs.size());
    for (size_t i = 0; i < docs.size(); ++i) {
      ASSERT_EQ(fast[i], lexScore(terms, docs[i].Entry))
          << ::testing::PrintToString(terms) << " on " << docs[i].Entry.EmbedText();
    }
  }
}

}  // namespace
}  // namespace tessarune::kb
