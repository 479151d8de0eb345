// Tool-failure capture and the model-retry settings, alone and inside an agent run.
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/interrupt.h"
#include "framework/run.h"
#include "helpers/helpers.h"
#include "llm/common/common.h"
#include "support/fake_model.h"
#include "support/fake_openai.h"

namespace tessarune::helpers {
namespace {

using namespace std::chrono_literals;
using framework::ToolCallChain;
using ::testing::ElementsAre;
using testing::fake_call;
using testing::FakeChatModel;
using testing::FakeTool;
using testing::FakeTurn;

// Collects chunks until recv gives an empty optional, the end of the stream. Calling value() on
// each result takes success for granted, so this suits readers whose failures have already been
// turned into text.
std::vector<std::string> read_all(StreamReader<std::string>& r) {
  std::vector<std::string> out;
  while (auto item = r.recv().value()) out.push_back(*item);
  return out;
}

// Records are keyed by ToolID: a second failure under c1 replaces the first, and Take hands the
// record over once. A failure without an id is dropped, so Take("") finds nothing.
TEST(ToolFailures, RecordReplacesAndTakeRemoves) {
  auto failures = NewToolFailures();
  failures->Record({.ToolID = "c1", .ToolName = "t", .Error = "first"});
  failures->Record({.ToolID = "c1", .ToolName = "t", .Error = "second"});
  failures->Record({.ToolID = "", .ToolName = "t", .Error = "no id"});
  auto [f, found] = failures->Take("c1");
  ASSERT_TRUE(found);
  EXPECT_EQ(f.ToolID, "c1");
  EXPECT_EQ(f.ToolName, "t");
  EXPECT_EQ(f.Error, "second");
  EXPECT_FALSE(failures->Take("c1").second);
  EXPECT_FALSE(failures->Take("").second);
}

TEST(ToolFailures, TravelInTheContext) {
  static const ContextKey<int> kOther{"test.other"};
  EXPECT_EQ(ToolFailuresFrom(Context()), nullptr);
  auto failures = NewToolFailures();
  // The context carries the shared pointer itself, so a context derived later still leads to the
  // same record, and what a tool call records there is seen by the holder.
  EXPECT_EQ(ToolFailuresFrom(WithToolFailures(Context(), failures).with_value(kOther, 1)), failures);
}

// Member order matters: ctx is initialised from failures, so failures must be declared first.
// Tests make calls with ctx and then read the outcome from failures.
struct Fixture {
  std::shared_ptr<ToolFailures> failures = NewToolFailures();
  Context ctx = WithToolFailures(Context(), failures);
  ToolCallChain chain{{NewSafeToolMiddleware()}};
};

// Builds a tool whose calls all fail with err. The closure holds its own copy because the tool
// outlives this function's arguments.
std::shared_ptr<FakeTool> failing_tool(std::string name, Error err) {
  return FakeTool::invokable(
      std::move(name),
      [err](const Context&, const std::string&) -> Result<std::string> { return fail(err); });
}

TEST(SafeToolMiddleware, AFailedCallBecomesTextAndIsRecorded) {
  Fixture f;
  // The call's name and id, {"fetch", "c1"}, are what the middleware files the failure under. The
  // caller sees a successful result whose text carries the error, so a run can go on.
  auto out = f.chain.call(f.ctx, *failing_tool("fetch", Error("connection refused")), {"fetch", "c1"}, "{}");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "[tool error] connection refused");
  auto [failure, found] = f.failures->Take("c1");
  ASSERT_TRUE(found);
  EXPECT_EQ(failure.ToolName, "fetch");
  EXPECT_EQ(failure.Error, "connection refused");
}

TEST(SafeToolMiddleware, AStreamThatFailsEndsWithTheErrorLine) {
  Fixture f;
  // The null call context means there is no id to record under, yet the error still becomes text.
  // Chunks read before the failure are kept, and the error follows as one more chunk with a
  // leading newline.
  auto stream =
      SafeWrapReader(f.ctx, nullptr, StreamReader<std::string>::from({"a", "b"}, Error("exit status 1")));
  EXPECT_THAT(read_all(stream), ElementsAre("a", "b", "\n[tool error] exit status 1"));

  auto exec = FakeTool::streamable(
      "exec", [](const Context&, const std::string&) -> Result<StreamReader<std::string>> {
        return StreamReader<std::string>::from({"line 1\n", "line 2\n"}, Error("exit status 1"));
      });
  auto joined = f.chain.call(f.ctx, *exec, {"exec", "c2"}, "{}");
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, "line 1\nline 2\n\n[tool error] exit status 1");
  EXPECT_EQ(f.failures->Take("c2").first.Error, "exit status 1");
}

// Here the tool fails before there is a stream. The error text has no leading newline because no
// output comes before it, unlike a failure in the middle of a stream.
TEST(SafeToolMiddleware, AStreamThatCannotStartIsOneErrorChunk) {
  Fixture f;
  auto exec = FakeTool::streamable(
      "exec", [](const Context&, const std::string&) -> Result<StreamReader<std::string>> {
        return failf("no shell");
      });
  auto joined = f.chain.call(f.ctx, *exec, {"exec", "c3"}, "{}");
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, "[tool error] no shell");
  EXPECT_EQ(f.failures->Take("c3").first.ToolName, "exec");
}

TEST(SafeToolMiddleware, InterruptsPassUntouchedAndAreNotRecorded) {
  Fixture f;
  // The interrupt is wrapped, so the middleware has to look through the chain of causes to
  // recognise it. Turning it into text would hide the pending approval from the run.
  const Error approval = wrap("approve write_file", framework::ErrInterrupt);
  auto inv = failing_tool("write_file", approval);
  auto str = FakeTool::streamable(
      "exec", [&](const Context&, const std::string&) -> Result<StreamReader<std::string>> {
        return fail(approval);
      });
  // The invokable and the streamable path are handled separately, so both are tried. same()
  // demands the very error that went in, not merely one with an equal message.
  for (const auto& tool : std::vector<std::shared_ptr<FakeTool>>{inv, str}) {
    auto out = f.chain.call(f.ctx, *tool, {"x", "c4"}, "{}");
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().same(approval));
  }
  EXPECT_FALSE(f.failures->Take("c4").second);
}

// Recording is optional, the conversion to text is not. The first call has no ToolFailures in its
// context; the second has one but passes a null call context, so there is no id to file the
// failure under.
TEST(SafeToolMiddleware, WithoutARecordOrACallContextFailuresStillBecomeText) {
  auto out = ToolCallChain({NewSafeToolMiddleware()})
                 .call(Context(), *failing_tool("t", Error("boom")), {"t", "c5"}, "{}");
  EXPECT_EQ(out.value(), "[tool error] boom");

  Fixture f;
  auto endpoint = NewSafeToolMiddleware()->wrap_invokable_tool_call(
      f.ctx,
      [](const Context&, std::string, const framework::ToolOptions&) -> Result<std::string> {
        return failf("boom");
      },
      nullptr);
  ASSERT_TRUE(endpoint);
  EXPECT_EQ((*endpoint)(f.ctx, "{}", {}).value(), "[tool error] boom");
  EXPECT_FALSE(f.failures->Take("").second);
}

TEST(SafeWrapReader, TheSourceIsDrainedAfterTheReaderLeft) {
  auto [source, writer] = make_stream<std::string>(1);
  // Sends 200 chunks into a stream that buffers one, so the producer cannot get through on the
  // reader's single recv. The writer is moved into the task, which leaves the producer as its
  // owner.
  auto producer = std::async(std::launch::async, [w = std::move(writer)]() mutable {
    for (int i = 0; i < 200; ++i) w.send("chunk");
  });
  {
    auto wrapped = SafeWrapReader(Context(), nullptr, std::move(source));
    EXPECT_EQ(wrapped.recv().value().value(), "chunk");
  }  // the reader leaves after one chunk
  // A producer stuck in send would fail here after two seconds. The destructor of a future from
  // std::async also waits for its task, so a producer that never finishes would then hang the
  // test.
  EXPECT_EQ(producer.wait_for(2s), std::future_status::ready);
}

TEST(SingleChunkReader, YieldsTheTextOnce) {
  auto r = SingleChunkReader("only");
  EXPECT_THAT(read_all(r), ElementsAre("only"));
}

// Builds a classified model error. Status 0 stands for a failure without an HTTP answer, as in the
// network case, and Detail is kept apart from Message.
Error api(llm::Kind kind, int status, std::string message, std::string detail = "") {
  return llm::api_error(
      {.Kind = kind, .Status = status, .Message = std::move(message), .Detail = std::move(detail)});
}

TEST(ModelRetry, TheRateLimitWordsRetryAnyClassAndABare429NeedsNoOtherClass) {
  using llm::Kind;
  struct Case {
    const char* name;
    Error err;
    bool retry;
  };
  // Plain errors are judged by their text, and "Too Many Requests" must have its capitals. For
  // classified errors, "Too Many Requests" and "qpm" count whatever the class, but the bare digits
  // 429 do not: "max_tokens 4290" contains them and must not cause a retry. A known status of 200
  // likewise outweighs "429" in the text.
  const Case cases[] = {
      {"429 in a text", Error("openai: status 429"), true},
      {"the status words", Error("Too Many Requests"), true},
      {"qpm", Error("qpm limit reached"), true},
      {"lower-case words", Error("too many requests"), false},
      {"other text", Error("bad gateway"), false},
      {"a rate-limit error", api(Kind::rate_limit, 429, "slow down"), true},
      {"found through wrapping", wrap("agent", api(Kind::rate_limit, 429, "")), true},
      {"a bad request quoting 429", api(Kind::bad_request, 400, "max_tokens 4290 is too large"), false},
      {"the status words with another class", api(Kind::quota, 402, "Too Many Requests on this plan"), true},
      {"qpm inside a stream (status 200)", api(Kind::bad_request, 200, "qpm limit exceeded"), true},
      {"a network failure naming port 429", api(Kind::network, 0, "", "dial tcp 10.0.0.1:429"), false},
      {"no class: the status decides", api(Kind::unknown, 200, "stream said 429"), false},
      {"no class, no status: the text", api(Kind::unknown, 0, "qpm limit"), true},
  };
  for (const Case& c : cases) EXPECT_EQ(retryable_model_error(Context(), c.err), c.retry) << c.name;
}

TEST(ModelRetry, ApplyModelRetrySetsTheCountAndThePredicate) {
  // Zero and negative counts both mean the default of 5, while positive counts are taken as given.
  // A caller therefore cannot switch retries off by passing 0.
  for (auto [given, want] : {std::pair{0, 5}, {-3, 5}, {1, 1}, {7, 7}}) {
    framework::ChatModelAgentConfig cfg;
    ApplyModelRetry(cfg, given);
    EXPECT_EQ(cfg.model_retry.max_retries, want) << given;
    ASSERT_TRUE(cfg.model_retry.retryable);
    // The installed predicate tells errors apart: a plain "429" is retried and a plain "401" is
    // not, whatever count was given.
    EXPECT_TRUE(cfg.model_retry.retryable(Context(), Error("429")));
    EXPECT_FALSE(cfg.model_retry.retryable(Context(), Error("401")));
  }
}

// The wait before the next attempt is the one the endpoint's answer asked for, when it asked.
TEST(ModelRetry, ApplyModelRetryWaitsWhatTheEndpointAskedFor) {
  framework::ChatModelAgentConfig cfg;
  ApplyModelRetry(cfg, 0);
  ASSERT_TRUE(cfg.model_retry.wait_of);
  llm::APIError asked{.Kind = llm::Kind::rate_limit, .Status = 429, .RetryAfter = std::chrono::seconds(2)};
  // The requested wait is found beneath a wrapping error, which matters because errors from a
  // model call may gain context on their way up.
  EXPECT_EQ(cfg.model_retry.wait_of(wrap("call", llm::api_error(asked))), std::chrono::seconds(2));
  // Without RetryAfter the same rate-limit error yields nullopt, meaning that no particular wait
  // was asked for. That differs from a wait of zero, and a plain error has none to give either.
  asked.RetryAfter.reset();
  EXPECT_EQ(cfg.model_retry.wait_of(llm::api_error(asked)), std::nullopt);
  EXPECT_EQ(cfg.model_retry.wait_of(Error("429")), std::nullopt);
}

// will_retry marks an error as one that another attempt will follow. The cause alone does not
// carry the mark, even though its text would make it retryable.
TEST(ModelRetry, RetryInProgressIsFoundThroughWrapping) {
  const Error cause("429");
  EXPECT_TRUE(IsModelRetryInProgress(framework::will_retry(cause)));
  EXPECT_TRUE(IsModelRetryInProgress(wrap("agent", framework::will_retry(cause))));
  EXPECT_FALSE(IsModelRetryInProgress(cause));
}

framework::MessagePtr question() {
  return std::make_shared<framework::Message>(framework::Message{.role = "user", .content = "go"});
}

// The agent as the builder sets it up: the tool-error middleware last, retries applied.
std::shared_ptr<framework::ChatModelAgent> agent_with(
    std::shared_ptr<FakeChatModel> model, std::vector<std::shared_ptr<const framework::Tool>> tools) {
  // The model and tools are moved into the config, and the config into the agent, so nothing here
  // may use them afterwards.
  framework::ChatModelAgentConfig cfg{.name = "main", .model = std::move(model), .tools = std::move(tools)};
  cfg.middlewares.push_back(NewSafeToolMiddleware());
  // One retry allows two model attempts in all, enough to see a failed attempt followed by a good
  // one.
  ApplyModelRetry(cfg, 1);
  return framework::new_chat_model_agent(Context(), std::move(cfg)).value();
}

TEST(SafeToolMiddlewareInARun, FailuresReachTheModelAsTextAndAreRecorded) {
  // The first turn asks for two tools at once, one failing outright and one failing in mid-stream.
  // The second turn exists only if the run survives both failures.
  auto model = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{
      FakeTurn::calls({fake_call("c1", "fetch", "{}"), fake_call("c2", "exec", "{}")}),
      FakeTurn::text("I could not fetch it."),
  });
  auto exec = FakeTool::streamable(
      "exec", [](const Context&, const std::string&) -> Result<StreamReader<std::string>> {
        return StreamReader<std::string>::from({"out\n"}, Error("exit status 1"));
      });
  auto agent = agent_with(model, {failing_tool("fetch", Error("connection refused")), exec});
  auto failures = NewToolFailures();

  auto run = framework::start_run(WithToolFailures(Context(), failures), agent, {{question()}, true});
  // The events are drained before wait() is asked for the outcome. Their content does not matter
  // here, as the test looks at the model's input and the record.
  auto events = testing::read_events(run.events());
  ASSERT_EQ(run.wait().kind, framework::RunOutcome::Kind::completed);

  // Index 1 is the model's second call. Its four messages are the question, the model's own turn
  // with the tool calls, and the two results in the order the calls were made, hence indexes 2 and
  // 3.
  const auto input = model->calls().at(1).input;
  ASSERT_EQ(input.size(), 4u);
  EXPECT_EQ(input[2]->content, "[tool error] connection refused");
  EXPECT_EQ(input[3]->content, "out\n\n[tool error] exit status 1");
  // The record is keyed by call id, so the failures of two tools called in the same turn stay
  // apart.
  auto [fetch, found_fetch] = failures->Take("c1");
  auto [ex, found_exec] = failures->Take("c2");
  ASSERT_TRUE(found_fetch && found_exec);
  EXPECT_EQ(fetch.ToolName, "fetch");
  EXPECT_EQ(fetch.Error, "connection refused");
  EXPECT_EQ(ex.Error, "exit status 1");
}

// The rule over a real endpoint: the model as the builder makes it, against the fake server.
TEST(ModelRetryInARun, TheEndpointsAnswersDecideAsTheRuleSays) {
  // This error arrives as an event inside a stream, after the HTTP answer has already reported
  // success. The status alone would not show a rate limit, so the message has to decide.
  const nlohmann::json qpm_event = {
      {"error", {{"message", "qpm limit exceeded"}, {"type", "invalid_request_error"}}}};
  const struct {
    const char* name;
    testing::FakeReply first;
    bool retried;
  } cases[] = {
      {"a 400 naming the qpm limit", testing::error_reply(400, "qpm limit exceeded", "invalid_request_error"),
       true},
      {"the same inside a stream", testing::stream_reply({qpm_event}), true},
      {"a 400 quoting 4290",
       testing::error_reply(400, "max_tokens 4290 is too large", "invalid_request_error"), false},
  };
  // Every case gets its own server and model, so replies and request counts cannot leak from one
  // case into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeOpenAI fake;
    fake.push(c.first);
    // The good answer is queued behind the first reply. It is fetched only when the call is
    // retried; otherwise it stays unused and the run ends with the first error.
    fake.push(testing::stream_reply({testing::content_chunk("hello"), testing::finish_chunk("stop")}));
    llm::Config cfg{.ProviderID = "acme", .APIKey = "sk", .BaseURL = fake.base_url(), .Model = "m"};
    auto model = llm::New(Context(), &cfg).value();
    framework::ChatModelAgentConfig agent_cfg{.name = "main", .model = model};
    ApplyModelRetry(agent_cfg, 1);
    auto agent = framework::new_chat_model_agent(Context(), std::move(agent_cfg)).value();

    auto run = framework::start_run(Context(), agent, {{question()}, true});
    testing::read_events(run.events());
    const auto outcome = run.wait();
    // Counting requests at the server shows whether a second attempt was really sent, which the
    // outcome alone would not prove.
    EXPECT_EQ(fake.requests().size(), c.retried ? 2u : 1u);
    EXPECT_EQ(outcome.kind,
              c.retried ? framework::RunOutcome::Kind::completed : framework::RunOutcome::Kind::failed)
        << (outcome.error ? outcome.error->message() : "");
  }
}

TEST(ModelRetryInARun, ARateLimitedCallIsRetriedAndAnnounced) {
  auto model = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{
      FakeTurn::error(api(llm::Kind::rate_limit, 429, "slow down")),
      FakeTurn::text("hello"),
  });
  auto run = framework::start_run(Context(), agent_with(model, {}), {{question()}, true});
  auto events = testing::read_events(run.events());
  ASSERT_EQ(run.wait().kind, framework::RunOutcome::Kind::completed);
  // A retried attempt is not silent: its error comes out as an event marked as a retry in
  // progress, followed by the answer. A consumer must check that mark before treating an error
  // event as the end of the run.
  ASSERT_EQ(events.size(), 2u);
  ASSERT_TRUE(events[0].error);
  EXPECT_TRUE(IsModelRetryInProgress(*events[0].error));
  EXPECT_EQ(events[0].error->message(), "429 rate_limit \u2014\u2014 slow down");
  EXPECT_EQ(events[1].message->content, "hello");
}

TEST(ModelRetryInARun, ABadRequestThatQuotes429IsNotRetried) {
  auto model = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{
      FakeTurn::error(api(llm::Kind::bad_request, 400, "max_tokens 4290")),
      FakeTurn::text("never"),
  });
  auto run = framework::start_run(Context(), agent_with(model, {}), {{question()}, true});
  auto events = testing::read_events(run.events());
  auto outcome = run.wait();
  ASSERT_EQ(outcome.kind, framework::RunOutcome::Kind::failed);
  EXPECT_EQ(outcome.error->message(), "400 bad_request \u2014\u2014 max_tokens 4290");
  // One model call proves that the queued second turn was never asked for, although one retry was
  // allowed and "4290" contains the digits 429.
  EXPECT_EQ(model->calls().size(), 1u);
  ASSERT_EQ(events.size(), 1u);
  // The final failure also appears as an event, but without the retry mark, which is how a
  // consumer tells it from an attempt that will be repeated.
  EXPECT_FALSE(IsModelRetryInProgress(*events[0].error));
}

}  // namespace
}  // namespace tessarune::helpers
