/*
 * Exercises both halves of the protection against tool calls whose arguments arrive cut off,
 * repeated or garbled. The model half runs through BuildModel against a fake endpoint: it passes
 * good arguments on, trims repeated tails, and puts a marker key into the rest, holding streamed
 * fragments back until it can judge the whole call. The tool half, callGuardMiddleware, wraps the
 * tool's run functions, lets intact and repaired calls through and answers marked or broken ones
 * with a refusal text. The marker keys link the two halves, so a change to a key or a repair rule
 * must keep both in step.
 */
#include "build/call_guard.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "build/models.h"
#include "llm/common/common.h"
#include "model_tree.h"
#include "support/fake_openai.h"

namespace tessarune::build {
namespace {

using namespace std::chrono_literals;
using framework::Message;
using framework::MessagePtr;
using nlohmann::json;
using testing::ask;
using testing::readAll;
namespace fake = tessarune::testing;

// Compared in full with what the middleware returns, so any change to the guard's wording has to
// be made here too. The tool name inside is the one the middleware test passes in its call
// context.
const char* const kTruncatedText =
    "tool \"write_file\" was refused: the model's output was cut off at its token limit "
    "(finish_reason=length), "
    "so this call's arguments are incomplete and nothing was done. Call it again with less in it: build a "
    "long "
    "file in pieces that each fit in one call (config_write with append: true adds one piece to what is "
    "already "
    "on disk), change one line with edit_file instead of replacing the whole file, or give the agent a "
    "larger "
    "max_tokens.";
// Answers arguments that are broken without a truncation marker. Like the text above it is matched
// whole, and its advice differs because sending the same call again may work here.
const char* const kMalformedText =
    "tool \"write_file\" was refused: its arguments did not arrive as one complete JSON object, so nothing "
    "was "
    "done. The call was either cut off in transit or arrived with a piece of itself repeated at the end. "
    "Send it "
    "again; if it keeps failing, send less in one call (build a long file in pieces with config_write "
    "append: "
    "true, or change one line with edit_file instead of replacing the whole file).";

// A chunk in one line: "text:<content>", "call<index>:<arguments>", "finish:<reason>", joined by " | ".
std::string render(const Message& m) {
  // Parts come in a fixed order, text, calls, finish, so one string can pin a whole chunk. A call
  // with empty arguments still prints as "call0:", which keeps emptied fragments visible in the
  // expectations; a missing index prints as 0.
  std::vector<std::string> parts;
  if (!m.content.empty()) parts.push_back("text:" + m.content);
  for (const auto& c : m.tool_calls) {
    parts.push_back("call" + std::to_string(c.index.value_or(0)) + ":" + c.function.arguments);
  }
  if (m.response_meta && !m.response_meta->finish_reason.empty()) {
    parts.push_back("finish:" + m.response_meta->finish_reason);
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " | ") + p;
  return out;
}

// The opening fragment of a call, and the one that carries its id and tool name.
json callChunk(int index, const std::string& args) {
  return fake::tool_call_chunk(index, "call_" + std::to_string(index), "write_file", args);
}
// A later fragment has no id or name; the index alone ties it to its call.
json moreArgs(int index, const std::string& args) {
  return fake::tool_call_chunk(index, "", "", args);
}

// The guard as every agent gets it: outermost in the stack BuildModel makes, over a fake endpoint.
class CallGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.provider("acme", "base_url: " + endpoint.base_url() + "\nmodels:\n  - id: chat\n");
    cfg = tree.load();
    ASSERT_TRUE(cfg);
    auto m = BuildModel(Context(), *cfg, "acme/chat", {}, std::nullopt);
    ASSERT_TRUE(m) << m.error().message();
    model = *m;
  }

  // Declared first and so destroyed last: the endpoint outlives the model that talks to it.
  fake::FakeOpenAI endpoint;
  testing::ModelTree tree;
  spec::ConfigPtr cfg;
  std::shared_ptr<framework::ChatModel> model;
};

// A finish of "length" marks even complete arguments, because their completeness cannot be relied
// on at the limit. The marker joins an object that parses and replaces one that does not.
TEST_F(CallGuard, WholeRepliesAreRepairedOrMarked) {
  // In the repeat case the first object ends after 15 bytes, its inner brace being part of a
  // string. What remains, a quote and two braces, equals the object's own last three bytes and is
  // dropped. A remainder that is no such repeat, such as "and more", makes the call malformed.
  // Arguments that pass keep their exact bytes, spaces and line breaks included.
  const struct {
    std::string name, args, finish, expected;
  } cases[] = {
      {"cut off inside a string", R"({"path":"a.txt","content":"lo)", "length",
       R"({"__truncated_by_token_limit":true})"},
      {"complete, but at the limit", R"({"a":1})", "length", R"({"__truncated_by_token_limit":true,"a":1})"},
      {"a false marker becomes true", R"({"a":1,"__truncated_by_token_limit":false})", "length",
       R"({"__truncated_by_token_limit":true,"a":1})"},
      {"intact, byte for byte", " {\"b\": [1, 2],\n\"a\":1} ", "tool_calls", " {\"b\": [1, 2],\n\"a\":1} "},
      {"empty", "", "tool_calls", ""},
      {"a repeat of its last bytes", R"({"a":{"b":"}"}}"}})", "tool_calls", R"({"a":{"b":"}"}})"},
      {"a second whole copy", R"({"a":1}  {"a":1})", "tool_calls", R"({"a":1})"},
      {"other text after it", R"({"a":1} and more)", "tool_calls", std::string(kMalformedArgs)},
      {"an array after it", R"({"a":1}[1])", "tool_calls", std::string(kMalformedArgs)},
      {"a bare number after it", R"({"a":1} 1)", "tool_calls", std::string(kMalformedArgs)},
      {"cut off without the limit", R"({"a":)", "tool_calls", std::string(kMalformedArgs)},
      {"not an object", "[1]", "tool_calls", std::string(kMalformedArgs)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json call = {
        {"id", "call_1"}, {"type", "function"}, {"function", {{"name", "w"}, {"arguments", c.args}}}};
    // The same arguments go out under a second id to show that the guard treats each call in a
    // reply, not just the first.
    json second = call;
    second["id"] = "call_2";
    endpoint.push(fake::chat_message_reply(
        {{"role", "assistant"}, {"content", ""}, {"tool_calls", json::array({call, second})}}, c.finish));
    auto reply = model->generate(Context(), ask(), {});
    ASSERT_TRUE(reply) << reply.error().message();
    ASSERT_EQ((*reply)->tool_calls.size(), 2u);
    EXPECT_EQ((*reply)->tool_calls[0].function.arguments, c.expected);
    EXPECT_EQ((*reply)->tool_calls[1].function.arguments, c.expected);
  }
}

TEST_F(CallGuard, StreamedCallsAreHeldUntilTheFinishAndReleasedGuarded) {
  // Builds a chunk that holds both the last fragment and the finish reason, so the guard has to
  // take in the fragment before it judges the call.
  const json cut = [] {
    json c = moreArgs(0, "1}");
    c["choices"][0]["finish_reason"] = "length";
    return c;
  }();
  // Releasing keeps the number of chunks. A marker goes into the last fragment and the earlier
  // ones are emptied, so a reader that joins fragments gets one valid object. For the duplicated
  // tail, the pieces join to two copies of a 7-byte object: the first piece holds 6 bytes, the
  // second keeps only its closing brace, the third becomes empty. Text is not held, so it arrives
  // before calls that started earlier. A stream that ends without a finish reason counts as
  // malformed, not truncated.
  const struct {
    std::string name;
    std::vector<json> chunks;
    std::vector<std::string> expected;
  } cases[] = {
      {"three fragments that end well",
       {callChunk(0, R"({"a":)"), moreArgs(0, "1"), moreArgs(0, "}"), fake::finish_chunk("tool_calls")},
       {R"(call0:{"a":)", "call0:1", "call0:}", "finish:tool_calls"}},
      {"three fragments cut off at the limit",
       {callChunk(0, R"({"path":"a.txt",)"), moreArgs(0, R"("content":"lo)"), moreArgs(0, "ng"),
        fake::finish_chunk("length")},
       {"call0:", "call0:", R"(call0:{"__truncated_by_token_limit":true})", "finish:length"}},
      {"the limit in the chunk that carries the last fragment",
       {callChunk(0, R"({"a":)"), cut},
       {"call0:", R"(call0:{"__truncated_by_token_limit":true,"a":1} | finish:length)"}},
      {"a duplicated tail over fragments",
       {callChunk(0, R"({"a":1)"), moreArgs(0, R"(}{"a")"), moreArgs(0, ":1}"), fake::finish_chunk("stop")},
       {R"(call0:{"a":1)", "call0:}", "call0:", "finish:stop"}},
      {"text overtakes the held calls",
       {callChunk(0, R"({"a":)"), fake::content_chunk("on it"), moreArgs(0, "1}"),
        fake::finish_chunk("stop")},
       {"text:on it", R"(call0:{"a":)", "call0:1}", "finish:stop"}},
      {"calls by index, guarded apart",
       {callChunk(0, R"({"a":1})"), callChunk(1, R"({"b":)"), moreArgs(1, "2"),
        fake::finish_chunk("tool_calls")},
       {R"(call0:{"a":1})", "call1:", R"(call1:{"__malformed_arguments":true})", "finish:tool_calls"}},
      {"no finish reason at all",
       {callChunk(0, R"({"a":)"), moreArgs(0, "1")},
       {"call0:", R"(call0:{"__malformed_arguments":true})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    endpoint.push(fake::stream_reply(c.chunks));
    auto s = model->stream(Context(), ask(), {});
    ASSERT_TRUE(s) << s.error().message();
    const auto got = readAll(std::move(*s));
    // A marked call is still a normal stream: the guard reports trouble in the arguments, never as
    // a stream error.
    EXPECT_FALSE(got.error) << got.error->message();
    std::vector<std::string> seen;
    for (const auto& chunk : got.chunks) seen.push_back(render(*chunk));
    EXPECT_EQ(seen, c.expected);
  }
}

TEST_F(CallGuard, AFailingStreamStillDeliversItsHeldCallsFirst) {
  // The second fragment repeats the object's last byte, so it must come out empty. The error event
  // follows in place of a finish, and the held calls still have to be judged and delivered before
  // it.
  fake::FakeReply reply = fake::stream_reply(
      {callChunk(0, R"({"a":1})"), moreArgs(0, "}"), json{{"error", {{"message", "upstream broke"}}}}});
  endpoint.push(reply);
  auto s = model->stream(Context(), ask(), {});
  ASSERT_TRUE(s) << s.error().message();
  const auto got = readAll(std::move(*s));
  std::vector<std::string> seen;
  for (const auto& chunk : got.chunks) seen.push_back(render(*chunk));
  EXPECT_EQ(seen, (std::vector<std::string>{R"(call0:{"a":1})", "call0:"}));
  ASSERT_TRUE(got.error);
  EXPECT_NE(got.error->message().find("upstream broke"), std::string::npos) << got.error->message();
}

// A refused request fails when the stream is opened, before there is any chunk to guard. The error
// must keep its type and status, so callers can still tell a 429 from other failures.
TEST_F(CallGuard, ErrorsOfTheModelPassUnchanged) {
  endpoint.push(fake::error_reply(429, "slow down"));
  auto s = model->stream(Context(), ask(), {});
  ASSERT_FALSE(s);
  ASSERT_NE(as<llm::APIError>(s.error()), nullptr) << s.error().message();
  EXPECT_EQ(as<llm::APIError>(s.error())->Status, 429);
}

TEST_F(CallGuard, AReaderThatLeavesEndsTheRequest) {
  std::vector<json> chunks = {fake::content_chunk("starting"), callChunk(0, "{")};
  // The argument text stays an opening brace followed by spaces, so the call never completes and
  // the guard still holds it when the reader leaves. At 20 ms apart these fragments last about
  // four seconds.
  for (int i = 0; i < 200; ++i) chunks.push_back(moreArgs(0, " "));
  fake::FakeReply reply = fake::stream_reply(chunks);
  reply.events->pop_back();  // no "[DONE]": the endpoint keeps writing
  reply.event_gap = 20ms;
  reply.hold_open = true;
  endpoint.push(reply);
  {
    auto s = model->stream(Context(), ask(), {});
    ASSERT_TRUE(s) << s.error().message();
    // Text is passed on at once, so this returns although the stream is far from finished.
    auto first = s->recv();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((**first)->content, "starting");
  }  // the reader leaves here, with calls still held
  // The endpoint notices the closed connection some time after the reader is destroyed, so the
  // test polls. The limit makes a request that never ends a failure, not a hang.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (endpoint.abandoned_streams() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(endpoint.abandoned_streams(), 1);
}

// The tool half over every kind of argument text, for both run forms.
TEST(CallGuardMiddleware, RunsIntactAndRepairedCallsAndRefusesTheRest) {
  // Empty arguments run, but blanks alone are refused. "1}" after the object repeats its last two
  // bytes and is trimmed before the tool sees it. A truncation marker selects its own text even in
  // broken JSON, and a malformed marker counts when nested.
  const struct {
    std::string args;
    std::string outcome;  // "ran:<arguments>", or the refusal
  } cases[] = {
      {"", "ran:"},
      {" {\"a\": 1}\n", "ran: {\"a\": 1}\n"},
      {R"({"a":1}1})", R"(ran:{"a":1})"},
      {R"({"a":1}{"a":1})", R"(ran:{"a":1})"},
      {R"({"__truncated_by_token_limit":true})", kTruncatedText},
      {R"({"a":1,"__truncated_by_token_limit":true,"b":2})", kTruncatedText},
      {R"(["__truncated_by_token_limit":true)", kTruncatedText},
      {R"({"__malformed_arguments":true})", kMalformedText},
      {R"({"x":{"__malformed_arguments":true}})", kMalformedText},
      {R"({"a":1} trailing)", kMalformedText},
      {R"({"a":)", kMalformedText},
      {"null", kMalformedText},
      {"  ", kMalformedText},
  };
  callGuardMiddleware guard;
  const framework::ToolCallContext call{.name = "write_file", .call_id = "call_1"};
  // Both tool bodies below record into this one list, which is cleared for each case.
  std::vector<std::string> ran;
  auto invoke = guard.wrap_invokable_tool_call(
      Context(),
      [&](const Context&, std::string args, const framework::ToolOptions&) -> Result<std::string> {
        ran.push_back(args);
        return "ran:" + args;
      },
      &call);
  // The tool yields two pieces here, which lets the test tell the tool's own output from a
  // refusal, which comes as a single piece.
  auto stream = guard.wrap_streamable_tool_call(
      Context(),
      [&](const Context&, std::string args,
          const framework::ToolOptions&) -> Result<StreamReader<std::string>> {
        ran.push_back(args);
        return StreamReader<std::string>::from({"ran:", args});
      },
      &call);
  ASSERT_TRUE(invoke && stream);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    ran.clear();
    auto whole = (*invoke)(Context(), c.args, {});
    // A refusal is a successful result with text, so it reaches the model as the tool's answer and
    // does not end the run as an error.
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(*whole, c.outcome);

    auto streamed = (*stream)(Context(), c.args, {});
    ASSERT_TRUE(streamed) << streamed.error().message();
    std::vector<std::string> pieces;
    while (auto piece = streamed->recv().value()) pieces.push_back(*piece);
    std::string joined;
    for (const auto& p : pieces) joined += p;
    EXPECT_EQ(joined, c.outcome);
    const bool runs = c.outcome.starts_with("ran:");
    // Two means once for each run form. Zero shows that the guard decides before calling the tool,
    // so a refused call has no side effects.
    EXPECT_EQ(ran.size(), runs ? 2u : 0u) << "a refused call never reaches the tool";
    if (!runs) {
      EXPECT_EQ(pieces.size(), 1u) << "a refusal is one chunk";
    }
  }
}

TEST(CallGuardMiddleware, NamesTheToolQuoted) {
  callGuardMiddleware guard;
  // Records a failure if it is ever reached; both calls below must be refused first.
  auto never = [](const Context&, std::string, const framework::ToolOptions&) -> Result<std::string> {
    ADD_FAILURE() << "the tool ran";
    return "";
  };
  // Quotes inside the name must come out escaped, so the name stays readable within the quoted
  // part of the message.
  const framework::ToolCallContext odd{.name = "say \"hi\""};
  auto quoted = guard.wrap_invokable_tool_call(Context(), never, &odd).value()(Context(), "{", {});
  EXPECT_TRUE(quoted.value().starts_with(R"(tool "say \"hi\"" was refused: its arguments)")) << *quoted;
  // Without a call context there is no name to report. The refusal then shows an empty quoted
  // name, and the null pointer must not be dereferenced.
  auto nameless = guard.wrap_invokable_tool_call(Context(), never, nullptr)
                      .value()(Context(), R"({"__truncated_by_token_limit":true})", {});
  EXPECT_TRUE(nameless.value().starts_with(R"(tool "" was refused: the model's output)")) << *nameless;
}

}  // namespace
}  // namespace tessarune::build
