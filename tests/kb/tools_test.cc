/*
 * Runs the two knowledge base tools, kb_index and kb_search, from their JSON arguments to the text
 * a model receives. The fixture puts one store and one recording embedder under both the indexer
 * and the retriever, so what kb_index commits is what kb_search finds, and a search needs an
 * indexing step before it. One test drives the tools through a whole agent run with a scripted
 * model, while others call them singly through the tool call chain. Rendering and path conversion
 * are checked as plain functions, and the last tests follow the run lock through refusal, success
 * and failure.
 */
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "embedder.h"
#include "fixtures.h"
#include "framework/agent.h"
#include "kb/tools.h"
#include "support/fake_model.h"
#include "support/temp_dir.h"

namespace tessarune::kb {
namespace {

using tessarune::testing::FakeChatModel;
using tessarune::testing::FakeTurn;
using tessarune::testing::TempDir;
using testing::Helper;
using testing::RecordingEmbedder;

// A project root with a corpus folder "docs", its index, and both tools over them.
class ToolsTest : public ::testing::Test {
 protected:
  // The order follows the dependencies: the corpus folder and the store come first, then the
  // indexer and retriever that share the store, then the tools that wrap them.
  void SetUp() override {
    ASSERT_TRUE(fs::make_dirs(tmp / "docs"));
    store = NewStore(tmp / "data/kb/main").value();
    indexer =
        NewIndexer(Context(),
                   std::make_shared<IndexerConfig>(IndexerConfig{.Store = store, .Embedding = embedder}))
            .value();
    retriever =
        NewRetriever(
            Context(),
            std::make_shared<RetrieverConfig>(RetrieverConfig{
                .Store = store, .ReturnFields = {"content", "source", "kb_entry"}, .Embedding = embedder}))
            .value();
    // TopK is 2 so that a corpus of three documents can show the configured limit, a smaller
    // request and a larger one.
    search = NewSearchTool({.Retriever = retriever, .TopK = 2}).value();
    index = NewIndexTool(
                {.Store = store, .Indexer = indexer, .CorpusDir = tmp / "docs", .ProjectRoot = tmp.path()})
                .value();
  }
  // Goes through ToolCallChain, not straight to the tool, and takes the name from the tool's own
  // info. Errors come back as a Result, so tests can inspect both the message and the wrapped
  // cause.
  Result<std::string> call(const framework::Tool& tool, std::string args) {
    const std::string name = tool.info(Context()).value().name;
    return framework::ToolCallChain().call(Context(), tool, {name, "call_1"}, std::move(args));
  }
  // The number of result blocks of a kb_search answer.
  static size_t blocks(const std::string& text) {
    size_t n = 0;
    // The first bracket opens block 1, and each later block starts with a bracket after a blank
    // line. A bracket inside a line, such as "[+3 more]", is therefore not counted, and the answer
    // for no matches gives 0. Searching from at + 1 keeps the same match from being found twice.
    for (size_t at = text.find('['); at != std::string::npos; at = text.find("\n\n[", at + 1)) ++n;
    return n;
  }

  // Members are destroyed in reverse order, so the directory, declared first, goes last, after the
  // tools and the store have let go of their references to it.
  TempDir tmp;
  std::shared_ptr<RecordingEmbedder> embedder = std::make_shared<RecordingEmbedder>();
  std::shared_ptr<Store> store;
  std::shared_ptr<FileIndexer> indexer;
  std::shared_ptr<FileRetriever> retriever;
  std::shared_ptr<const framework::Tool> search, index;
};

TEST_F(ToolsTest, ConstructionChecksAndTheSchemasModelsSee) {
  // Each call supplies one more part than the one before, which shows the order of the checks:
  // store, indexer, corpus directory.
  EXPECT_EQ(NewSearchTool({}).error().message(), "kb: retriever not provided for kb_search");
  EXPECT_EQ(NewIndexTool({}).error().message(), "kb: store not provided for kb_index");
  EXPECT_EQ(NewIndexTool({.Store = store}).error().message(), "kb: indexer not provided for kb_index");
  EXPECT_EQ(NewIndexTool({.Store = store, .Indexer = indexer}).error().message(),
            "kb: corpus directory not provided for kb_index");

  const framework::ToolInfo s = search->info(Context()).value();
  EXPECT_EQ(s.name, "kb_search");
  EXPECT_TRUE(s.desc.starts_with("Search the project's knowledge base")) << s.desc;
  // Only query is required. top_k stays optional, because leaving it out selects the configured
  // default.
  EXPECT_EQ(s.params["required"], nlohmann::json::array({"query"}));
  EXPECT_EQ(s.params["properties"]["query"]["type"], "string");
  EXPECT_EQ(s.params["properties"]["query"]["description"],
            "A natural-language question about the project's documentation. Ask a full sentence rather than "
            "keywords \u2014 retrieval quality depends on it far more than on any tuning.");
  EXPECT_EQ(s.params["properties"]["top_k"]["type"], "integer");
  EXPECT_EQ(s.params["properties"]["top_k"]["description"],
            "How many passages to return. Omit for the configured default.");

  const framework::ToolInfo i = index->info(Context()).value();
  EXPECT_EQ(i.name, "kb_index");
  EXPECT_TRUE(i.desc.starts_with("Re-index specific files")) << i.desc;
  EXPECT_EQ(i.params["required"], nlohmann::json::array({"paths"}));
  EXPECT_EQ(i.params["properties"]["paths"]["type"], "array");
  EXPECT_EQ(i.params["properties"]["paths"]["items"]["type"], "string");
  EXPECT_EQ(
      i.params["properties"]["paths"]["description"],
      "Files to re-index, as paths relative to the project root (the same base as the corpus_dir "
      "setting), e.g. docs/config-design.md. Must not be empty \u2014 a full rebuild is not something this "
      "tool does.");
}

// A model indexes a file it changed, then searches: both calls go through an agent run.
TEST_F(ToolsTest, AnAgentIndexesAndSearches) {
  tmp.write(
      "docs/design/config.md",
      "---\ntitle: Configuration writes\ndescription: Why the write path refuses the merged view.\n---\n"
      "## Guarded writes\n\ntext\n\n## Revisions\n\nsee [other](../other.md)\n");
  tmp.write("docs/other.md", "# Other\n");
  // The scripted turns are played in order, and that order matters: the store is empty until the
  // first call has indexed both files, so searching first would find nothing.
  auto model = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{
      FakeTurn::calls({tessarune::testing::fake_call(
          "c1", "kb_index", R"({"paths":["docs/design/config.md","docs/other.md"]})")}),
      FakeTurn::calls({tessarune::testing::fake_call(
          "c2", "kb_search", R"({"query":"Why does the write path refuse writes?"})")}),
      FakeTurn::text("done"),
  });
  auto agent =
      framework::new_chat_model_agent(Context(), {.name = "helper", .model = model, .tools = {search, index}})
          .value();
  const framework::RunResult run = agent->run(
      Context(),
      {{std::make_shared<framework::Message>(framework::Message{.role = "user", .content = "go"})}, false},
      framework::AgentEventEmitter());
  ASSERT_FALSE(run.error) << run.error->message();

  std::vector<std::string> results;
  // The run returns the whole conversation, so the tool answers are picked out by role. They keep
  // the order of the calls: index first, search second.
  for (const auto& m : run.messages) {
    if (m->role == "tool") results.push_back(m->content);
  }
  ASSERT_EQ(results.size(), 2u);
  const auto indexed = json::parse(results[0]).value();
  EXPECT_EQ(indexed["Files"], 2);
  EXPECT_EQ(indexed["ReEmbedded"], 2);
  EXPECT_EQ(indexed["Total"], 2);
  EXPECT_TRUE(indexed["Warnings"].is_null());
  EXPECT_TRUE(results[1].starts_with("[1] design/config.md \u2014 Configuration writes  (score "))
      << results[1];
  // The link was written as ../other.md inside design/, and the answer shows it resolved to
  // other.md, relative to the corpus root. The description from the front matter serves as the
  // summary.
  EXPECT_NE(results[1].find("\nWhy the write path refuses the merged view.\n"
                            "sections: Guarded writes (L5) \u00b7 Revisions (L9)\nlinks: other.md\n"),
            std::string::npos)
      << results[1];
  // Both tools were offered with their schemas.
  ASSERT_FALSE(model->calls().empty());
  EXPECT_EQ(model->calls()[0].tools.size(), 2u);
}

TEST_F(ToolsTest, SearchUsesTheConfiguredTopKUnlessTheModelAsksForMore) {
  for (const char* name : {"a", "b", "c"})
    tmp.write(fmt::format("docs/{}.md", name), fmt::format("# Doc {}\n", name));
  // No paths are listed, so the indexer takes in the whole folder, all three documents.
  ASSERT_TRUE(indexer->Index(Context(), tmp / "docs", {}, {}));
  // Zero and negative values count as not given and fall back to 2. A positive value replaces the
  // default in both directions: 1 gives fewer results, and 9 gives 3 because the corpus holds no
  // more.
  const struct {
    std::string args;
    size_t blocks;
  } cases[] = {
      {R"({"query":"Doc"})", 2},
      {R"({"query":"Doc","top_k":0})", 2},
      {R"({"query":"Doc","top_k":-4})", 2},
      {R"({"query":"Doc","top_k":1})", 1},
      {R"({"query":"Doc","top_k":9})", 3},
  };
  for (const auto& c : cases) {
    auto text = call(*search, c.args);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(blocks(*text), c.blocks) << c.args << "\n" << *text;
  }
  // A query of blanks has the right type but counts as empty, so it fails with the tool's own
  // message and not as an invalid argument.
  EXPECT_EQ(call(*search, R"({"query":"  "})").error().message(), "kb: query must not be empty");
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // message, which describes the type error, is left open.
  EXPECT_EQ(
      call(*search, R"({"query":7})").error().message().rfind("tool \"kb_search\": invalid arguments: ", 0),
      0u);
}

TEST(RenderHits, TheOutlineText) {
  EXPECT_EQ(renderHits({}),
            "No matching passages. The corpus may not be indexed yet \u2014 see `tessarune kb status`.");

  // Fills each optional part of a block once: the summary has blanks to trim, both section counts
  // are set, and the score needs rounding, from 0.87654 to 0.877.
  Hit full{.ID = "guide.md",
           .Source = "guide.md",
           .Title = "Guide",
           .Summary = "  The guide.\n",
           .SectionsOmitted = 3,
           .SectionsTruncated = 4,
           .Links = {"a.md", "b.md"},
           .Stale = true,
           .Score = 0.87654};
  for (int i = 1; i <= 12; ++i) full.Sections.push_back({"S" + std::to_string(i), i == 2 ? 0 : i});
  // The title equals the source, so the heading line shows the name once, with no dash. Empty
  // summary, sections and links leave out their lines altogether.
  const Hit same{.ID = "x.md", .Source = "x.md", .Title = "x.md", .Score = 0.5};
  EXPECT_EQ(renderHits({full, same}),
            "[1] guide.md \u2014 Guide  (score 0.877)\n"
            "The guide.\n"
            "(summary is hand-written and the source file has changed since)\n"
            "sections: S1 (L1) \u00b7 S2 \u00b7 S3 (L3) \u00b7 S4 (L4) \u00b7 S5 (L5) \u00b7 S6 (L6) \u00b7 "
            "S7 (L7) "
            "\u00b7 S8 (L8) \u00b7 S9 (L9) \u00b7 S10 (L10) \u00b7 S11 (L11) \u00b7 S12 (L12)  [+3 more]\n"
            "! 4 headings were dropped when this document was indexed; they are not in the catalog\n"
            "links: a.md, b.md\n"
            "\n\n"
            "[2] x.md  (score 0.500)\n");
}

// Nothing is created on disk for these paths, so the result follows from the path text alone.
TEST(CorpusRel, MakesProjectPathsCorpusRelative) {
  const std::string root = "/abs/project", corpus = "/abs/project/docs";
  // Relative paths start at the project root, absolute ones are taken as they are, and
  // "docs//c/./d.md" is normalised to "c/d.md". Order and duplicates are kept: docs/a.md is given
  // twice and appears twice.
  EXPECT_EQ(
      CorpusRel(root, corpus, {"docs/a.md", "/abs/project/docs/b.md", "docs//c/./d.md", "docs/a.md"}).value(),
      (std::vector<std::string>{"a.md", "b.md", "c/d.md", "a.md"}));
  // The second path begins with the corpus folder but climbs out of it, so comparing prefixes
  // before normalising would let it through. The third names the parent of the corpus. The last
  // two cannot be related to the corpus at all and get the other wording.
  const struct {
    std::string path, corpus, error;
  } refused[] = {
      {"../README.md", corpus,
       "kb: ../README.md is outside the corpus /abs/project/docs; only files under the corpus can be "
       "indexed"},
      {"docs/../../x.md", corpus,
       "kb: docs/../../x.md is outside the corpus /abs/project/docs; only files under the corpus can be "
       "indexed"},
      {"docs", corpus + "/sub",
       "kb: docs is outside the corpus /abs/project/docs/sub; only files under the corpus can be indexed"},
      {"/abs/project/docs/a.md", "docs", "kb: /abs/project/docs/a.md is not under the corpus docs"},
      {"\\share\\a.md", corpus, "kb: \\share\\a.md is not under the corpus /abs/project/docs"},
  };
  for (const auto& c : refused) {
    auto r = CorpusRel(root, c.corpus, {c.path});
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The first path outside the corpus decides the error and fails the whole list, so the valid
  // docs/ok.md before it is not returned on its own.
  EXPECT_EQ(CorpusRel(root, corpus, {"docs/ok.md", "x.md", "y.md"}).error().message(),
            "kb: x.md is outside the corpus /abs/project/docs; only files under the corpus can be indexed");
}

TEST_F(ToolsTest, IndexRefusesBeforeTouchingAnything) {
  tmp.write("docs/a.md", "# A\n");
  tmp.write("README.md", "# Readme\n");
  // Another process runs on this index the whole time.
  Helper other({"hold-run", store->Dir()});
  ASSERT_EQ(other.read_line(), "held");

  // An empty list is refused before any path or lock is looked at.
  for (const char* args : {R"({"paths":[]})", R"({})", R"({"paths":null})"}) {
    EXPECT_EQ(call(*index, args).error().message(),
              "paths must not be empty: a full rebuild reads and re-embeds the whole corpus and must not run "
              "inside an agent turn; run `tessarune kb index` instead (it prints progress and is resumable)")
        << args;
  }
  // One path outside the corpus refuses the call, even though docs/a.md, listed first, could be
  // indexed.
  EXPECT_EQ(
      call(*index, R"({"paths":["docs/a.md","README.md"]})").error().message(),
      "kb: README.md is outside the corpus " + tmp / "docs" + "; only files under the corpus can be indexed");

  // These arguments are valid, so the call gets as far as the lock. The friendlier message still
  // wraps ErrLocked, which lets callers recognise the case without comparing text.
  auto busy = call(*index, R"({"paths":["docs/a.md"]})");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(is(busy.error(), persist::ErrLocked));
  EXPECT_EQ(busy.error().message(),
            "another indexing run is in progress (persist: " + store->Dir() +
                "/.lock.run is held by another tessarune process (pid " + std::to_string(other.pid()) +
                "): locked); retry after it finishes, or run `tessarune kb status` in the "
                "meantime");
  // After all the refusals nothing was committed, and no text was sent to the embedder.
  EXPECT_TRUE(store->Entries().empty());
  EXPECT_TRUE(embedder->requests().empty());
  other.close_input();
  EXPECT_EQ(other.wait(), 0);
}

TEST_F(ToolsTest, IndexReleasesTheRunLockOnEveryWayOut) {
  tmp.write("docs/a.md", "# A\n");
  auto done = call(*index, R"({"paths":["docs/a.md"]})");
  ASSERT_TRUE(done) << done.error().message();
  // Only the first counters are compared. The text after ReEmbedded is left open.
  EXPECT_TRUE(done->starts_with(R"({"Files":1,"Changed":1,"Skipped":0,"Removed":0,"ReEmbedded":1,)"))
      << *done;
  // StartRun refuses a second run of the same process as well, so its success proves that the tool
  // gave the lock back. It is released at once, or the next call would be refused.
  auto free_again = store->StartRun();
  ASSERT_TRUE(free_again) << free_again.error().message();
  (*free_again)();

  // The path lies inside the corpus, so it passes the path check and fails only when the indexer
  // looks for the file. The lock must be free after this error too.
  auto failed = call(*index, R"({"paths":["docs/missing.md"]})");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("kb: stat missing.md: ")) << failed.error().message();
  // This run is kept open on purpose, as the holder that the last call collides with.
  auto again = store->StartRun();
  ASSERT_TRUE(again) << again.error().message();

  // While this process holds the run itself, a call is refused too.
  auto held = call(*index, R"({"paths":["docs/a.md"]})");
  ASSERT_FALSE(held);
  // The text in parentheses starts with "kb: " here and with "persist: " when another process
  // holds the lock, so the two kinds of refusal can be told apart.
  EXPECT_TRUE(held.error().message().starts_with("another indexing run is in progress (kb: "))
      << held.error().message();
  (*again)();
}

}  // namespace
}  // namespace tessarune::kb
