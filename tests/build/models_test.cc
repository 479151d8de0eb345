/*
 * Turns a "provider/model" ref and a loaded configuration into a chat model and checks each stage:
 * finding the declarations, choosing a timeout, merging extra request fields, stamping replies.
 * The early cases call the resolving and building functions directly. The ModelStack cases share
 * one fake endpoint, one configuration tree and the generation loaded from it. They build a model,
 * queue a reply on the endpoint, make the call, and then judge either the JSON body the endpoint
 * recorded or the message that came back. A generation does not follow later edits of the tree, so
 * a case that adds a file must load again.
 */
#include "build/models.h"

#include <chrono>

#include <gtest/gtest.h>

#include "build/call_guard.h"
#include "build/embedder.h"
#include "llm/common/common.h"
#include "message/message.h"
#include "model_tree.h"
#include "support/fake_model.h"
#include "support/fake_openai.h"
#include "support/log_records.h"

namespace tessarune::build {
namespace {

using namespace std::chrono_literals;
using framework::Message;
using framework::MessagePtr;
using nlohmann::json;
using tessarune::testing::FakeOpenAI;
using testing::ask;
using testing::ModelTree;
using testing::readAll;

TEST(Resolve, FindsBothDeclarations) {
  ModelTree tree;
  tree.provider("acme", "base_url: http://127.0.0.1:1/v1\nmodels:\n  - id: chat\n  - id: vendor/big\n");
  const spec::ConfigPtr cfg = tree.load();
  ASSERT_TRUE(cfg);
  // The second ref holds two slashes. It is cut at the first one, so "acme/vendor/big" gives
  // provider "acme" and model ID "vendor/big"; a cut at the last slash would look for a provider
  // "acme/vendor".
  for (const std::string ref : {"acme/chat", "acme/vendor/big"}) {
    SCOPED_TRACE(ref);
    auto r = Resolve(*cfg, ref);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Provider->ID, "acme");
    EXPECT_EQ(r->Provider->BaseURL, "http://127.0.0.1:1/v1");
    EXPECT_EQ("acme/" + r->Model->ID, ref);
  }
}

TEST(Resolve, ErrorsNameWhatIsMissing) {
  // This tree's main agent names "acme/chat" although no provider is declared. Loading still
  // succeeds, so the unknown provider comes to light only when a ref is resolved.
  ModelTree none;
  const spec::ConfigPtr empty = none.load();
  // Provider "b" is written before "a", yet the expected message lists "a, b": the names must come
  // out sorted, not in the order of writing.
  ModelTree two("a/m");
  two.provider("b", "base_url: http://127.0.0.1:1/v1\nmodels:\n  - id: m\n")
      .provider("a", "base_url: http://127.0.0.1:1/v1\nmodels:\n  - id: m\n");
  const spec::ConfigPtr declared = two.load();
  ASSERT_TRUE(empty && declared);
  // The cases hold references into the two generations, so both pointers have to outlive the
  // table.
  const struct {
    const spec::Config& cfg;
    std::string ref, error;
  } cases[] = {
      {*declared, "chat", "model ref \"chat\" is missing the provider prefix; expected <provider>/<model>"},
      {*declared, "a/", "model ref \"a/\" has an empty provider or model"},
      {*declared, "/m", "model ref \"/m\" has an empty provider or model"},
      {*empty, "x/m", "llm: provider \"x\" is not declared under .tessarune/llm/ (declared: none)"},
      {*declared, "x/m", "llm: provider \"x\" is not declared under .tessarune/llm/ (declared: a, b)"},
      {*declared, "a/other", "llm: provider \"a\" does not declare model \"other\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto r = Resolve(c.cfg, c.ref);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    // BuildModel must hand on the resolver's error word for word, without a prefix of its own.
    auto built = BuildModel(Context(), c.cfg, c.ref, {}, std::nullopt);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), c.error);
  }
}

TEST(FromConfig, RefusesWhatIsNoChatModel) {
  const decl::Provider provider{.ID = "acme", .BaseURL = "http://127.0.0.1:1/v1"};
  const decl::Model embed{.ID = "embed", .Kind = "embedding"};
  // The null provider has to be caught before anything is read from it; the model is null here as
  // well.
  EXPECT_EQ(FromConfig(Context(), nullptr, nullptr, std::nullopt, false).error().message(),
            "llm: provider is nil");
  EXPECT_EQ(
      FromConfig(Context(), &provider, &embed, std::nullopt, false).error().message(),
      "llm: model \"embed\" is kind embedding and cannot be built as a chat model; use llm.NewEmbedder");
  // With no model given, the kind check has nothing to refuse and the build goes on to the client,
  // which misses its URL. The outer message names the provider, while is() must still find the
  // original error inside the wrapping.
  const decl::Provider no_url{.ID = "acme"};
  auto r = FromConfig(Context(), &no_url, nullptr, std::nullopt, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "llm: build provider \"acme\": llm/common: base_url is required");
  EXPECT_TRUE(is(r.error(), llm::ErrBaseURLRequired));
}

TEST(RequestTimeout, TheModelsThenTheProvidersThenTheDefault) {
  // Each row gives the provider's timeout, the model's, then the expected result for chat and for
  // embedding. Zero and negative values both count as unset: {60s, 0s} falls back to the
  // provider's 60s, and {-1s, -1s} falls through to the defaults of 300s and 120s.
  const struct {
    std::chrono::nanoseconds provider, model, chat, embedding;
  } cases[] = {
      {0s, 0s, 300s, 120s}, {60s, 0s, 60s, 60s},    {60s, 10s, 10s, 10s},
      {0s, 10s, 10s, 10s},  {-1s, -1s, 300s, 120s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.provider.count() << "/" << c.model.count());
    const decl::Provider p{.ID = "acme", .Timeout = {c.provider}};
    const decl::Model m{.ID = "m", .Timeout = {c.model}};
    EXPECT_EQ(requestTimeout(p, &m, kDefaultChatTimeout), c.chat);
    EXPECT_EQ(requestTimeout(p, &m, kDefaultEmbeddingTimeout), c.embedding);
    // A model without a positive timeout must behave like no model at all. The rows where the
    // model sets 10s are left out, since without the model they would give the provider's value or
    // the default.
    if (c.model <= 0s) {
      EXPECT_EQ(requestTimeout(p, nullptr, kDefaultChatTimeout), c.chat);
    }
  }
}

// One endpoint whose declarations exercise every layer of the extra fields.
class ModelStack : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each layer overrides something of the one before: the provider sets b to 1 and the model
    // sets it to 2; the model sets c to 2 and level "high" sets it to 3. "deft" has no extra of
    // its own but a default level, and "think" renames the reasoning field.
    tree.provider("acme", "base_url: " + fake.base_url() +
                              "\n"
                              "extra: {a: 1, b: 1, thinking: {type: enabled, budget: 8}}\n"
                              "models:\n"
                              "  - id: chat\n"
                              "    extra: {b: 2, c: 2, temperature: 0.9, max_tokens: 99}\n"
                              "    reasoning:\n"
                              "      high: {c: 3, thinking: {type: disabled}}\n"
                              "  - id: deft\n"
                              "    reasoning:\n"
                              "      high: {c: 3}\n"
                              "    reasoning_default: high\n"
                              "  - id: think\n"
                              "    reasoning_field: reasoning\n"
                              "    reasoning_field_from: reasoning_content\n");
    // Temperature is the sole extra field here. Once an agent sets its own temperature nothing is
    // left to merge, which is the empty set one of the body cases needs.
    tree.provider("hot",
                  "base_url: " + fake.base_url() + "\nextra: {temperature: 0.9}\nmodels:\n  - id: m\n");
    cfg = tree.load();
    ASSERT_TRUE(cfg);
  }

  // A failed build is recorded and gives null, so callers assert on the pointer before they use
  // it.
  std::shared_ptr<framework::ChatModel> build(std::string_view ref, const CallIntent& intent = {}) {
    auto m = BuildModel(Context(), *cfg, ref, intent, std::nullopt);
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : nullptr;
  }

  // The body the endpoint received for one generate call.
  json bodyOf(const std::shared_ptr<framework::ChatModel>& model,
              const std::vector<MessagePtr>& messages = ask()) {
    // The reply must be queued before the call that consumes it. Reading the last recorded request
    // lets a test call this several times on the same endpoint.
    fake.push(tessarune::testing::chat_reply("ok"));
    auto r = model->generate(Context(), messages, {});
    EXPECT_TRUE(r) << r.error().message();
    return fake.requests().back().json();
  }

  FakeOpenAI fake;
  ModelTree tree;
  spec::ConfigPtr cfg;
};

// Merging replaces whole top-level values and does not descend into them. At level "high",
// thinking ends as {type: disabled}, and the provider's budget of 8 is gone.
TEST_F(ModelStack, RequestBodiesCarryTheMergedExtraFields) {
  const json enabled = {{"type", "enabled"}, {"budget", 8}};
  const struct {
    std::string name, ref;
    CallIntent intent;
    json expected;  // keys that must stand in the body with these values
    std::vector<std::string> absent;
  } cases[] = {
      {"three layers, later ones winning by top-level key",
       "acme/chat",
       {.Reasoning = "high"},
       {{"model", "chat"},
        {"a", 1},
        {"b", 2},
        {"c", 3},
        {"thinking", {{"type", "disabled"}}},
        {"temperature", 0.9},
        {"max_tokens", 99}},
       {}},
      {"a level the model does not declare adds nothing",
       "acme/chat",
       {.Reasoning = "low"},
       {{"a", 1}, {"b", 2}, {"c", 2}, {"thinking", enabled}},
       {}},
      {"the agent's own settings win over extra fields",
       "acme/chat",
       {.Temperature = 0.25f, .MaxTokens = 7},
       {{"temperature", 0.25}, {"max_tokens", 7}, {"c", 2}},
       {}},
      {"the model's default level", "acme/deft", {}, {{"model", "deft"}, {"a", 1}, {"b", 1}, {"c", 3}}, {}},
      {"the provider's extra alone", "hot/m", {}, {{"model", "m"}, {"temperature", 0.9}}, {}},
      // The merged set is empty here; it still replaces the client's default, the provider's map.
      {"an empty merged set keeps the agent's temperature",
       "hot/m",
       {.Temperature = 0.25f},
       {{"temperature", 0.25}},
       {"max_tokens"}},
      {"nothing declared anywhere", "acme/think", {}, {{"model", "think"}, {"a", 1}}, {"temperature"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = build(c.ref, c.intent);
    ASSERT_TRUE(model);
    const json body = bodyOf(model);
    // A missing key reads as null and fails the comparison instead of throwing. Keys the case does
    // not list are not checked. The temperature 0.25 is exact in binary, so the float setting
    // equals the double in the JSON.
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(body.value(key, json()), value) << key;
    for (const auto& key : c.absent) EXPECT_FALSE(body.contains(key)) << key;
  }
}

TEST_F(ModelStack, TheDeclarationsAreLeftAsTheyWere) {
  // A copy, not a reference: a merge that wrote into the provider's map would otherwise change
  // both sides of the later comparison. The generation serves further builds, so such a write
  // would leak into them.
  const decl::ValueMap before = cfg->Providers.at("acme").Extra;
  const llm::RequestOptions opts =
      RequestOptionsFor(cfg->Providers.at("acme"), &cfg->Models.at("acme/chat"), "high", 0.5f, std::nullopt);
  EXPECT_EQ(cfg->Providers.at("acme").Extra, before);
  EXPECT_EQ(cfg->Models.at("acme/chat").Extra.count("temperature"), 1u);
  // The agent's 0.5 takes temperature out of the merged set, while max_tokens stays at 99 because
  // the agent gives no limit. The model's own map still holds its temperature, as checked above.
  EXPECT_EQ(opts.ExtraFields.count("temperature"), 0u);
  EXPECT_EQ(opts.ExtraFields.at("max_tokens"), 99);
  EXPECT_EQ(opts.Model, "chat");
  EXPECT_EQ(opts.Temperature, 0.5f);
  EXPECT_FALSE(opts.MaxTokens);
}

TEST_F(ModelStack, EarlierAssistantReasoningMovesToTheModelsField) {
  auto model = build("acme/think");
  ASSERT_TRUE(model);
  // ask() gives a list of one user message, so the history becomes user, assistant, user, and the
  // assistant's turn is at index 1 of the body.
  std::vector<MessagePtr> history = ask("first");
  history.push_back(std::make_shared<Message>(
      Message{.role = "assistant", .content = "answer", .reasoning_content = "thought it through"}));
  history.push_back(ask("second").front());
  const json body = bodyOf(model, history);
  const json& earlier = body["messages"][1];
  EXPECT_EQ(earlier["reasoning"], "thought it through");
  EXPECT_FALSE(earlier.contains("reasoning_content"));
  EXPECT_EQ(earlier["content"], "answer");
}

TEST_F(ModelStack, RepliesAreStampedWithModelAndLevel) {
  // The stamp records the level asked for, even "low", which "acme/chat" does not declare. With no
  // level asked, "acme/deft" is stamped with its default, and "hot/m" gets no level key, which
  // reads back as null.
  const struct {
    std::string ref;
    CallIntent intent;
    json thinking;  // null: no key
  } cases[] = {
      {"acme/chat", {.Reasoning = "high"}, "high"},
      {"acme/chat", {.Reasoning = "low"}, "low"},
      {"acme/deft", {}, "high"},
      {"hot/m", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref + " " + c.intent.Reasoning);
    auto model = build(c.ref, c.intent);
    ASSERT_TRUE(model);
    fake.push(tessarune::testing::chat_reply("whole"));
    auto reply = model->generate(Context(), ask(), {});
    ASSERT_TRUE(reply) << reply.error().message();
    // The stamp is the full ref with its provider, not the bare model ID sent to the endpoint.
    EXPECT_EQ((*reply)->extra.value(message::KeyModel, json()), c.ref);
    EXPECT_EQ((*reply)->extra.value(message::KeyThinking, json()), c.thinking);
  }
}

TEST_F(ModelStack, OnlyTheFirstStreamedChunkIsStamped) {
  auto model = build("acme/chat", {.Reasoning = "high"});
  ASSERT_TRUE(model);
  using namespace tessarune::testing;
  fake.push(stream_reply({content_chunk("he"), content_chunk("llo"), finish_chunk("stop")}));
  auto s = model->stream(Context(), ask(), {});
  ASSERT_TRUE(s) << s.error().message();
  const auto got = readAll(std::move(*s));
  ASSERT_FALSE(got.error) << got.error->message();
  ASSERT_EQ(got.chunks.size(), 3u);
  EXPECT_EQ(got.chunks[0]->content, "he");
  EXPECT_EQ(got.chunks[0]->extra.value(message::KeyModel, json()), "acme/chat");
  EXPECT_EQ(got.chunks[0]->extra.value(message::KeyThinking, json()), "high");
  // The finish chunk counts as the third chunk. A later chunk may have no extra object at all, or
  // one without the model key; both pass.
  for (size_t i = 1; i < got.chunks.size(); ++i) {
    EXPECT_FALSE(got.chunks[i]->extra.is_object() && got.chunks[i]->extra.contains(message::KeyModel)) << i;
  }
}

TEST_F(ModelStack, WithToolsGivesNewModelsAndLeavesTheReceiverUnbound) {
  auto model = build("acme/chat", {.Reasoning = "high"});
  ASSERT_TRUE(model);
  auto bound = model->with_tools({{.name = "lookup", .desc = "Looks up.", .params = {{"type", "object"}}}});
  ASSERT_TRUE(bound) << bound.error().message();
  EXPECT_NE(bound->get(), model.get());
  // Binding tools must rebuild the outer layers too: a bare client returned from here would lose
  // the call guard.
  EXPECT_NE(dynamic_cast<callGuardModel*>(bound->get()), nullptr);
  EXPECT_EQ((*bound)->type(), "acme");

  // The bound model still sends the merged fields, with c at 3 from level "high". The first model
  // is called after the bound one, so tools leaking back into it would show.
  const json with = bodyOf(*bound);
  ASSERT_TRUE(with.contains("tools"));
  EXPECT_EQ(with["tools"][0]["function"]["name"], "lookup");
  EXPECT_EQ(with["c"], 3);
  EXPECT_FALSE(bodyOf(model).contains("tools"));

  fake.push(tessarune::testing::chat_reply("x"));
  auto reply = (*bound)->generate(Context(), ask(), {});
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)->extra.value(message::KeyThinking, json()), "high");
}

TEST_F(ModelStack, RequestsPassTheRequestLogThatTheServerSettingDumps) {
  tree.put("server/config.yaml", "log_requests: true\n");
  // SetUp loaded its generation before this file existed, so the setting takes effect only after a
  // second load.
  cfg = tree.load();
  ASSERT_TRUE(cfg);
  ASSERT_TRUE(cfg->Server.LogRequests);
  auto log = std::make_shared<tessarune::testing::LogRecords>();
  // Built directly because build() passes no logger. The call through bodyOf is made for its log
  // records, and its result is dropped.
  auto model = BuildModel(Context(), *cfg, "acme/chat", {}, logging::Logger(log));
  ASSERT_TRUE(model) << model.error().message();
  bodyOf(*model, ask("what is logged"));
  const auto requested = log->with_message("[llm] request");
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_EQ(tessarune::testing::attr_text(requested[0], "provider"), "acme");
  bool dumped = false;
  for (const auto& r : log->all()) {
    // The body follows the prefix within the message text itself, so the record is found by its
    // beginning and by the prompt it must contain.
    dumped = dumped || (r.message.starts_with("[llm] request body: ") &&
                        r.message.find("what is logged") != std::string::npos);
  }
  EXPECT_TRUE(dumped);
}

TEST_F(ModelStack, ErrorsOfTheEndpointPassThroughUnstamped) {
  auto model = build("acme/chat");
  ASSERT_TRUE(model);
  fake.push(tessarune::testing::error_reply(401, "bad key"));
  auto r = model->generate(Context(), ask(), {});
  ASSERT_FALSE(r);
  // The status must stay reachable as a typed error through the wrapping layers, not just as text
  // in the message.
  const auto* api = as<llm::APIError>(r.error());
  ASSERT_NE(api, nullptr) << r.error().message();
  EXPECT_EQ(api->Status, 401);
}

// A key the reply already holds is kept; the missing one is added.
TEST(StampedModel, KeepsAKeyAlreadyPresent) {
  using tessarune::testing::FakeChatModel;
  using tessarune::testing::FakeTurn;
  // The first chunk arrives with a model but an empty level. The empty level must leave no key
  // behind, or "high" could not be added later.
  auto stamped_turn = [] {
    FakeTurn t = FakeTurn::chunked({"a", "b"});
    message::StampModel(t.chunks[0], "earlier/model", "");
    return t;
  };
  // Two equal turns, one for the generate call and one for the stream.
  auto fake = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{stamped_turn(), stamped_turn()});
  stampedModel model(fake, "acme/chat", "high");

  auto whole = model.generate(Context(), ask(), {});
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ((*whole)->extra[message::KeyModel], "earlier/model");
  EXPECT_EQ((*whole)->extra[message::KeyThinking], "high");

  auto s = model.stream(Context(), ask(), {});
  ASSERT_TRUE(s);
  const auto got = readAll(std::move(*s));
  ASSERT_EQ(got.chunks.size(), 2u);
  EXPECT_EQ(got.chunks[0]->extra[message::KeyModel], "earlier/model");
  EXPECT_EQ(got.chunks[0]->extra[message::KeyThinking], "high");
  // The missing level goes on the first chunk alone; finding the model key already there must not
  // push the stamp on to the second.
  EXPECT_FALSE(got.chunks[1]->extra.is_object() && got.chunks[1]->extra.contains(message::KeyThinking));
  EXPECT_EQ(model.type(), "fake");
}

}  // namespace
}  // namespace tessarune::build
