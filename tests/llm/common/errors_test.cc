/*
 * Each test here puts a chat model in front of a local fake endpoint, makes a call fail, and
 * checks which APIError comes back: its kind, its status, its hint and the full text a user would
 * see. The usual path is to queue a reply with push, call generate or stream, and read the error
 * through api_of. A few checks build errors by hand and pass them to wrap_error or api_error, with
 * no server involved. The expected hints are spelled out as constants, so a change of wording in
 * the library has to be repeated here.
 */
#include <gtest/gtest.h>

#include "llm/common/common.h"
#include "support/fake_openai.h"

namespace tessarune::llm {
namespace {

using framework::Message;
using framework::MessagePtr;
using nlohmann::json;
using testing::FakeOpenAI;

// The provider id is baked into this text twice in lower case and once in upper case, so it
// matches only models built by model_for, which sets the id to "acme". Change both together.
constexpr const char* kAuthHint =
    "the key of provider acme is missing, wrong or not authorized for this model: store it on the Secrets "
    "screen, set LLM_ACME_API_KEY, or run `tessarune secret set llm acme`";
constexpr const char* kRateHint = "rate limited: lower concurrency and retry (per-key QPM cap)";
constexpr const char* kOverloadHint = "endpoint is busy: retry later or switch to a fallback model";
constexpr const char* kUpstreamHint = "upstream 5xx: not a local problem; retry or switch endpoint";
// Expected only for errors that arrive inside a stream. A plain 429 reply with the
// insufficient_quota code gets kRateHint instead.
constexpr const char* kQuotaHint =
    "quota or balance exhausted: top up or switch account — lowering concurrency does NOT help";
constexpr const char* kRejectedHint =
    "request rejected: verify base_url, the model name, and the parameters this endpoint supports";
// The literal is split at odd places, but adjacent literals join into one string, so only the
// characters inside the quotes count, including the space after "tools".
constexpr const char* kSchemaHint =
    "the provider's own tool-schema validator rejected the request (duplicate required names it parsed, not "
    "necessarily ones we sent): resend the turn; the exact tools bytes are in the '[llm] rejected request "
    "tools "
    "(raw)' log line";
constexpr const char* kEmptyTurnHint =
    "an assistant message in the history had neither content nor tool_calls (a turn that ended after "
    "reasoning "
    "only); the wire boundary now gives it a visible body — resend the turn";
constexpr const char* kFieldsHint =
    "the request carries endpoint-specific fields it rejects: check models[].extra and thinking in "
    ".tessarune/llm/<id>.yaml";

// Shared by the calls of all these tests through one message pointer, so a call that changed its
// input would leak into later cases.
const std::vector<MessagePtr> kAsk = {std::make_shared<Message>(Message{.role = "user", .content = "q"})};

// The config is a local that dies on return, so New has to take what it needs from the pointer
// before it returns.
std::shared_ptr<ChatModel> model_for(const std::string& base_url, std::vector<std::string> hint_keys = {},
                                     Duration timeout = Duration::zero()) {
  Config cfg{.ProviderID = "acme", .APIKey = "sk", .BaseURL = base_url, .Model = "m", .Timeout = timeout};
  cfg.HintKeys = std::move(hint_keys);
  return New(Context(), &cfg).value();
}

// Throws instead of using ASSERT, because a gtest ASSERT can't be used in a function that returns
// a value; gtest reports the exception as a test failure. The reference comes from a pointer found
// through the error, so callers keep the result that holds the error in a local while they read
// it.
const APIError& api_of(const Error& e) {
  const APIError* a = as<APIError>(e);
  if (a == nullptr) throw std::runtime_error("not an APIError: " + e.message());
  return *a;
}

// For a failed HTTP reply the status outranks the body: the 429 whose type and code both say
// insufficient_quota is still rate_limit. 503 and 529 count as overload while 500 and 502 are
// upstream, and a 404 lands in bad_request.
TEST(ErrorClasses, StatusDecidesTheKind) {
  const struct {
    testing::FakeReply reply;
    Kind kind;
    // The whole rendered message: status, kind, the endpoint's message, then the hint on an
    // indented second line. With no error body, as in the 500 case, a sentence naming the status
    // takes the message's place.
    std::string text;
  } cases[] = {
      {testing::error_reply(401, "bad key"), Kind::auth,
       std::string("401 auth —— bad key\n  what to do: ") + kAuthHint},
      {testing::error_reply(403, "no access", "whatever"), Kind::auth,
       std::string("403 auth —— no access\n  what to do: ") + kAuthHint},
      {testing::error_reply(429, "slow down"), Kind::rate_limit,
       std::string("429 rate_limit —— slow down\n  what to do: ") + kRateHint},
      {testing::error_reply(429, "You exceeded your quota", "insufficient_quota", "insufficient_quota"),
       Kind::rate_limit,
       std::string("429 rate_limit —— You exceeded your quota\n  what to do: ") + kRateHint},
      {testing::error_reply(503, "busy"), Kind::overload,
       std::string("503 overload —— busy\n  what to do: ") + kOverloadHint},
      {testing::error_reply(529, "overloaded"), Kind::overload,
       std::string("529 overload —— overloaded\n  what to do: ") + kOverloadHint},
      {testing::error_reply(404, "no such model"), Kind::bad_request,
       std::string("404 bad_request —— no such model\n  what to do: ") + kRejectedHint},
      {testing::error_reply(502, "bad gateway"), Kind::upstream,
       std::string("502 upstream —— bad gateway\n  what to do: ") + kUpstreamHint},
      {testing::empty_reply(500), Kind::upstream,
       std::string("500 upstream —— endpoint returned no error body (status 500 Internal Server Error)\n"
                   "  what to do: ") +
           kUpstreamHint},
  };
  FakeOpenAI fake;
  auto model = model_for(fake.base_url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // One reply is queued just before each call, which keeps replies and cases in step although
    // the server and the model are shared by the whole loop.
    fake.push(c.reply);
    auto r = model->generate(Context(), kAsk, {});
    ASSERT_FALSE(r);
    const APIError& a = api_of(r.error());
    EXPECT_EQ(a.Kind, c.kind);
    EXPECT_EQ(a.Status, c.reply.status);
    EXPECT_EQ(a.Detail, "");
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_FALSE(r.error().cause());  // it wraps nothing
  }
}

// Once a stream has begun the status is already 200, so only the type and code fields can tell the
// kind. Either field is enough alone, and letter case is ignored, as "Insufficient_Quota" shows. A
// code nobody recognizes, even the number 1234, gives bad_request; with neither field present the
// kind is unknown and the hint is empty.
TEST(ErrorClasses, AnErrorInsideAStreamIsClassifiedByItsBody) {
  const struct {
    // nlohmann::json reads a braced list of pairs that start with a string as an object, so
    // {{"message", "m"}} becomes {"message":"m"}, not a nested array.
    json error;
    Kind kind;
    const char* hint;
  } cases[] = {
      {{{"message", "m"}, {"type", "insufficient_quota"}}, Kind::quota, kQuotaHint},
      {{{"message", "m"}, {"code", "Insufficient_Quota"}}, Kind::quota, kQuotaHint},
      {{{"message", "m"}, {"type", "rate_limit_exceeded"}}, Kind::rate_limit, kRateHint},
      {{{"message", "m"}, {"type", "authentication_error"}}, Kind::auth, kAuthHint},
      {{{"message", "m"}, {"type", "permission_denied"}}, Kind::auth, kAuthHint},
      {{{"message", "m"}, {"code", "invalid_api_key"}}, Kind::auth, kAuthHint},
      {{{"message", "m"}, {"type", "overloaded_error"}}, Kind::overload, kOverloadHint},
      {{{"message", "m"}, {"code", "overloaded"}}, Kind::overload, kOverloadHint},
      {{{"message", "m"}, {"code", 1234}}, Kind::bad_request, kRejectedHint},
      {{{"message", "m"}, {"type", "invalid_request_error"}}, Kind::bad_request, kRejectedHint},
      {{{"message", "m"}}, Kind::unknown, ""},
  };
  FakeOpenAI fake;
  auto model = model_for(fake.base_url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.dump());
    // The content chunk goes first so that the stream is already delivering when the error event
    // comes; opening it therefore succeeds, and the failure appears at the second recv.
    fake.push(testing::stream_reply({testing::content_chunk("x"), json{{"error", c.error}}}));
    auto s = model->stream(Context(), kAsk, {});
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE(s->recv().value());  // the chunk before the error
    auto last = s->recv();
    ASSERT_FALSE(last);
    const APIError& a = api_of(last.error());
    EXPECT_EQ(a.Kind, c.kind);
    EXPECT_EQ(a.Status, 200);
    EXPECT_EQ(a.Hint, c.hint);
  }
  // The empty kind prints as "unknown", with no hint line.
  EXPECT_EQ(api_error({.Status = 200, .Message = "m"}).message(), "200 unknown —— m");
}

// Status and kind stay the same in all these cases; the message text and the configured keys pick
// the hint. The message is lowered before matching, so key "thinking" finds "Unknown field:
// Thinking", while key "Thinking" can't match even a message that is already lower case.
TEST(ErrorClasses, BadRequestHints) {
  const struct {
    const char* message;
    std::vector<std::string> keys;
    const char* hint;
  } cases[] = {
      {"Invalid schema for function 'read': x", {"invalid"}, kSchemaHint},  // wins over matching keys
      {"tools: Non-Unique Elements", {}, kSchemaHint},
      {"messages.3: content or tool_calls must be set", {}, kEmptyTurnHint},
      {"Invalid assistant message at 2", {}, kEmptyTurnHint},
      {"Unknown field: Thinking", {"thinking"}, kFieldsHint},
      {"unknown field: thinking", {"Thinking"}, kRejectedHint},  // keys are not lowered
      {"unknown field: thinking", {}, kRejectedHint},
  };
  FakeOpenAI fake;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    fake.push(testing::error_reply(400, c.message, "invalid_request_error"));
    // The hint keys belong to the model's config, so each case needs a model of its own; the
    // server can be shared.
    auto r = model_for(fake.base_url(), c.keys)->generate(Context(), kAsk, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(api_of(r.error()).Kind, Kind::bad_request);
    EXPECT_EQ(api_of(r.error()).Hint, c.hint);
  }
}

TEST(ErrorClasses, TransportFailureAndTimeout) {
  int port = 0;
  {
    // The server is destroyed at the end of this block, leaving a port number that was valid a
    // moment ago and should now have no listener.
    FakeOpenAI gone;
    port = gone.port();
  }
  auto refused = model_for(fmt::format("http://127.0.0.1:{}/v1", port))->generate(Context(), kAsk, {});
  ASSERT_FALSE(refused);
  const APIError& net = api_of(refused.error());
  EXPECT_EQ(net.Kind, Kind::network);
  // No HTTP response arrived, so there is no status to report and it stays 0.
  EXPECT_EQ(net.Status, 0);
  // Only the start and the end of the message are compared. What lies between is the transport's
  // own description of the failure, which the test leaves open.
  const std::string prefix =
      fmt::format("model call failed\n  cause: POST http://127.0.0.1:{}/v1/chat/completions: ", port);
  EXPECT_EQ(refused.error().message().substr(0, prefix.size()), prefix);
  EXPECT_TRUE(refused.error().message().ends_with(
      "\n  what to do: check that base_url is reachable and that network and TLS are healthy"));

  FakeOpenAI slow;
  testing::FakeReply late = testing::chat_reply("late");
  // The reply is due 2800 ms after the 200 ms timeout expires, a margin wide enough that a slow
  // machine doesn't change the outcome.
  late.delay = std::chrono::milliseconds(3000);
  slow.push(late);
  auto timed_out =
      model_for(slow.base_url(), {}, std::chrono::milliseconds(200))->generate(Context(), kAsk, {});
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(),
            "request timed out\n  cause: context deadline exceeded\n  what to do: raise the timeout in "
            "llm/<id>.yaml; reasoning models are an order of magnitude slower");
}

// Cancellation must stay recognizable as ErrCanceled and not turn into an APIError, so that
// callers can tell a stopped call from a failed one. The second half checks that wrap_error hands
// back the same error when it doesn't know it or when it is classified already.
TEST(ErrorClasses, CancellationAndOtherErrorsKeepTheirIdentity) {
  auto [ctx, cancel] = with_cancel(Context());
  cancel();
  // No reply is queued: the context is cancelled before the call starts.
  FakeOpenAI fake;
  auto r = model_for(fake.base_url())->generate(ctx, kAsk, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrCanceled));
  EXPECT_EQ(as<APIError>(r.error()), nullptr);

  const Error other("something else");
  EXPECT_TRUE(wrap_error(other, "acme", {}).same(other));
  const Error final_error = api_error({.Kind = Kind::auth, .Status = 401, .Message = "x"});
  EXPECT_TRUE(wrap_error(final_error, "acme", {}).same(final_error));
  // An APIError found beneath another wrap must not cost the error its outer text.
  EXPECT_TRUE(wrap_error(wrap("outer", final_error), "acme", {}).message().starts_with("outer: "));
}

// The configuration refuses an api_key line, so a refused key's hint names the three places a key is
// read from, for the provider that refused it.
TEST(ErrorClasses, ARefusedKeyNamesWhereItsKeyGoes) {
  // The id appears as written in the sentence and the command, and in upper case in the variable
  // name: deep_seek gives LLM_DEEP_SEEK_API_KEY. The second case expects the placeholders
  // <provider> and <PROVIDER> at those same places.
  const struct {
    const char* provider;
    const char* hint;
  } cases[] = {
      {"deep_seek",
       "the key of provider deep_seek is missing, wrong or not authorized for this model: store it on the "
       "Secrets screen, set LLM_DEEP_SEEK_API_KEY, or run `tessarune secret set llm deep_seek`"},
      {"",
       "the key of provider <provider> is missing, wrong or not authorized for this model: store it on the "
       "Secrets screen, set LLM_<PROVIDER>_API_KEY, or run `tessarune secret set llm <provider>`"},
  };
  FakeOpenAI fake;
  for (const auto& c : cases) {
    // Built by hand because model_for fixes the provider id, which is the one setting this test
    // varies.
    Config cfg{.ProviderID = c.provider, .APIKey = "", .BaseURL = fake.base_url(), .Model = "m"};
    auto model = New(Context(), &cfg).value();
    fake.push(testing::error_reply(401, "Unauthorized"));
    auto r = model->generate(Context(), kAsk, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(api_of(r.error()).Hint, c.hint);
    EXPECT_EQ(r.error().message(), std::string("401 auth —— Unauthorized\n  what to do: ") + c.hint);
  }
}

}  // namespace
}  // namespace tessarune::llm
