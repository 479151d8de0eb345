/*
 * These tests follow a chat call in both directions: what the model puts in the request body, and
 * what it makes of the reply, whole or streamed. Most queue replies on a fake endpoint, make
 * calls, and then look up the recorded requests by index, so the order of calls decides which
 * request is examined. Others call the helpers that reshape messages and payloads directly, or
 * replace the endpoint with a spy model that notes the context of each call. Two stream tests
 * depend on timing: they hold a connection open and check that cancelling, or just dropping the
 * reader, ends it.
 */
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "framework/callbacks.h"
#include "llm/common/common.h"
#include "support/fake_openai.h"

namespace tessarune::llm {
namespace {

using framework::CallOptions;
using framework::Message;
using framework::MessagePtr;
using nlohmann::json;
using testing::FakeOpenAI;

// Returns a new message on each call, so tests can go on to set reasoning, parts or tool calls on
// it without touching another test's data.
MessagePtr msg(std::string role, std::string content) {
  return std::make_shared<Message>(Message{.role = std::move(role), .content = std::move(content)});
}

std::shared_ptr<ChatModel> model_for(const FakeOpenAI& fake, std::map<std::string, json> extra = {},
                                     std::string id = "acme") {
  Config cfg{.ProviderID = std::move(id), .APIKey = "sk", .BaseURL = fake.base_url(), .Model = "m"};
  cfg.ExtraFields = std::move(extra);
  return New(Context(), &cfg).value();
}

// A recv has three outcomes: an error, which is stored in err; an empty optional, which marks a
// normal end; or a chunk. Chunks read before an error are still returned. err is not reset here,
// so it must be empty when passed in.
std::vector<MessagePtr> drain(StreamReader<MessagePtr>& s, std::optional<Error>& err) {
  std::vector<MessagePtr> out;
  while (true) {
    auto item = s.recv();
    if (!item) {
      err = item.error();
      return out;
    }
    if (!*item) return out;
    out.push_back(**item);
  }
}

TEST(New, RefusesMissingSettingsAndNamesItsType) {
  auto none = New(Context(), nullptr);
  ASSERT_FALSE(none);
  EXPECT_TRUE(is(none.error(), ErrConfigNil));
  EXPECT_EQ(none.error().message(), "llm/common: config is nil");
  // Nothing at all is set, yet the error names the base URL, so that check comes before any
  // complaint about other settings.
  Config empty;
  auto no_url = New(Context(), &empty);
  ASSERT_FALSE(no_url);
  EXPECT_TRUE(is(no_url.error(), ErrBaseURLRequired));
  Config bad{.BaseURL = "not a url"};
  EXPECT_FALSE(New(Context(), &bad));  // the client's own refusal

  FakeOpenAI fake;
  EXPECT_EQ(model_for(fake, {}, "")->type(), "openai");
  auto acme = model_for(fake);
  EXPECT_EQ(acme->type(), "acme");
  // Binding tools gives back another model, and the provider's type has to carry over to it.
  auto bound = acme->with_tools({{"read", "reads", nullptr}});
  ASSERT_TRUE(bound);
  EXPECT_EQ((*bound)->type(), "acme");
}

// The pieces of two tool calls arrive interleaved, and the index ties them together. Call 0 gets
// "{\"path\":" first and "\"a\"}" after call 1 has been sent, which must join to {"path":"a"}.
// Joining by arrival order would mix the arguments of both calls.
TEST(Stream, TwoToolCallsAndReasoningReassemble) {
  FakeOpenAI fake;
  fake.push(testing::stream_reply({
      testing::reasoning_chunk("plan: "),
      testing::reasoning_chunk("read both"),
      testing::tool_call_chunk(0, "call_1", "read_file", "{\"path\":"),
      testing::tool_call_chunk(1, "call_2", "read_file", "{\"path\":\"b\"}"),
      testing::tool_call_chunk(0, "", "", "\"a\"}"),
      testing::finish_chunk("tool_calls"),
      testing::usage_chunk(20, 5),
  }));
  auto bound = model_for(fake)->with_tools({{"read_file", "reads a file", nullptr}});
  ASSERT_TRUE(bound);
  auto s = (*bound)->stream(Context(), std::vector<MessagePtr>{msg("user", "read a and b")}, {});
  ASSERT_TRUE(s) << s.error().message();
  std::optional<Error> err;
  // drain gathers the chunks and concat_chunks merges them, so the checks below cover both the
  // decoding of each chunk and the merging.
  const auto chunks = drain(*s, err);
  EXPECT_FALSE(err) << err->message();
  auto whole = framework::concat_chunks(chunks);
  ASSERT_TRUE(whole);
  const Message& m = **whole;
  EXPECT_EQ(m.reasoning_content, "plan: read both");
  ASSERT_EQ(m.tool_calls.size(), 2u);
  EXPECT_EQ(m.tool_calls[0].id, "call_1");
  EXPECT_EQ(m.tool_calls[0].function.arguments, "{\"path\":\"a\"}");
  EXPECT_EQ(m.tool_calls[1].id, "call_2");
  EXPECT_EQ(m.tool_calls[1].function.arguments, "{\"path\":\"b\"}");
  // The finish reason and the token usage came in separate chunks, and both must end up in the one
  // response_meta.
  EXPECT_EQ(m.response_meta->finish_reason, "tool_calls");
  EXPECT_EQ(m.response_meta->usage->completion_tokens, 5);
  EXPECT_EQ(fake.requests().at(0).json()["tools"][0]["function"]["name"], "read_file");
}

// The counterpart of the stream test for a whole reply: the reasoning is kept in its own field and
// doesn't leak into the visible content.
TEST(Generate, ReasoningTextIsCarried) {
  FakeOpenAI fake;
  fake.push(testing::chat_message_reply(
      {{"role", "assistant"}, {"content", "42"}, {"reasoning_content", "6*7"}}, "stop",
      {{"prompt_tokens", 3}, {"completion_tokens", 4}, {"total_tokens", 7}}));
  auto r = model_for(fake)->generate(Context(), std::vector<MessagePtr>{msg("user", "?")}, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->content, "42");
  EXPECT_EQ((*r)->reasoning_content, "6*7");
  EXPECT_EQ((*r)->response_meta->usage->total_tokens, 7);
}

// After one chunk the server sends nothing more and doesn't close, so the second recv can end in
// time only if the cancellation reaches a read that is already waiting.
TEST(Stream, CancelEndsTheStreamWithinASecond) {
  FakeOpenAI fake;
  testing::FakeReply open = testing::stream_reply({testing::content_chunk("thinking...")});
  open.events->pop_back();  // no "[DONE]"
  open.hold_open = true;
  fake.push(open);
  auto [ctx, cancel] = with_cancel(Context());
  auto s = model_for(fake)->stream(ctx, std::vector<MessagePtr>{msg("user", "q")}, {});
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->recv().value());
  std::thread canceller([&] {
    // The pause gives the main thread time to block in recv, so that the cancel interrupts a
    // waiting read and doesn't merely precede it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto last = s->recv();
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined before the next ASSERT, which returns from the test on failure: destroying a
  // std::thread that is still joinable terminates the whole program.
  canceller.join();
  ASSERT_FALSE(last);
  EXPECT_TRUE(is(last.error(), ErrCanceled)) << last.error().message();
  EXPECT_EQ(as<APIError>(last.error()), nullptr);
  // The measured time includes the canceller's 100 ms pause, which leaves about 900 ms for the
  // stream to react.
  EXPECT_LT(took, std::chrono::milliseconds(1000));
}

// Polls up to 3000 times with 10 ms between tries, so it gives up after roughly 30 seconds. The
// condition is evaluated once more on the way out, even after it has held, so it should have no
// side effects and should stay true once it is true.
bool eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 3000 && !f(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return f();
}

// The server holds the stream open with keep-alive comments only. A consumer that leaves without
// cancelling ends the transfer all the same: no event comes to tell the pumps that it left.
TEST(Stream, AReaderThatLeavesEndsTheTransfer) {
  FakeOpenAI fake;
  testing::FakeReply quiet = testing::stream_reply({testing::content_chunk("thinking...")});
  quiet.events->pop_back();  // no "[DONE]"
  quiet.hold_open = true;
  // A comment every 20 ms keeps bytes flowing on the connection without producing an item for the
  // reader.
  quiet.comment_gap = std::chrono::milliseconds(20);
  fake.push(quiet);
  {
    // The context can't be cancelled and the model pointer is a temporary, so the end of this
    // block, which destroys the reader, is the only signal that the consumer has gone.
    auto s = model_for(fake)->stream(Context(), std::vector<MessagePtr>{msg("user", "q")}, {});
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->recv().value());
    // Confirms that the stream was open, so that the zero awaited below is a real change and not a
    // count that never rose.
    ASSERT_EQ(fake.open_streams(), 1);
  }
  // The server notices the disconnect in its own time, hence polling instead of a single check.
  EXPECT_TRUE(eventually([&] { return fake.open_streams() == 0; }));
  EXPECT_EQ(fake.abandoned_streams(), 1);
}

// Three layers supply settings: the config's defaults, the caller's options and the fixed options
// of the wrapper. Fixed wins over caller, and caller over defaults. Extra fields are replaced as a
// whole set, not merged key by key, so "seed" vanishes from the second request although nothing
// overrides it.
TEST(Options, ExtraFieldsMergedAndOverriddenPerCall) {
  FakeOpenAI fake;
  auto base = model_for(fake, {{"seed", 7}, {"thinking", {{"type", "disabled"}}}});
  const std::vector<MessagePtr> ask = {msg("user", "q")};

  fake.push(testing::chat_reply("a"));
  ASSERT_TRUE(base->generate(Context(), ask, {}));
  const json plain = fake.requests().at(0).json();
  EXPECT_EQ(plain["seed"], 7);
  EXPECT_EQ(plain["thinking"]["type"], "disabled");

  RequestOptions fixed{.Model = "m-fixed", .Temperature = 0.0f};
  fixed.ExtraFields = {{"thinking", {{"type", "enabled"}}}};
  auto model = AttachRequestOptions(base, "", "", fixed);
  fake.push(testing::chat_reply("b"));
  // The model and temperature clash with fixed values and lose; max_tokens has no fixed rival and
  // gets through.
  CallOptions caller{.model = "m-caller", .temperature = 0.9f, .max_tokens = 10};
  caller.extra_fields = json{{"caller", true}};
  ASSERT_TRUE(model->generate(Context(), ask, caller));
  // The raw text is kept because a parsed number compares equal whether it was written 0 or 0.0,
  // and the temperature check below is about the bytes sent.
  const std::string raw = fake.requests().at(1).body;
  const json sent = json::parse(raw);
  EXPECT_EQ(sent["thinking"]["type"], "enabled");  // the fixed fields replace the defaults and the caller's
  EXPECT_FALSE(sent.contains("seed"));
  EXPECT_FALSE(sent.contains("caller"));
  EXPECT_EQ(sent["model"], "m-fixed");
  EXPECT_NE(raw.find(R"("temperature":0,)"), std::string::npos) << raw;  // zero is sent, and wins
  EXPECT_EQ(sent["max_tokens"], 10);                                     // the caller's, as nothing fixed it
  EXPECT_EQ(model->type(), "acme");

  // with_tools on the wrapper must wrap its result again. If it returned the inner model, the
  // request would name "m" from the config instead of "m-fixed".
  auto bound = model->with_tools({{"t", "d", nullptr}});
  ASSERT_TRUE(bound);
  fake.push(testing::chat_reply("c"));
  ASSERT_TRUE((*bound)->generate(Context(), ask, {}));
  EXPECT_EQ(fake.requests().at(2).json()["model"], "m-fixed");  // still wrapped after binding
  EXPECT_TRUE(fake.requests().at(2).json().contains("tools"));
}

// Each field that is set becomes one CallOptions entry, in the order model, max tokens, stop,
// headers, extra fields, whatever their order in the struct: the headers are initialized first
// here but come out fourth. A MaxTokens of 0 counts as set, while the temperature left out adds no
// entry.
TEST(Options, InOrderAndOnlyWhatIsSet) {
  RequestOptions o{.ExtraHeaders = {{"X-A", "1"}}, .Model = "m", .MaxTokens = 0, .Stop = {"s"}};
  o.ExtraFields = {{"f", 1}};
  const auto opts = o.Options();
  ASSERT_EQ(opts.size(), 5u);
  EXPECT_EQ(opts[0].model, "m");
  EXPECT_EQ(opts[1].max_tokens, 0);
  EXPECT_EQ(opts[2].stop, std::vector<std::string>{"s"});
  EXPECT_EQ(opts[3].extra_headers.at("X-A"), "1");
  EXPECT_EQ(opts[4].extra_fields, (json{{"f", 1}}));
  EXPECT_TRUE(RequestOptions{}.Options().empty());
}

// These compare pointers, not contents. Asking for "reasoning_content", the key messages use
// already, changes nothing and so adds no wrapper, while a different key does.
TEST(AttachRequestOptions, NothingToAttachGivesTheSameModel) {
  FakeOpenAI fake;
  std::shared_ptr<framework::ChatModel> m = model_for(fake);
  EXPECT_EQ(AttachRequestOptions(m, "", "", {}), m);
  EXPECT_EQ(AttachRequestOptions(m, "reasoning_content", "x", {}), m);
  EXPECT_NE(AttachRequestOptions(m, "reasoning", "", {}), m);
}

// Only assistant messages that carry reasoning are rewritten. The user message keeps its key
// although it has the same field, and the assistant message without reasoning gains none.
TEST(AttachRequestOptions, ReasoningMovesToTheEndpointsKey) {
  FakeOpenAI fake;
  auto model = AttachRequestOptions(model_for(fake), "reasoning", "", {});
  auto earlier = msg("assistant", "answer");
  earlier->reasoning_content = "why";
  auto quiet = msg("assistant", "plain");
  auto user = msg("user", "u");
  user->reasoning_content = "not an assistant";
  fake.push(testing::chat_reply("ok"));
  ASSERT_TRUE(model->generate(Context(), std::vector<MessagePtr>{user, earlier, quiet}, {}));
  const json messages = fake.requests().at(0).json()["messages"];
  EXPECT_EQ(messages[0]["reasoning_content"], "not an assistant");
  EXPECT_FALSE(messages[0].contains("reasoning"));
  EXPECT_EQ(messages[1]["reasoning"], "why");
  EXPECT_FALSE(messages[1].contains("reasoning_content"));
  // Compares the whole object, so a stray empty reasoning key would fail as well.
  EXPECT_EQ(messages[2], (json{{"role", "assistant"}, {"content", "plain"}}));
}

// The payload is edited in place as text, not parsed and written again: the double spaces and the
// number 1.50 in the first case must survive. A dotted target makes a nested object, so
// "thinking.text" with value "r" becomes "thinking":{"text":"r"}. An empty reasoning value stays
// where it is.
TEST(ReasoningPayloadModifier, EditsOnlyWhatItMoves) {
  const struct {
    const char* source;
    const char* target;
    const char* in;
    const char* want;
  } cases[] = {
      {"reasoning_content", "reasoning",
       R"({"model":"m",  "messages":[ {"role":"assistant","content":"a", "reasoning_content":"r"},{"role":"user","content":"u"} ],"x":1.50})",
       R"({"model":"m",  "messages":[ {"role":"assistant","content":"a", "reasoning":"r"},{"role":"user","content":"u"} ],"x":1.50})"},
      {"reasoning_content", "thinking.text", R"({"messages":[{"reasoning_content":"r","role":"assistant"}]})",
       R"({"messages":[{"role":"assistant","thinking":{"text":"r"}}]})"},
      {"reasoning_content", "reasoning", R"({"messages":[{"role":"assistant","reasoning_content":""}]})",
       R"({"messages":[{"role":"assistant","reasoning_content":""}]})"},
      {"reasoning_content", "reasoning", "not json", "not json"},
      {"reasoning_content", "reasoning", R"({"messages":"none"})", R"({"messages":"none"})"},
      {"reasoning_content", "content.x",
       R"({"messages":[{"role":"assistant","content":"a","reasoning_content":"r"}]})",
       R"({"messages":[{"role":"assistant","content":"a","reasoning_content":"r"}]})"},  // cannot set: sent
                                                                                         // as it was
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto out = reasoning_payload_modifier(c.source, c.target)(Context(), c.in);
    // A payload that can't be edited is not an error: invalid JSON, a "messages" that is no array,
    // or a target below the string "content" all give success with the input unchanged.
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, c.want);
  }
}

TEST(NormalizeWireShape, GivesEveryMessageAShapeEndpointsAccept) {
  auto reasoning_only = msg("assistant", "");
  reasoning_only->reasoning_content = "thought, then stopped";
  auto with_parts = msg("user", "caption");
  with_parts->user_input_multi_content = {{.type = "image_url", .text = ""}};
  auto legacy = msg("user", "old");
  legacy->multi_content = {{.type = "text", .text = "part"}};
  // Empty content is acceptable here because the message has a tool call, so it must come through
  // untouched.
  auto calls = msg("assistant", "");
  calls->tool_calls = {{.id = "c"}};
  const std::vector<MessagePtr> in = {reasoning_only, with_parts, legacy,
                                      calls,          nullptr,    msg("user", "plain")};
  // Copies of the messages themselves, taken before the call. Keeping the pointers would compare
  // each message with itself and hide a change made in place.
  const std::vector<Message> before = {*reasoning_only, *with_parts, *legacy, *calls};

  const auto out = normalize_wire_shape(in);
  ASSERT_EQ(out.size(), in.size());
  EXPECT_EQ(
      out[0]->content,
      "[no visible response] The previous turn ended without an answer or a tool call. Treat it as empty — "
      "do not assume anything was said or done.");
  EXPECT_EQ(out[1]->content, "");
  // One image part plus the caption makes two. The caption goes in front and content is cleared,
  // so the text isn't sent twice.
  ASSERT_EQ(out[1]->user_input_multi_content.size(), 2u);
  EXPECT_EQ(out[1]->user_input_multi_content[0].type, "text");
  EXPECT_EQ(out[1]->user_input_multi_content[0].text, "caption");
  EXPECT_EQ(out[1]->user_input_multi_content[1].type, "image_url");
  EXPECT_EQ(out[2]->content, "");
  ASSERT_EQ(out[2]->multi_content.size(), 2u);
  EXPECT_EQ(out[2]->multi_content[0].text, "old");
  EXPECT_EQ(out[3], calls);  // unchanged messages are not copied
  EXPECT_EQ(out[4], nullptr);
  EXPECT_EQ(out[5], in[5]);
  // The caller's messages are as they were.
  EXPECT_EQ(*reasoning_only, before[0]);
  EXPECT_EQ(*with_parts, before[1]);
  EXPECT_EQ(*legacy, before[2]);
}

}  // namespace
}  // namespace tessarune::llm

namespace tessarune::llm {
namespace {

// Records the run information each call's context carries.
class RunInfoSpy final : public framework::ChatModel {
 public:
  // Gives a fixed answer without any network, since the test cares only about the context that
  // arrives.
  Result<MessagePtr> generate(const Context& ctx, std::span<const MessagePtr>, const CallOptions&) override {
    seen.push_back(info_of(ctx));
    return msg("assistant", "ok");
  }
  Result<StreamReader<MessagePtr>> stream(const Context& ctx, std::span<const MessagePtr>,
                                          const CallOptions&) override {
    seen.push_back(info_of(ctx));
    return StreamReader<MessagePtr>::from({msg("assistant", "ok")});
  }
  Result<std::shared_ptr<framework::ChatModel>> with_tools(std::vector<framework::ToolInfo>) const override {
    return fail(Error("not used"));
  }
  // A context without run information is recorded under the name "none", so a missing label shows
  // up as a failed comparison and not as a null dereference.
  static framework::RunInfo info_of(const Context& ctx) {
    const auto* info = framework::run_info_of(ctx);
    return info ? *info : framework::RunInfo{.name = "none"};
  }
  // Filled by generate and stream alike, in call order; the test relies on that order to match
  // entries with calls.
  std::vector<framework::RunInfo> seen;
};

TEST(RunInfo, CallsAreNamedChatModelUnlessTheCallerNamedThem) {
  auto spy = std::make_shared<RunInfoSpy>();
  // Wraps the spy directly instead of going through New, so what the spy sees is exactly what this
  // layer passes down.
  ChatModel model(spy, "acme", {});
  const std::vector<MessagePtr> in = {msg("user", "hi")};
  ASSERT_TRUE(model.generate(Context(), in, {}));
  auto s = model.stream(Context(), in, {});
  ASSERT_TRUE(s);
  const Context named =
      framework::with_run_info(Context(), {.name = "caller", .type = "x", .component = "Agent"});
  ASSERT_TRUE(model.generate(named, in, {}));
  ASSERT_EQ(spy->seen.size(), 3u);
  // Entries 0 and 1 are the generate and stream calls made with a bare context, which the model
  // labels itself. Entry 2 came with the caller's label, and overwriting it would credit the call
  // to the wrong component.
  for (int i : {0, 1}) {
    EXPECT_EQ(spy->seen[i].component, "ChatModel");
    EXPECT_EQ(spy->seen[i].type, "acme");
  }
  EXPECT_EQ(spy->seen[2].name, "caller") << "a caller's run information is kept";
  EXPECT_EQ(spy->seen[2].component, "Agent");
}

}  // namespace
}  // namespace tessarune::llm
