/*
 * Builds embedders from a declared provider and model and runs them against a fake OpenAI
 * endpoint, checking refusals, the HTTP request, the log, the callbacks and the time-outs. Two
 * helpers make the declarations, with the provider's base URL taken from the fake. A test that
 * embeds queues its reply first, then calls embed_strings and looks at what was returned or
 * recorded. The "Embedding" recorder is looked up by name and not owned by a test, so it is
 * emptied with take() before the call being observed.
 */
#include "build/embedder.h"

#include <chrono>

#include <gtest/gtest.h>

#include "framework/callbacks.h"
#include "support/callback_recorder.h"
#include "support/fake_openai.h"
#include "support/log_records.h"

namespace tessarune::build {
namespace {

using namespace std::chrono_literals;
using tessarune::testing::CallbackRecorder;
using tessarune::testing::embeddings_reply;
using tessarune::testing::FakeOpenAI;
using tessarune::testing::FakeReply;

// A zero time-out, the default here, counts as not set, so the next source in line decides. The
// base URL belongs to the given fake, which has to stay alive while the embedder is used.
decl::Provider provider(const FakeOpenAI& fake, std::chrono::nanoseconds timeout = {}) {
  return decl::Provider{
      .ID = "local", .APIKey = "sk-secret-123", .BaseURL = fake.base_url(), .Timeout = {timeout}};
}

// The dimension of 3 matches the three-number vectors the fake replies with.
decl::Model embedding_model(std::chrono::nanoseconds timeout = {}) {
  return decl::Model{.ID = "embed-small", .Kind = "embedding", .Dimensions = 3, .Timeout = {timeout}};
}

// No reply is queued, because each refusal comes from NewEmbedder itself, before an embedder
// exists. The null checks name the argument that is missing.
TEST(NewEmbedder, RefusesWhatIsNotAnEmbeddingModel) {
  FakeOpenAI fake;
  const decl::Provider p = provider(fake);
  const decl::Model m = embedding_model();
  EXPECT_EQ(NewEmbedder(Context(), nullptr, &m, std::nullopt, false).error().message(),
            "llm: provider is nil");
  EXPECT_EQ(NewEmbedder(Context(), &p, nullptr, std::nullopt, false).error().message(), "llm: model is nil");
  const decl::Model chat{.ID = "gpt", .Kind = "chat"};
  EXPECT_EQ(NewEmbedder(Context(), &p, &chat, std::nullopt, false).error().message(),
            "llm: model \"gpt\" is kind \"chat\", not embedding; a chat endpoint has no /embeddings route");
  // A model without a kind is refused like a chat model; it is not taken for an embedding model
  // because it was passed here.
  const decl::Model blank{.ID = "gpt"};
  EXPECT_EQ(NewEmbedder(Context(), &p, &blank, std::nullopt, false).error().message(),
            "llm: model \"gpt\" is kind \"\", not embedding; a chat endpoint has no /embeddings route");
}

TEST(NewEmbedder, EmbedsOverHttpThroughTheRequestLog) {
  FakeOpenAI fake;
  // One vector for each of the two texts below, in the same order.
  fake.push(embeddings_reply({{1, 2, 3}, {4, 5, 6}}));
  const decl::Provider p = provider(fake);
  const decl::Model m = embedding_model();
  auto log = std::make_shared<tessarune::testing::LogRecords>();
  // The last argument turns on the dump of request bodies, which this test looks for in the log;
  // the other tests pass false.
  auto e = NewEmbedder(Context(), &p, &m, logging::Logger(log), true).value();
  EXPECT_EQ(e->type(), "OpenAICompat");
  EXPECT_TRUE(e->callbacks_enabled());
  EXPECT_EQ(e->dimensions(), 3);

  CallbackRecorder::of("Embedding").take();
  const std::vector<std::string> texts = {"first", "second"};
  auto vectors = e->embed_strings(Context(), texts);
  ASSERT_TRUE(vectors) << vectors.error().message();
  EXPECT_EQ(*vectors, (std::vector<std::vector<double>>{{1, 2, 3}, {4, 5, 6}}));
  // The context has no run information, so the embedder reports under its own name and type,
  // written as name/type in the start event.
  EXPECT_EQ(
      CallbackRecorder::of("Embedding").take(),
      (std::vector<std::string>{"start OpenAICompatEmbedding/OpenAICompat", "end OpenAICompatEmbedding"}));

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.path, "/v1/embeddings");
  EXPECT_EQ(req.header("authorization"), "Bearer sk-secret-123");
  EXPECT_EQ(req.json()["model"], "embed-small");
  EXPECT_EQ(req.json()["input"], nlohmann::json::array({"first", "second"}));
  // The declared 3 is what dimensions() reports, but it is not sent to the endpoint.
  EXPECT_FALSE(req.json().contains("dimensions"));

  const auto requested = log->with_message("[llm] request");
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_EQ(tessarune::testing::attr_text(requested[0], "provider"), "local");
  bool dumped = false;
  for (const logging::Record& r : log->all()) {
    // Both conditions must hold for one record: the prefix marks a body dump, and "first" shows
    // that it holds the real input.
    dumped = dumped ||
             (r.message.starts_with("[llm] request body: ") && r.message.find("first") != std::string::npos);
    // The key does go out in the authorization header checked above, so it must be kept out of
    // every record, in the message and in the attributes alike.
    EXPECT_EQ(r.message.find("sk-secret-123"), std::string::npos) << r.message;
    for (const logging::Attr& a : r.attrs) EXPECT_EQ(a.value.str().find("sk-secret-123"), std::string::npos);
  }
  EXPECT_TRUE(dumped) << "the body is dumped on request";
}

TEST(NewEmbedder, ReportsUnderTheCallersRunInformationAndPassesFailuresOn) {
  FakeOpenAI fake;
  fake.push(tessarune::testing::error_reply(503, "overloaded"));
  const decl::Provider p = provider(fake);
  const decl::Model m = embedding_model();
  auto e = NewEmbedder(Context(), &p, &m, std::nullopt, false).value();
  CallbackRecorder::of("Embedding").take();
  // Run information already in the context replaces the embedder's own, so the events below read
  // Query/X.
  const Context ctx =
      framework::with_run_info(Context(), {.name = "Query", .type = "X", .component = "Embedding"});
  const std::vector<std::string> texts = {"q"};
  auto r = e->embed_strings(ctx, texts);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("overloaded"), std::string::npos) << r.error().message();
  const auto seen = CallbackRecorder::of("Embedding").take();
  // Exactly a start and an error: a failed call reports no end event, and its error event carries
  // the same message as the returned error.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "start Query/X");
  EXPECT_EQ(seen[1], "error Query " + r.error().message());
}

// The model's time-out wins over the provider's, which wins over the default.
TEST(NewEmbedder, TimeOutOfTheModelThenTheProvider) {
  // In the first row the reply takes 2s: the provider's 10s would let it through, so the failure
  // shows that the model's 200ms applies. In the second, the model's zero falls back to the
  // provider's 200ms. In the third both are zero and a 700ms reply still arrives, so zero does not
  // mean giving up at once.
  const struct {
    std::string name;
    std::chrono::nanoseconds provider_timeout, model_timeout, delay;
    bool answered;
  } cases[] = {
      {"model", 10s, 200ms, 2s, false},
      {"provider", 200ms, 0s, 2s, false},
      {"default", 0s, 0s, 700ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOpenAI fake;
    FakeReply slow = embeddings_reply({{1, 0, 0}});
    slow.delay = std::chrono::duration_cast<std::chrono::milliseconds>(c.delay);
    fake.push(slow);
    const decl::Provider p = provider(fake, c.provider_timeout);
    const decl::Model m = embedding_model(c.model_timeout);
    auto e = NewEmbedder(Context(), &p, &m, std::nullopt, false).value();
    const std::vector<std::string> texts = {"q"};
    const auto start = std::chrono::steady_clock::now();
    auto r = e->embed_strings(Context(), texts);
    EXPECT_EQ(r.has_value(), c.answered) << (r ? "" : r.error().message());
    if (!c.answered) {
      // Giving up before the 2s delay has passed shows that the time-out ended the call, not a
      // late reply.
      EXPECT_LT(std::chrono::steady_clock::now() - start, c.delay);
    }
  }
}

}  // namespace
}  // namespace tessarune::build
