// The chat-model agent's loop, driven by the scripted model.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "framework/address.h"
#include "framework/typed_tool.h"

namespace tessarune::framework {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct CityArgs {
  std::string city;
};
// The WITH_DEFAULT form keeps a member's default when its key is absent, so arguments of "{}"
// parse to an empty city instead of throwing. The kept-reply test with a departed consumer calls
// its tool that way.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(CityArgs, city)

class TwoRounds : public ::testing::TestWithParam<bool> {};

// Scripts one tool call and one closing text, then checks the run from both sides: what the model
// was sent on each call, and what the reader of the events saw.
TEST_P(TwoRounds, ToolResultReachesTheSecondModelCall) {
  const bool streaming = GetParam();
  auto model = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{
      FakeTurn::calls({fake_call("c1", "weather", R"({"city":"Oslo"})")}),
      FakeTurn::text("It is sunny in Oslo."),
  });
  // Written by the tool through a reference capture while the run goes on, and read only after
  // run_to_end has returned.
  Address seen_address;
  auto weather = make_typed_tool<CityArgs>("weather", "Weather of a city.",
                                           {{.name = "city", .type = "string", .required = true}},
                                           [&](const Context& ctx, CityArgs a) -> Result<std::string> {
                                             seen_address = address_of(ctx);
                                             return "sunny in " + a.city;
                                           });
  auto agent = must_agent({.name = "helper", .instruction = "Be brief.", .model = model, .tools = {weather}});

  Ran ran = run_to_end(agent, "weather?", streaming);

  // The text after << is evaluated only when the check fails, so a completed run never has its
  // empty error dereferenced here.
  ASSERT_EQ(ran.outcome.kind, RunOutcome::Kind::completed) << ran.outcome.error->message();
  auto calls = model->calls();
  // An ASSERT rather than an EXPECT, because the lines below index calls[0] and calls[1] and must
  // not run on a shorter list. The other size checks stand before indexing for the same reason.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].streamed, streaming);
  EXPECT_THAT(tool_names(calls[0].tools), ElementsAre("weather"));
  EXPECT_EQ(calls[0].tools[0].params["required"], nlohmann::json::array({"city"}));
  // The instruction comes first as a system message, followed by the question.
  ASSERT_EQ(calls[0].input.size(), 2u);
  EXPECT_EQ(calls[0].input[0]->role, "system");
  EXPECT_EQ(calls[0].input[0]->content, "Be brief.");
  const auto& second = calls[1].input;
  // The second call gets the whole conversation so far: system, user, the assistant's tool call
  // and the tool's result. The result is tied to its call by the id "c1".
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[2]->role, "assistant");
  ASSERT_EQ(second[2]->tool_calls.size(), 1u);
  EXPECT_EQ(second[2]->tool_calls[0].id, "c1");
  EXPECT_EQ(second[3]->role, "tool");
  EXPECT_EQ(second[3]->tool_call_id, "c1");
  EXPECT_EQ(second[3]->tool_name, "weather");
  EXPECT_EQ(second[3]->content, "sunny in Oslo");
  // The address runs from the outside in. The agent is named by its name, the tool by the id of
  // the call and not by "weather", so two calls of one tool have different addresses.
  EXPECT_EQ(seen_address, (Address{{"helper", "agent"}, {"c1", "tool"}}));

  // The reply that asks for the tool, the tool's result and the closing reply. The instruction and
  // the question are sent to the model but are not events.
  ASSERT_EQ(ran.events.size(), 3u);
  for (const auto& ev : ran.events) EXPECT_EQ(ev.agent, "helper");
  EXPECT_EQ(ran.events[0].streamed, streaming);
  EXPECT_EQ(ran.events[0].message->tool_calls.at(0).id, "c1");
  EXPECT_EQ(ran.events[1].role, "tool");
  // A tool made from a plain function gives its result whole, even in a run that streams the
  // model's replies.
  EXPECT_FALSE(ran.events[1].streamed);
  EXPECT_EQ(ran.events[1].message->content, "sunny in Oslo");
  EXPECT_EQ(ran.events[2].message->content, "It is sunny in Oslo.");
}

// Bool() yields false and true, so the test body runs once with whole replies and once with
// streamed ones.
INSTANTIATE_TEST_SUITE_P(StreamedAndWhole, TwoRounds, ::testing::Bool());

// Calls that wait for each other finish only when they run at once; they finish in reverse order.
struct Rendezvous {
  // Guards started and finished; cv is notified after each change to either, since the two waits
  // in the test look at different fields.
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  std::vector<int> finished;
};

// Forces the three tools to overlap and to finish backwards, so results that came out in the order
// of finishing would show up as c2, c1, c0.
TEST(ChatModelAgent, ConcurrentCallsLandInCallOrder) {
  constexpr int kCalls = 3;
  auto model = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{
      FakeTurn::calls({fake_call("c0", "step", R"({"n":0})"), fake_call("c1", "step", R"({"n":1})"),
                       fake_call("c2", "step", R"({"n":2})")}),
      FakeTurn::text("done"),
  });
  Rendezvous r;
  auto step =
      FakeTool::invokable("step", [&](const Context&, const std::string& args) -> Result<std::string> {
        const int n = nlohmann::json::parse(args)["n"].get<int>();
        // Held to the end of the lambda; the waits below release it while they sleep, which is
        // what lets the other calls get in.
        std::unique_lock lock(r.mu);
        ++r.started;
        r.cv.notify_all();
        // No call passes before all three have started. If the calls ran one after another, the
        // first would sit here for five seconds and answer "ran alone", and the content check
        // below would fail instead of the test hanging.
        if (!r.cv.wait_for(lock, std::chrono::seconds(5), [&] { return r.started == kCalls; })) {
          return std::string("ran alone");
        }
        // n finishes after every call above it.
        r.cv.wait_for(lock, std::chrono::seconds(5),
                      [&] { return static_cast<int>(r.finished.size()) == kCalls - 1 - n; });
        // With three calls, n = 2 waits for 0 finished entries, n = 1 for 1 and n = 0 for 2, which
        // gives the order 2, 1, 0. The wait's own timeout is not checked here; a wrong order shows
        // in the check of finished.
        r.finished.push_back(n);
        // Wakes every waiter, because each one waits for a different size and notify_one could
        // wake the wrong call.
        r.cv.notify_all();
        return "result " + std::to_string(n);
      });
  auto agent = must_agent({.name = "a", .model = model, .tools = {step}});

  Ran ran = run_to_end(agent, "go");

  ASSERT_EQ(ran.outcome.kind, RunOutcome::Kind::completed);
  EXPECT_THAT(r.finished, ElementsAre(2, 1, 0));
  ASSERT_EQ(ran.events.size(), 5u);  // reply, three results, reply
  for (int i = 0; i < kCalls; ++i) {
    // Event 0 is the reply with the calls, so the result of call i is event 1 + i.
    const auto& ev = ran.events[1 + i];
    EXPECT_EQ(ev.role, "tool");
    EXPECT_EQ(ev.message->tool_call_id, "c" + std::to_string(i));
    EXPECT_EQ(ev.message->content, "result " + std::to_string(i));
  }
  const auto input = model->calls().at(1).input;
  // This agent has no instruction, so the question is at 0, the reply with its calls at 1 and the
  // three results at 2 to 4.
  ASSERT_EQ(input.size(), 5u);
  EXPECT_EQ(input[2]->tool_call_id, "c0");
  EXPECT_EQ(input[3]->tool_call_id, "c1");
  EXPECT_EQ(input[4]->tool_call_id, "c2");
}

// A model that asks for a tool every time must be stopped by the cap, and the run must fail rather
// than complete with what it has.
TEST(ChatModelAgent, IterationCapFailsTheRun) {
  struct Case {
    int max_iterations;
    int expected_calls;
  };
  // An explicit cap of 3 allows exactly 3 model calls; a cap of 0 stands for the default and not
  // for "no calls" or "no limit".
  for (const Case& c : {Case{3, 3}, Case{0, kDefaultMaxIterations}}) {
    SCOPED_TRACE(c.max_iterations);
    auto model = std::make_shared<FakeChatModel>();
    // The loop uses <=, so the script holds one turn more than the cap allows: 4 turns for a cap
    // of 3. A loop that went one round too far would find that turn and be caught by the call
    // count.
    for (int i = 0; i <= c.expected_calls; ++i) model->push(FakeTurn::calls({fake_call("", "noop", "{}")}));
    auto noop =
        FakeTool::invokable("noop", [](const Context&, const std::string&) { return std::string("ok"); });
    auto agent =
        must_agent({.name = "looper", .model = model, .tools = {noop}, .max_iterations = c.max_iterations});

    Ran ran = run_to_end(agent, "loop", false);

    const std::string text = "agent \"looper\": exceeded " + std::to_string(c.expected_calls) + " iterations";
    ASSERT_EQ(ran.outcome.kind, RunOutcome::Kind::failed);
    EXPECT_EQ(ran.outcome.error->message(), text);
    EXPECT_EQ(model->calls().size(), static_cast<size_t>(c.expected_calls));
    ASSERT_FALSE(ran.events.empty());
    // The failure is delivered twice with the same text: as the run's outcome and as the last
    // event, so a reader of the events alone learns of it too.
    ASSERT_TRUE(ran.events.back().error);
    EXPECT_EQ(ran.events.back().error->message(), text);
  }
}

// Records every tool call that passes the chain.
class CallRecorder : public Middleware {
 public:
  // Notes the name when the chain is built around a call and hands next back untouched, so
  // recording does not change what the tool does.
  Result<InvokableEndpoint> wrap_invokable_tool_call(const Context&, InvokableEndpoint next,
                                                     const ToolCallContext* call) override {
    record(call->name);
    return next;
  }
  Result<StreamableEndpoint> wrap_streamable_tool_call(const Context&, StreamableEndpoint next,
                                                       const ToolCallContext* call) override {
    record(call->name);
    return next;
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  // Calls of one reply may run at the same time, so the list is changed and copied only under the
  // mutex.
  void record(const std::string& name) {
    std::lock_guard lock(mu_);
    names_.push_back(name);
  }
  std::mutex mu_;
  std::vector<std::string> names_;
};

// Two calls cannot be matched to a tool: "nope" was never configured, and "flaky" was, but fails
// to describe itself. Both go to the handler, which gets the raw arguments and a context whose
// address ends in the call's id.
TEST(ChatModelAgent, UnknownToolIsAnsweredByTheHandlerOutsideTheChain) {
  auto model = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{
      FakeTurn::calls({fake_call("c1", "nope", R"({"x":1})"), fake_call("c2", "flaky", "{}")}),
      FakeTurn::text("ok"),
  });
  auto flaky = FakeTool::broken("flaky", Error("server down"));
  auto recorder = std::make_shared<CallRecorder>();
  std::vector<std::string> asked;
  std::mutex mu;
  auto agent = must_agent({.name = "a",
                           .model = model,
                           .tools = {flaky},
                           .unknown_tools = [&](const Context& ctx, const std::string& name,
                                                const std::string& args) -> Result<std::string> {
                             // Both calls of the reply may ask the handler at once, and they share
                             // the asked vector.
                             std::lock_guard lock(mu);
                             asked.push_back(name + " " + args + " at " + address_of(ctx).back().id);
                             return "no tool " + name;
                           },
                           .middlewares = {recorder}});

  Ran ran = run_to_end(agent, "hi");

  ASSERT_EQ(ran.outcome.kind, RunOutcome::Kind::completed);
  EXPECT_TRUE(model->calls()[0].tools.empty());  // the tool whose info failed is not offered
  // The two questions can arrive in either order, so they are sorted before comparing. The events
  // below need no sorting, as results come in call order.
  std::sort(asked.begin(), asked.end());
  EXPECT_THAT(asked, ElementsAre("flaky {} at c2", R"(nope {"x":1} at c1)"));
  EXPECT_EQ(ran.events.at(1).message->content, "no tool nope");
  EXPECT_EQ(ran.events.at(2).message->content, "no tool flaky");
  // The recorder was in the chain for the whole run, so an empty list shows that the handler's
  // answers did not pass through the middlewares.
  EXPECT_TRUE(recorder->names().empty());
}

// With no handler to answer, the unmatched name ends the run. One scripted turn is enough, since
// the model is not asked again.
TEST(ChatModelAgent, UnknownToolWithoutHandlerFailsTheRun) {
  auto model = std::make_shared<FakeChatModel>(
      std::vector<FakeTurn>{FakeTurn::calls({fake_call("c1", "nope", "{}")})});
  Ran ran = run_to_end(must_agent({.name = "a", .model = model}), "hi");
  ASSERT_EQ(ran.outcome.kind, RunOutcome::Kind::failed);
  EXPECT_EQ(ran.outcome.error->message(), "tool \"nope\" not found");
}

// Used as a marker to compare against with is(), which also finds it inside a wrapped error:
// wrap("call", kRateLimited) still matches and reads "call: 429 rate_limit".
const Error kRateLimited("429 rate_limit");

// The limit counts the attempts after the first: with max = 1 the model is called at most twice.
// Errors other than kRateLimited are refused by the predicate and not tried again.
ModelRetry retry_rate_limits(int max) {
  return ModelRetry{.max_retries = max,
                    .retryable = [](const Context&, const Error& e) { return is(e, kRateLimited); }};
}

TEST(ChatModelAgent, RetriedWholeCallAnnouncesTheRetry) {
  auto model = std::make_shared<FakeChatModel>(
      std::vector<FakeTurn>{FakeTurn::error(wrap("call", kRateLimited)), FakeTurn::text("fine")});
  auto agent = must_agent({.name = "a", .model = model, .model_retry = retry_rate_limits(2)});

  Ran ran = run_to_end(agent, "hi", false);

  ASSERT_EQ(ran.outcome.kind, RunOutcome::Kind::completed);
  // Two retries were allowed but one was enough, so the count is the failed attempt plus the good
  // one.
  EXPECT_EQ(model->calls().size(), 2u);
  ASSERT_EQ(ran.events.size(), 2u);
  ASSERT_TRUE(ran.events[0].error);
  // The notice matches both the retry marker and the cause, while its text is the cause's alone. A
  // reader must therefore test for ErrWillRetry to tell a notice from the final error.
  EXPECT_TRUE(is(*ran.events[0].error, ErrWillRetry));
  EXPECT_TRUE(is(*ran.events[0].error, kRateLimited));
  EXPECT_EQ(ran.events[0].error->message(), "call: 429 rate_limit");
  EXPECT_EQ(ran.events[1].message->content, "fine");
}

// The notice says how long the run waits, and it waits that long: what the failure asks for, at
// most a minute; the default back-off without an answer.
TEST(ChatModelAgent, ARetryWaitsWhatTheFailureAsksForAtMostAMinute) {
  using namespace std::chrono_literals;
  // An empty asked means the failure names no wait, which is different from asking for a wait of
  // zero: the first gets the one-second back-off, the second retries without a pause.
  const struct {
    const char* name;
    std::optional<Duration> asked;
    Duration announced;
  } cases[] = {
      {"no wait asked: the first back-off", std::nullopt, 1s},
      {"no wait", 0s, 0s},
      {"two minutes", 120s, 60s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = std::make_shared<FakeChatModel>(
        std::vector<FakeTurn>{FakeTurn::error(wrap("call", kRateLimited)), FakeTurn::text("fine")});
    ModelRetry retry = retry_rate_limits(1);
    retry.wait_of = [asked = c.asked](const Error&) { return asked; };
    auto agent = must_agent({.name = "a", .model = model, .model_retry = retry});
    auto [ctx, cancel] = with_cancel(Context());
    // Started by hand instead of through run_to_end, because the test has to act between the
    // notice and the second attempt.
    RunHandle run = start_run(ctx, agent, AgentInput{{user_message("hi")}, false});
    std::optional<AgentEvent> notice = run.events().next();
    ASSERT_TRUE(notice && notice->error);
    // Checks the announced wait itself: 120 seconds asked become 60.
    EXPECT_EQ(retry_wait(*notice->error), c.announced);
    const auto noticed = std::chrono::steady_clock::now();
    // Of the three cases only the capped one, with 60 seconds, is above the limit and gets
    // cancelled; the waits of 0 and 1 second are sat through.
    if (c.announced > 10s) cancel();  // seen: no need to sit through it
    auto rest = testing::read_events(run.events());
    const RunOutcome outcome = run.wait();
    // Cancelling during the wait fails the run with one model call made. A second call would mean
    // that the run had not waited.
    if (c.announced > 10s) {
      EXPECT_EQ(outcome.kind, RunOutcome::Kind::failed);
      EXPECT_EQ(model->calls().size(), 1u) << "the second attempt came before the wait was over";
    } else {
      EXPECT_EQ(outcome.kind, RunOutcome::Kind::completed);
      // The clock starts when the notice is read, which can be a little after the wait began,
      // hence the 50 ms of slack: a wait of 1 s must show at least 950 ms. For a wait of 0 the
      // bound is negative and holds trivially.
      EXPECT_GE(std::chrono::steady_clock::now() - noticed, c.announced - 50ms);
    }
  }
}

// In a run that keeps its replies, a reply's calls run only once its consumer let go of the
// reply's event: what the consumer stored while it held the event was stored before any call ran.
TEST(ChatModelAgent, AKeptReplysCallsRunOnlyOnceItsEventIsLetGo) {
  for (const bool streaming : {false, true}) {
    SCOPED_TRACE(streaming ? "streamed" : "whole");
    auto model = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{
        FakeTurn::calls({fake_call("c1", "weather", R"({"city":"Oslo"})")}), FakeTurn::text("sunny")});
    // Atomic because the tool may run on another thread than the test body that sets stored.
    std::atomic<bool> stored{false}, stored_when_called{false};
    auto weather = make_typed_tool<CityArgs>("weather", "Weather of a city.",
                                             {{.name = "city", .type = "string", .required = true}},
                                             [&](const Context&, CityArgs) -> Result<std::string> {
                                               // Takes a snapshot of the flag at the moment the
                                               // call runs; reading stored after the run would be
                                               // true in either case.
                                               stored_when_called = stored.load();
                                               return "sunny";
                                             });
    auto agent = must_agent({.name = "a", .model = model, .tools = {weather}});
    RunHandle run =
        start_run(with_replies_kept(Context()), agent, AgentInput{{user_message("hi")}, streaming});
    {
      // Lives only in this inner block. Its destruction at the closing brace lets go of the event,
      // and with it of the hold that keeps the calls back.
      std::optional<AgentEvent> reply = run.events().next();
      ASSERT_TRUE(reply && reply->output && reply->hold);
      // A streamed reply is read to its end while the event is still held, so what delays the
      // calls is the hold and not an unread stream. A null item marks the end of the stream.
      if (reply->output->stream) {
        while (auto chunk = reply->output->stream->recv()) {
          if (!chunk.value()) break;
        }
      }
      // Gives a call that did not wait for the hold enough time to run and see stored still false.
      // Without the pause such a call could come late by chance and the test would pass.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a store that takes its time
      // Set before the closing brace, so the store comes before the event is let go.
      stored = true;
    }
    auto rest = testing::read_events(run.events());
    EXPECT_EQ(run.wait().kind, RunOutcome::Kind::completed);
    EXPECT_TRUE(stored_when_called) << "the call ran while its reply was still being kept";
  }
}

// A consumer that leaves lets go of every event: a run that keeps its replies does not wait for it.
TEST(ChatModelAgent, AKeptReplyDoesNotWaitForAConsumerThatLeft) {
  auto model = std::make_shared<FakeChatModel>(
      std::vector<FakeTurn>{FakeTurn::calls({fake_call("c1", "weather", "{}")}), FakeTurn::text("done")});
  std::atomic<int> calls{0};
  auto weather = make_typed_tool<CityArgs>("weather", "Weather of a city.", {},
                                           [&](const Context&, CityArgs) -> Result<std::string> {
                                             ++calls;
                                             return "sunny";
                                           });
  auto agent = must_agent({.name = "a", .model = model, .tools = {weather}});
  RunHandle run = start_run(with_replies_kept(Context()), agent, AgentInput{{user_message("hi")}, false});
  // Closes the reading side without taking a single event, so nobody will ever hold and release
  // the reply. If the run waited for that, wait() would not return; instead the tool runs once and
  // the run completes.
  run.events().close();
  EXPECT_EQ(run.wait().kind, RunOutcome::Kind::completed);
  EXPECT_EQ(calls.load(), 1);
}

// Once part of a streamed reply has been delivered it cannot be taken back, so the retry is
// announced as the error that ends that stream, and the new attempt arrives as an event of its
// own.
TEST(ChatModelAgent, RetryMidStreamEndsThatStreamWithTheNotice) {
  FakeTurn broken = FakeTurn::chunked({"Hel"});
  // The scripted stream hands out "Hel" and then fails with the retryable error.
  broken.fail_midway = kRateLimited;
  auto model =
      std::make_shared<FakeChatModel>(std::vector<FakeTurn>{broken, FakeTurn::chunked({"Hello", " world"})});
  auto agent = must_agent({.name = "a", .model = model, .model_retry = retry_rate_limits(1)});

  // Runs the agent on a pipe of its own instead of through start_run, in order to look at the
  // messages in the RunResult.
  auto [events, emitter] = make_event_pipe(64);
  RunResult result = agent->run(Context(), {{user_message("hi")}, true}, emitter);
  // The agent has returned by now and reading starts only after this, on the same thread; finish()
  // marks the end that read_events reads up to.
  emitter.finish();
  auto seen = testing::read_events(events);

  ASSERT_FALSE(result.error);
  ASSERT_EQ(result.messages.size(), 2u);  // the question and one reply: the broken one is not kept
  EXPECT_EQ(result.messages[1]->content, "Hello world");
  // One event for each attempt. The notice is inside the first as its stream_error, unlike a
  // failed whole call, where the notice is a separate event.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].message->content, "Hel");
  ASSERT_TRUE(seen[0].stream_error);
  EXPECT_TRUE(is(*seen[0].stream_error, ErrWillRetry));
  EXPECT_EQ(seen[1].message->content, "Hello world");
  EXPECT_FALSE(seen[1].stream_error);
}

// With one retry there are two attempts. The first failure is announced as a retry; the second has
// none left, so it goes out without the marker and becomes the outcome.
TEST(ChatModelAgent, RetriesEndWithTheLastError) {
  auto model = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{
      FakeTurn::error(wrap("first", kRateLimited)), FakeTurn::error(wrap("second", kRateLimited))});
  Ran ran =
      run_to_end(must_agent({.name = "a", .model = model, .model_retry = retry_rate_limits(1)}), "hi", false);
  ASSERT_EQ(ran.outcome.kind, RunOutcome::Kind::failed);
  EXPECT_EQ(ran.outcome.error->message(), "second: 429 rate_limit");
  ASSERT_EQ(ran.events.size(), 2u);
  EXPECT_TRUE(is(*ran.events[0].error, ErrWillRetry));
  EXPECT_FALSE(is(*ran.events[1].error, ErrWillRetry));
}

// Three retries are allowed, but the predicate knows only the rate limit. The second turn stays
// unused, which the count of one model call confirms.
TEST(ChatModelAgent, ErrorTheRetryPredicateRefusesFailsAtOnce) {
  auto model = std::make_shared<FakeChatModel>(
      std::vector<FakeTurn>{FakeTurn::error(Error("401 auth")), FakeTurn::text("x")});
  Ran ran = run_to_end(must_agent({.name = "a", .model = model, .model_retry = retry_rate_limits(3)}), "hi");
  ASSERT_EQ(ran.outcome.kind, RunOutcome::Kind::failed);
  EXPECT_EQ(ran.outcome.error->message(), "401 auth");
  EXPECT_EQ(model->calls().size(), 1u);
  ASSERT_EQ(ran.events.size(), 1u);  // only the final error
}

// Results are matched to calls by id, so each call needs one of its own before anybody sees it.
// The chunks, the joined message, the tool results and the next model input must then agree on it.
TEST(ChatModelAgent, MissingAndRepeatedCallIdsAreFilledBeforeForwarding) {
  auto chunk = [](std::vector<ToolCall> calls) {
    return std::make_shared<Message>(Message{.role = "assistant", .tool_calls = std::move(calls)});
  };
  // The last argument of fake_call says which call a fragment belongs to. Call 0 comes in two
  // pieces without an id, call 1 brings "dup", and call 2 repeats "dup" and so has to be given a
  // new id.
  FakeTurn streamed{.chunks = {
                        chunk({fake_call("", "a", "{", 0)}),
                        chunk({fake_call("", "", "}", 0), fake_call("dup", "b", "{}", 1)}),
                        chunk({fake_call("dup", "c", "{}", 2)}),
                    }};
  auto model = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{streamed, FakeTurn::text("done")});
  std::vector<std::shared_ptr<const Tool>> tools;
  for (const char* name : {"a", "b", "c"}) {
    tools.push_back(
        FakeTool::invokable(name, [](const Context&, const std::string&) { return std::string("r"); }));
  }
  Ran ran = run_to_end(must_agent({.name = "a", .model = model, .tools = tools}), "hi");

  ASSERT_EQ(ran.outcome.kind, RunOutcome::Kind::completed);
  const auto& first = ran.events.at(0);
  ASSERT_EQ(first.chunks.size(), 3u);
  // Taken from the chunks as the reader got them, so the ids were filled in while streaming and
  // not only in the joined message.
  const std::string id0 = first.chunks[0]->tool_calls[0].id;
  const std::string id2 = first.chunks[2]->tool_calls[0].id;
  EXPECT_THAT(id0, StartsWith("call_"));
  EXPECT_THAT(id2, StartsWith("call_"));
  EXPECT_NE(id0, id2);
  // The first user of a repeated id keeps it; only the later one is replaced.
  EXPECT_EQ(first.chunks[1]->tool_calls[1].id, "dup");
  std::vector<std::string> joined;
  for (const auto& c : first.message->tool_calls) joined.push_back(c.id);
  // The second fragment of call 0 also had no id, yet joining gives three calls and not four, with
  // the same ids the chunks showed.
  EXPECT_THAT(joined, ElementsAre(id0, "dup", id2));
  EXPECT_EQ(ran.events.at(1).message->tool_call_id, id0);
  EXPECT_EQ(ran.events.at(2).message->tool_call_id, "dup");
  EXPECT_EQ(ran.events.at(3).message->tool_call_id, id2);
  // With no instruction the question is at 0 and the assistant's reply at 1. Its first call has
  // the joined arguments, "{" and "}" making "{}".
  const MessagePtr sent = model->calls().at(1).input.at(1);
  EXPECT_EQ(sent->tool_calls.at(0).id, id0);
  EXPECT_EQ(sent->tool_calls.at(0).function.arguments, "{}");
}

// The same rule for a reply that comes whole. Both calls have the same tool and arguments, so only
// the generated ids tell their results apart.
TEST(ChatModelAgent, WholeReplyCallsGetDistinctIds) {
  auto model = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{
      FakeTurn::calls({fake_call("", "a", "{}"), fake_call("", "a", "{}")}), FakeTurn::text("done")});
  auto a = FakeTool::invokable("a", [](const Context&, const std::string&) { return std::string("r"); });
  Ran ran = run_to_end(must_agent({.name = "x", .model = model, .tools = {a}}), "hi", false);
  ASSERT_EQ(ran.outcome.kind, RunOutcome::Kind::completed);
  const auto& calls = ran.events.at(0).message->tool_calls;
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls[0].id, StartsWith("call_"));
  EXPECT_NE(calls[0].id, calls[1].id);
  EXPECT_EQ(ran.events.at(1).message->tool_call_id, calls[0].id);
  EXPECT_EQ(ran.events.at(2).message->tool_call_id, calls[1].id);
}

// Each broken configuration is refused when the agent is built, before any run, with an error that
// names the agent and the part at fault.
TEST(ChatModelAgent, ConstructionRefusesBrokenConfigurations) {
  auto model = std::make_shared<FakeChatModel>();
  auto t = FakeTool::invokable("t", [](const Context&, const std::string&) { return std::string(); });
  struct Case {
    ChatModelAgentConfig cfg;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({{.name = "x"}, "agent \"x\": no chat model"});
  cases.push_back({{.name = "x", .model = model, .tools = {t, t}}, "agent \"x\": duplicate tool \"t\""});
  // Missing entries are reported by their position counted from 0: the null after t is tool 1, and
  // the single null middleware is middleware 0.
  cases.push_back({{.name = "x", .model = model, .tools = {t, nullptr}}, "agent \"x\": tool 1 is missing"});
  cases.push_back(
      {{.name = "x", .model = model, .middlewares = {nullptr}}, "agent \"x\": middleware 0 is missing"});
  for (auto& c : cases) {
    // The configuration is moved out of the case, which is why the loop variable is not const.
    auto agent = new_chat_model_agent(Context(), std::move(c.cfg));
    ASSERT_FALSE(agent);
    EXPECT_EQ(agent.error().message(), c.error);
  }
}

// The failing call comes first in the reply, yet the good result is still delivered before the
// error. No second turn is scripted, because a failed tool ends the run before the model is asked
// again.
TEST(ChatModelAgent, FailingToolFailsTheRunAfterTheOtherResults) {
  auto model = std::make_shared<FakeChatModel>(
      std::vector<FakeTurn>{FakeTurn::calls({fake_call("c1", "bad", "{}"), fake_call("c2", "good", "{}")})});
  auto bad = FakeTool::invokable(
      "bad", [](const Context&, const std::string&) -> Result<std::string> { return failf("disk full"); });
  auto good =
      FakeTool::invokable("good", [](const Context&, const std::string&) { return std::string("fine"); });
  Ran ran = run_to_end(must_agent({.name = "a", .model = model, .tools = {bad, good}}), "hi");
  ASSERT_EQ(ran.outcome.kind, RunOutcome::Kind::failed);
  EXPECT_EQ(ran.outcome.error->message(), "disk full");
  ASSERT_EQ(ran.events.size(), 3u);  // the reply, the good result, the error
  EXPECT_EQ(ran.events[1].message->content, "fine");
  EXPECT_THAT(ran.events[2].error->message(), HasSubstr("disk full"));
}

// Changes the run's tools in before_agent, or fails it.
class RunChanger : public Middleware {
 public:
  std::shared_ptr<const Tool> add;
  std::optional<Error> refuse;
  Result<Context> before_agent(const Context& ctx, AgentRunContext* rc) override {
    // Checked first, so a changer that refuses never pushes its add, which is null in that case.
    if (refuse) return fail(*refuse);
    // The list is changed after the agent was built, so the duplicate check made at construction
    // cannot see this tool; the run has to check the names again.
    rc->tools.push_back(add);
    return ctx;
  }
};

TEST(ChatModelAgent, ABeforeAgentFailureOrAClashingToolFailsTheRun) {
  auto t = FakeTool::invokable("t", [](const Context&, const std::string&) { return std::string(); });
  auto refusing = std::make_shared<RunChanger>();
  refusing->refuse = Error("no runs today");
  auto clashing = std::make_shared<RunChanger>();
  clashing->add = t;
  struct Case {
    std::shared_ptr<Middleware> mw;
    std::string error;
  };
  for (const Case& c :
       {Case{refusing, "no runs today"}, Case{clashing, "agent \"x\": duplicate tool \"t\""}}) {
    // The scripted text must stay unused: both failures come before the first model call, as the
    // empty call list shows.
    auto model = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{FakeTurn::text("never")});
    Ran ran =
        run_to_end(must_agent({.name = "x", .model = model, .tools = {t}, .middlewares = {c.mw}}), "hi");
    ASSERT_EQ(ran.outcome.kind, RunOutcome::Kind::failed);
    EXPECT_EQ(ran.outcome.error->message(), c.error);
    EXPECT_TRUE(model->calls().empty());
  }
}

TEST(ChatModelAgent, OneAgentServesConcurrentRuns) {
  constexpr int kRuns = 8;
  auto model = std::make_shared<FakeChatModel>();
  // All runs draw from one script: eight tool calls, then eight closing texts. Which run takes
  // which turn is open, and a fast one may take several tool calls. A run completes only on a
  // text, so each takes exactly one.
  for (int i = 0; i < kRuns; ++i) model->push(FakeTurn::calls({fake_call("", "noop", "{}")}));
  for (int i = 0; i < kRuns; ++i) model->push(FakeTurn::text("done"));
  auto noop =
      FakeTool::invokable("noop", [](const Context&, const std::string&) { return std::string("ok"); });
  // A single agent object for all threads, so state of one run kept in the agent could leak into
  // another.
  auto agent = must_agent({.name = "shared", .model = model, .tools = {noop}});
  std::vector<std::thread> runs;
  std::atomic<int> completed = 0;
  for (int i = 0; i < kRuns; ++i) {
    runs.emplace_back([&] {
      if (run_to_end(agent, "go").outcome.kind == RunOutcome::Kind::completed) ++completed;
    });
  }
  // Joined before the counts are read and before the locals captured by reference go out of scope.
  for (auto& r : runs) r.join();
  EXPECT_EQ(completed, kRuns);
  // 8 tool-call turns and 8 texts make 16 calls, however the runs were interleaved.
  EXPECT_EQ(model->calls().size(), 2u * kRuns);
}

}  // namespace
}  // namespace tessarune::framework
