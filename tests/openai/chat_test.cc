/*
 * Runs the chat and embedding clients over HTTP against a fake server in the same process. A test
 * queues replies, makes its calls, then compares the decoded answers and the requests the fake
 * recorded. A reply must be queued before the call that uses it, and replies are used in the order
 * they were pushed. Whole answers come back from generate; streamed ones arrive through a reader,
 * which drain empties into a list. Errors are checked where they surface, in the result of a call
 * or as the last item of a stream.
 */
#include "openai/chat.h"

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "openai/embeddings.h"
#include "support/fake_openai.h"
#include "support/scoped_env.h"

namespace tessarune::openai {
namespace {

using framework::CallOptions;
using framework::Message;
using framework::MessagePtr;
using nlohmann::json;
using testing::FakeOpenAI;

MessagePtr msg(std::string role, std::string content) {
  auto m = std::make_shared<Message>();
  m->role = std::move(role);
  m->content = std::move(content);
  return m;
}

// The slash added to the base URL brings a trailing slash into these tests: the path must still
// arrive as /v1/chat/completions, without a doubled slash. A null extra means no extra fields.
std::shared_ptr<ChatClient> client_for(const FakeOpenAI& fake, json extra = nullptr) {
  ChatConfig cfg;
  cfg.client = {"sk-test", fake.base_url() + "/", "default-model", {}};
  cfg.extra_fields = std::move(extra);
  return ChatClient::create(std::move(cfg)).value();
}

// recv has three outcomes: an error, an empty optional at the end, or a chunk. Chunks read before
// an error are still returned. Without err a failed stream looks like one that ended, so tests
// that care must pass it.
std::vector<MessagePtr> drain(StreamReader<MessagePtr>& s, std::optional<Error>* err = nullptr) {
  std::vector<MessagePtr> out;
  while (true) {
    auto item = s.recv();
    if (!item) {
      if (err) *err = item.error();
      return out;
    }
    if (!*item) return out;
    out.push_back(**item);
  }
}

TEST(Chat, RequestCarriesMessagesToolsAndOptions) {
  FakeOpenAI fake;
  fake.push(testing::chat_reply("hi"));
  // Empty content on a message with tool calls is left out of the request; the expected JSON below
  // has no content key for it.
  auto assistant = msg("assistant", "");
  assistant->reasoning_content = "thought";
  assistant->tool_calls.push_back(
      {.index = 0, .id = "call_1", .type = "function", .function = {"read", R"({"p":1})"}});
  auto tool = msg("tool", "file text");
  tool->tool_call_id = "call_1";
  auto user = msg("user", "");
  framework::InputPart image;
  image.type = "image_url";
  // The base64 data and its type are sent as one data URL, data:image/png;base64,QUJD.
  image.image = framework::InputImage{{.base64data = "QUJD", .mime_type = "image/png"}, "low"};
  // These parts take the place of the empty content string, so content is sent as an array.
  user->user_input_multi_content = {{.type = "text", .text = "look"}, image};
  const std::vector<MessagePtr> history = {msg("system", "be brief"), assistant, tool, user};

  // The second tool has null parameters, which go out as an object schema with empty properties,
  // not as null.
  auto bound = client_for(fake)->with_tools(
      {{"read", "reads a file", json::parse(R"({"type":"object"})")}, {"noargs", "takes nothing", nullptr}});
  ASSERT_TRUE(bound);
  // top_p is set to zero on purpose: a value of zero must be sent, unlike an option that was never
  // set.
  CallOptions opts{.model = "m2", .temperature = 0.2f, .top_p = 0.0f, .max_tokens = 64, .stop = {{"END"}}};
  opts.extra_headers = {{"X-Trace", "t1"}};
  auto reply = (*bound)->generate(Context(), history, opts);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ((*reply)->content, "hi");
  EXPECT_EQ((*reply)->role, "assistant");
  EXPECT_EQ((*reply)->response_meta->finish_reason, "stop");

  const auto got = fake.requests().at(0);
  EXPECT_EQ(got.path, "/v1/chat/completions");
  EXPECT_EQ(got.header("authorization"), "Bearer sk-test");
  EXPECT_EQ(got.header("x-trace"), "t1");
  // Checked in the raw text because parsing would hide the spelling: 0.2f widened to a double
  // would print as 0.20000000298 and more digits.
  EXPECT_NE(got.body.find(R"("temperature":0.2,)"), std::string::npos) << got.body;  // shortest form
  EXPECT_NE(got.body.find(R"("top_p":0,)"), std::string::npos) << got.body;          // zero is sent
  const json body = got.json();
  // The model in the options wins over the default-model the client was created with.
  EXPECT_EQ(body["model"], "m2");
  EXPECT_EQ(body["max_tokens"], 64);
  EXPECT_EQ(body["stop"], json::array({"END"}));
  // A plain call leaves the field out altogether instead of sending false.
  EXPECT_FALSE(body.contains("stream"));
  // Comparing parsed JSON ignores the order of keys within an object, but the order of the
  // messages and parts counts.
  EXPECT_EQ(body["messages"], json::parse(R"([
    {"role":"system","content":"be brief"},
    {"role":"assistant","tool_calls":[{"id":"call_1","type":"function","function":{"name":"read","arguments":"{\"p\":1}"}}],
     "reasoning_content":"thought"},
    {"role":"tool","content":"file text","tool_call_id":"call_1"},
    {"role":"user","content":[{"type":"text","text":"look"},
                              {"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD","detail":"low"}}]}
  ])"));
  EXPECT_EQ(body["tools"], json::parse(R"([
    {"type":"function","function":{"name":"read","description":"reads a file","parameters":{"type":"object"}}},
    {"type":"function","function":{"name":"noargs","description":"takes nothing",
                                   "parameters":{"type":"object","properties":{}}}}])"));

  // Binding made a new client: the first one still sends no tools.
  fake.push(testing::chat_reply("again"));
  ASSERT_TRUE(client_for(fake)->generate(Context(), history, {}));
  EXPECT_FALSE(fake.requests().at(1).json().contains("tools"));
  EXPECT_FALSE(fake.requests().at(1).json().contains("temperature"));  // absent is not sent
  EXPECT_EQ(fake.requests().at(1).json()["model"], "default-model");
}

TEST(Chat, ExtraFieldsAreAMergePatchAndPerCallOnesReplaceTheDefaults) {
  FakeOpenAI fake;
  const json defaults =
      json::parse(R"({"thinking":{"type":"enabled","budget":10},"seed":1,"max_tokens":null})");
  auto c = client_for(fake, defaults);
  const std::vector<MessagePtr> history = {msg("user", "q")};
  fake.push(testing::chat_reply("a"));
  fake.push(testing::chat_reply("b"));
  // The option sets max_tokens to 5 and the null in the defaults removes it again, so the patch
  // must be applied after the options.
  ASSERT_TRUE(c->generate(Context(), history, {.max_tokens = 5}));
  // The same option with its own extra fields. The defaults no longer apply as a whole: type is
  // gone from thinking, and max_tokens stays 5 because the null went with them.
  CallOptions per_call{.max_tokens = 5};
  per_call.extra_fields = json::parse(R"({"thinking":{"budget":99},"model":"override"})");
  ASSERT_TRUE(c->generate(Context(), history, per_call));

  const json first = fake.requests().at(0).json();
  EXPECT_EQ(first["thinking"], json::parse(R"({"type":"enabled","budget":10})"));
  EXPECT_EQ(first["seed"], 1);
  EXPECT_FALSE(first.contains("max_tokens"));  // null removes the field
  const json second = fake.requests().at(1).json();
  EXPECT_EQ(second["thinking"], json::parse(R"({"budget":99})"));
  EXPECT_FALSE(second.contains("seed"));  // the defaults are replaced, not merged
  // The patch may replace even the fields that the client fills in itself.
  EXPECT_EQ(second["model"], "override");
  EXPECT_EQ(second["max_tokens"], 5);
}

TEST(Chat, BodyRewriteSeesTheFinalBodyAndItsErrorStopsTheCall) {
  FakeOpenAI fake;
  auto c = client_for(fake, json::parse(R"({"x":1})"));
  std::string seen;
  CallOptions opts;
  // Keeps a copy of what it was given. Finding x in it shows that the extra fields were merged
  // before the rewrite ran, and what it returns is sent byte for byte.
  opts.rewrite_body = [&](const Context&, std::string body) -> Result<std::string> {
    seen = body;
    return std::string(R"({"rewritten":true})");
  };
  fake.push(testing::chat_reply("ok"));
  ASSERT_TRUE(c->generate(Context(), std::vector<MessagePtr>{msg("user", "q")}, opts));
  EXPECT_NE(seen.find(R"("x":1)"), std::string::npos);
  EXPECT_EQ(fake.requests().at(0).body, R"({"rewritten":true})");

  // No reply is queued for this call: the error has to stop it before a request leaves, so the
  // fake still counts one.
  opts.rewrite_body = [](const Context&, std::string) -> Result<std::string> { return failf("no rewrite"); };
  auto r = c->generate(Context(), std::vector<MessagePtr>{msg("user", "q")}, opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no rewrite");
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST(Chat, StreamChunksCarryDeltasFragmentsFinishAndUsage) {
  FakeOpenAI fake;
  // Two tool calls arrive interleaved. The arguments of index 0 come as {"pa and th":1}, with a
  // fragment of index 1 between them, so joining by order of arrival would mix the two.
  fake.push(testing::stream_reply({
      testing::reasoning_chunk("let me "),
      testing::reasoning_chunk("think"),
      testing::content_chunk("Hel"),
      testing::content_chunk("lo"),
      testing::tool_call_chunk(0, "call_a", "read", "{\"pa"),
      testing::tool_call_chunk(1, "call_b", "grep", ""),
      testing::tool_call_chunk(0, "", "", "th\":1}"),
      testing::tool_call_chunk(1, "", "", "{}"),
      testing::finish_chunk("tool_calls"),
      testing::usage_chunk(11, 7),
  }));
  // The client is a temporary whose handle is gone when this statement ends; the stream has to
  // keep working without it.
  auto s = client_for(fake)->stream(Context(), std::vector<MessagePtr>{msg("user", "q")}, {});
  ASSERT_TRUE(s) << s.error().message();
  std::optional<Error> err;
  const auto chunks = drain(*s, &err);
  EXPECT_FALSE(err);
  // Each event becomes one message, including the last two, which carry only the finish reason and
  // the usage.
  ASSERT_EQ(chunks.size(), 10u);
  // Later fragments come without an id, so the index is the only thing that ties them to their
  // call.
  EXPECT_EQ(chunks[6]->tool_calls.at(0).index, 0);
  EXPECT_EQ(chunks[6]->tool_calls.at(0).id, "");
  auto whole = framework::concat_chunks(chunks);
  ASSERT_TRUE(whole) << whole.error().message();
  const Message& m = **whole;
  EXPECT_EQ(m.content, "Hello");
  EXPECT_EQ(m.reasoning_content, "let me think");
  ASSERT_EQ(m.tool_calls.size(), 2u);
  EXPECT_EQ(m.tool_calls[0].id, "call_a");
  EXPECT_EQ(m.tool_calls[0].function.name, "read");
  EXPECT_EQ(m.tool_calls[0].function.arguments, "{\"path\":1}");
  EXPECT_EQ(m.tool_calls[1].id, "call_b");
  EXPECT_EQ(m.tool_calls[1].function.arguments, "{}");
  EXPECT_EQ(m.response_meta->finish_reason, "tool_calls");
  EXPECT_EQ(m.response_meta->usage->prompt_tokens, 11);
  // The total is the sum of both counts, 11 + 7.
  EXPECT_EQ(m.response_meta->usage->total_tokens, 18);

  const json body = fake.requests().at(0).json();
  EXPECT_EQ(body["stream"], true);
  // The usage has to be asked for in the request.
  EXPECT_EQ(body["stream_options"]["include_usage"], true);
  EXPECT_EQ(fake.requests().at(0).header("accept"), "text/event-stream");
}

TEST(Chat, StreamErrorsArriveAsTheLastItem) {
  FakeOpenAI fake;
  // The HTTP answer itself is a success and the error comes as an event after the first chunk.
  // That is why the error below has status 200 and the partial chunk is still delivered.
  testing::FakeReply broken =
      testing::stream_reply({testing::content_chunk("partial"),
                             json::parse(R"({"error":{"message":"overloaded","type":"overloaded_error"}})")});
  fake.push(broken);
  auto s = client_for(fake)->stream(Context(), std::vector<MessagePtr>{msg("user", "q")}, {});
  ASSERT_TRUE(s);
  std::optional<Error> err;
  const auto chunks = drain(*s, &err);
  // Only the text chunk counts; the error comes in place of a second one.
  ASSERT_EQ(chunks.size(), 1u);
  ASSERT_TRUE(err);
  const auto* re = as<ResponseError>(*err);
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->status, 200);
  EXPECT_EQ(re->type, "overloaded_error");

  fake.push(testing::error_reply(401, "bad key", "invalid_request_error", "invalid_api_key"));
  auto refused = client_for(fake)->stream(Context(), std::vector<MessagePtr>{msg("user", "q")}, {});
  ASSERT_FALSE(refused);  // an error answer fails the call itself
  ASSERT_NE(as<ResponseError>(refused.error()), nullptr);
  EXPECT_EQ(as<ResponseError>(refused.error())->code, "invalid_api_key");
  EXPECT_EQ(as<ResponseError>(refused.error())->status_text, "Unauthorized");
}

TEST(Chat, AStreamRequestAnsweredWithOneDocumentStillStreams) {
  FakeOpenAI fake;
  // The reply is one JSON document although a stream was asked for. It comes out as a single chunk
  // that already has its finish reason.
  fake.push(testing::chat_reply("whole answer"));
  auto s = client_for(fake)->stream(Context(), std::vector<MessagePtr>{msg("user", "q")}, {});
  ASSERT_TRUE(s);
  const auto chunks = drain(*s);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0]->content, "whole answer");
  EXPECT_EQ(chunks[0]->response_meta->finish_reason, "stop");

  // A document over several lines is read whole, not as an event stream.
  testing::FakeReply pretty = testing::chat_reply("spread over lines");
  // Indenting spreads the document over many lines, none of which is a complete JSON value by
  // itself.
  pretty.body = nlohmann::json::parse(pretty.body).dump(2);
  fake.push(pretty);
  auto p = client_for(fake)->stream(Context(), std::vector<MessagePtr>{msg("user", "q")}, {});
  ASSERT_TRUE(p);
  const auto whole = drain(*p);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0]->content, "spread over lines");
}

// Polls for up to 3000 times 10 ms, about 30 seconds. The condition is asked once more for the
// return value, so f must allow repeated calls and still hold after it was first true.
bool eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 3000 && !f(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return f();
}

// A stream whose server sends keep-alive comments only: no event ever gives the pump a chance to see
// that the reader left, so the leaving itself must end the transfer.
TEST(Chat, AReaderThatLeavesWithoutCancellingEndsTheTransfer) {
  FakeOpenAI fake;
  testing::FakeReply quiet = testing::stream_reply({});
  // Whatever stream_reply({}) puts in is cleared, and the connection is held open, so comments
  // every 20 ms are all that is sent.
  quiet.events->clear();
  quiet.hold_open = true;
  quiet.comment_gap = std::chrono::milliseconds(20);
  fake.push(quiet);
  {
    // The reader lives only to the end of this block. Its destruction is the leaving that the test
    // is about; nothing is cancelled.
    auto s = client_for(fake)->stream(Context(), std::vector<MessagePtr>{msg("user", "q")}, {});
    ASSERT_TRUE(s);
    // Wait until the stream is open. Otherwise the check for zero open streams below could pass
    // before the transfer had begun.
    ASSERT_TRUE(eventually([&] { return fake.open_streams() == 1; }));
  }
  EXPECT_TRUE(eventually([&] { return fake.open_streams() == 0; }));
  // The transfer must have ended because the client went away, not because the server finished.
  EXPECT_EQ(fake.abandoned_streams(), 1);
}

// An endpoint that answers with something that is no JSON is quoted in the error, cut short.
TEST(Chat, ANonJsonAnswerIsQuotedCutOnACharacterBoundary) {
  FakeOpenAI fake;
  std::string accented;
  for (int i = 0; i < 300; ++i) accented += "\u00e9";  // two bytes each
  testing::FakeReply event = testing::stream_reply({});
  // The leading "<" shifts the two-byte characters to odd offsets, so a cut after 400 bytes would
  // fall inside the 200th character.
  event.events = std::vector<std::string>{"<" + accented + ">"};
  testing::FakeReply document;
  document.content_type = "text/html";
  document.body = "<" + accented + ">";
  // The same bytes once as an event and once as an HTML document: both ways of reading must end in
  // the same error.
  for (auto& reply : {event, document}) {
    fake.push(reply);
    auto s = client_for(fake)->stream(Context(), std::vector<MessagePtr>{msg("user", "q")}, {});
    // The call itself succeeds; the error arrives through the reader.
    ASSERT_TRUE(s);
    std::optional<Error> err;
    drain(*s, &err);
    ASSERT_TRUE(err);
    const std::string prefix = "openai: chat stream: a chunk is not a JSON object: ";
    // The quote is 399 bytes long: the "<" and 199 whole characters of two bytes.
    EXPECT_EQ(err->message(), prefix + "<" + accented.substr(0, 398));
  }
}

TEST(Chat, CreateRefusesBadSettings) {
  // In order: no URL, no scheme, a scheme other than HTTP, and no host.
  for (const char* url : {"", "api.example.com/v1", "ftp://host/v1", "http://"}) {
    ChatConfig cfg;
    cfg.client.base_url = url;
    EXPECT_FALSE(ChatClient::create(cfg)) << url;
  }
  ChatConfig cfg;
  // The URL is valid now, so only the extra fields can be the reason for a refusal. As a merge
  // patch, an array would replace the whole body instead of adding fields to it.
  cfg.client.base_url = "http://127.0.0.1/v1";
  cfg.extra_fields = json::array();
  EXPECT_FALSE(ChatClient::create(cfg));
}

TEST(Embeddings, VectorsComeBackInTheOrderOfTheTexts) {
  FakeOpenAI fake;
  // The endpoint lists them out of order; the indexes decide.
  testing::FakeReply shuffled;
  // The vectors come as 2, 0, 1, and each one's numbers show which text it belongs to, so a result
  // in order of arrival would fail.
  shuffled.body = R"({"data":[{"index":2,"embedding":[3,3.5]},{"index":0,"embedding":[1,1.5]},
                              {"index":1,"embedding":[2,2.5]}]})";
  fake.push(shuffled);
  EmbeddingClient c({"sk-e", fake.base_url(), "embed-1", {}});
  const std::vector<std::string> texts = {"a", "b", "c"};
  auto v = c.embed_strings(Context(), texts);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, (std::vector<std::vector<double>>{{1, 1.5}, {2, 2.5}, {3, 3.5}}));
  const json body = fake.requests().at(0).json();
  EXPECT_EQ(fake.requests().at(0).path, "/v1/embeddings");
  // All three texts travel in one request.
  EXPECT_EQ(body["input"], json::array({"a", "b", "c"}));
  EXPECT_EQ(body["model"], "embed-1");

  // A short answer comes back as it is; the caller judges the count.
  fake.push(testing::embeddings_reply({{1}}));
  // Three texts, one vector: the result is neither padded nor turned into an error, so callers
  // must compare the sizes before they pair texts with vectors.
  auto short_answer = c.embed_strings(Context(), texts);
  ASSERT_TRUE(short_answer) << short_answer.error().message();
  EXPECT_EQ(*short_answer, (std::vector<std::vector<double>>{{1}}));

  fake.push(testing::error_reply(429, "slow down", "rate_limit_error"));
  auto limited = c.embed_strings(Context(), texts);
  ASSERT_FALSE(limited);
  ASSERT_NE(as<ResponseError>(limited.error()), nullptr);
  // The HTTP status survives in the typed error, so a caller can tell a rate limit from other
  // failures.
  EXPECT_EQ(as<ResponseError>(limited.error())->status, 429);
}

TEST(Proxy, AModelOnThisMachineIsCalledDirectlyWhateverTheEnvironmentSays) {
  // The second fake stands in for the proxy. It has no replies queued and serves to record any
  // request that is sent to it.
  FakeOpenAI fake, proxy;
  ::tessarune::testing::ScopedEnv env;
  // Only http_proxy: no exclusion names the model's address.
  env.set("http_proxy", proxy.url()).unset("HTTP_PROXY").unset("no_proxy").unset("NO_PROXY");
  fake.push(testing::chat_reply("hi"));
  const std::vector<MessagePtr> history = {msg("user", "hello")};
  auto reply = client_for(fake)->generate(Context(), history, {});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ((*reply)->content, "hi");
  // The embedding client is a class of its own, so its way past the proxy is checked separately.
  fake.push(testing::embeddings_reply({{1, 2}}));
  const std::vector<std::string> texts = {"a"};
  auto vectors = EmbeddingClient({"sk-e", fake.base_url(), "embed-1", {}}).embed_strings(Context(), texts);
  ASSERT_TRUE(vectors) << vectors.error().message();
  // Both counts are needed: the two requests arrived at the model, and none of them touched the
  // proxy.
  EXPECT_EQ(fake.requests().size(), 2u);
  EXPECT_TRUE(proxy.requests().empty());
}

}  // namespace
}  // namespace tessarune::openai
