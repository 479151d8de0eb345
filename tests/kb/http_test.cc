// The knowledge base against an embeddings endpoint over real HTTP.
#include <chrono>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "build/embedder.h"
#include "framework/middleware.h"
#include "kb/indexer.h"
#include "kb/retriever.h"
#include "kb/tools.h"
#include "support/fake_openai.h"
#include "support/temp_dir.h"

namespace tessarune::kb {
namespace {

using namespace std::chrono_literals;
using tessarune::testing::embeddings_reply;
using tessarune::testing::FakeOpenAI;
using tessarune::testing::TempDir;
using ::testing::HasSubstr;

// SetUp builds from the inside out: provider and model, the embedder over them, then the indexer
// over store and embedder. Provider and model are passed by pointer, so they are members declared
// before the embedder and are destroyed after it. Replies are queued by the tests themselves, one
// for each request they expect.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider = decl::Provider{.ID = "local", .APIKey = "sk-test", .BaseURL = fake.base_url()};
    // Three dimensions match the three numbers in each vector the tests queue.
    model = decl::Model{.ID = "embed", .Kind = "embedding", .Dimensions = 3};
    embedder = build::NewEmbedder(Context(), &provider, &model, std::nullopt, false).value();
    store = NewStore(tmp / "index").value();
    indexer =
        NewIndexer(Context(),
                   std::make_shared<IndexerConfig>(IndexerConfig{.Store = store, .Embedding = embedder}))
            .value();
    tmp.write("docs/config.md",
              "---\ntitle: Configuration\ndescription: The settings files and their keys.\n---\n");
    tmp.write("docs/deploy.md",
              "---\ntitle: Deploying the server\ndescription: How to deploy the server to production.\n---\n"
              "## Rollback\n\ntext\n");
    tmp.write("docs/history.md", "---\ntitle: History\ndescription: How the project began.\n---\n");
  }
  std::string corpus() const { return tmp / "docs"; }
  // Requests count from 0 in the order they reached the server, over the whole test: in the first
  // test 0 is the indexing run and 1 the query.
  std::vector<std::string> inputs(size_t request) const {
    return fake.requests().at(request).json()["input"].get<std::vector<std::string>>();
  }

  FakeOpenAI fake;
  TempDir tmp;
  decl::Provider provider;
  decl::Model model;
  std::shared_ptr<build::Embedder> embedder;
  std::shared_ptr<Store> store;
  std::shared_ptr<FileIndexer> indexer;
};

TEST_F(HttpTest, IndexThenSearchRanksTheDocumentThatSharesTheWords) {
  // Every vector points the same way, so the words decide.
  fake.push(embeddings_reply({{1, 1, 0}, {1, 1, 0}, {1, 1, 0}}));
  auto indexed = indexer->Index(Context(), corpus(), {}, {});
  ASSERT_TRUE(indexed) << indexed.error().message();
  EXPECT_EQ(indexed->ReEmbedded, 3);
  // The texts go out in path order, and the reply's vectors are matched to them by position. Each
  // text is title, description and any section headings, joined by line feeds; the body word
  // "text" is not sent.
  EXPECT_EQ(inputs(0), (std::vector<std::string>{
                           "Configuration\nThe settings files and their keys.",
                           "Deploying the server\nHow to deploy the server to production.\nRollback",
                           "History\nHow the project began."}));
  for (const docState& d : store->Docs()) EXPECT_EQ(d.Vector, Vector({1, 1, 0})) << d.Entry.Path;

  // Twice the length but the same direction as {1, 1, 0}: the cosine is 4 / (1.414 * 2.828) = 1
  // for all three documents, so the vectors cannot put deploy.md first.
  fake.push(embeddings_reply({{2, 2, 0}}));
  auto retriever =
      NewRetriever(
          Context(),
          std::make_shared<RetrieverConfig>(RetrieverConfig{
              .Store = store, .ReturnFields = {"content", "source", "kb_entry"}, .Embedding = embedder}))
          .value();
  auto search = NewSearchTool({.Retriever = retriever, .Instruction = "query: ", .TopK = 2}).value();
  auto answer = framework::ToolCallChain().call(Context(), *search, {"kb_search", "c1"},
                                                R"({"query":"How do I deploy the server?"})");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_TRUE(answer->starts_with("[1] deploy.md \u2014 Deploying the server  (score ")) << *answer;
  EXPECT_THAT(*answer, HasSubstr("\nsections: Rollback (L5)\n"));
  EXPECT_THAT(*answer, HasSubstr("\n\n[2] "));
  ASSERT_EQ(fake.requests().size(), 2u);
  // The instruction is put in front of the text sent for embedding.
  EXPECT_EQ(inputs(1), (std::vector<std::string>{"query: How do I deploy the server?"}));

  // An unchanged corpus sends nothing.
  auto again = indexer->Index(Context(), corpus(), {}, {});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ReEmbedded, 0);
  EXPECT_EQ(fake.requests().size(), 2u);
}

// Three documents are sent and two vectors come back. No vector can be matched with certainty, so
// the whole run fails, and neither the file nor the store may show a partial result.
TEST_F(HttpTest, AnAnswerWithTheWrongNumberOfVectorsCommitsNothing) {
  fake.push(embeddings_reply({{1, 0, 0}, {0, 1, 0}}));
  auto r = indexer->Index(Context(), corpus(), {}, {});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("kb: invalid vector length, expected=3, got=2"));
  EXPECT_FALSE(fs::exists(tmp / "index/catalog.md"));
  EXPECT_TRUE(store->Entries().empty());

  // A query answered with two vectors fails the search.
  fake.push(embeddings_reply({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}));
  // The failed run left nothing behind, so all three documents are sent again and need three
  // vectors.
  ASSERT_TRUE(indexer->Index(Context(), corpus(), {}, {}));
  fake.push(embeddings_reply({{1, 0, 0}, {0, 1, 0}}));
  auto retriever =
      NewRetriever(Context(),
                   std::make_shared<RetrieverConfig>(RetrieverConfig{.Store = store, .Embedding = embedder}))
          .value();
  auto q = retriever->retrieve(Context(), "deploy", {});
  ASSERT_FALSE(q);
  EXPECT_THAT(q.error().message(), HasSubstr("kb: invalid vector count for one query, got=2"));
}

// The run is cancelled while the server is still holding back its reply.
TEST_F(HttpTest, CancellingARunStopsItsRequest) {
  auto slow = embeddings_reply({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
  slow.delay = 30s;
  fake.push(slow);
  auto [ctx, cancel] = with_cancel(Context());
  // The run needs its own thread because Index blocks until the reply. The loop below waits until
  // the server has the request; an earlier cancel would test a run that never sent one.
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return indexer->Index(ctx, corpus(), {}, {}); });
  while (fake.requests().empty()) std::this_thread::sleep_for(5ms);
  const auto cancelled_at = std::chrono::steady_clock::now();
  cancel();
  // Both limits, 5 s here and 1 s below, lie far under the 30 s delay, so a run that merely waited
  // for its reply would miss them.
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 1s);
  auto r = run.get();
  ASSERT_FALSE(r);
  // The cause must still be found under whatever text the indexer wrapped around it.
  EXPECT_TRUE(is(r.error(), ErrCanceled)) << r.error().message();
  EXPECT_FALSE(fs::exists(tmp / "index/catalog.md"));
}

}  // namespace
}  // namespace tessarune::kb
