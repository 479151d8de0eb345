// Runs on their own thread: cancellation at any point ends them promptly and leaves no thread.
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "agent_fixture.h"

namespace tessarune::framework {
namespace {

using namespace std::chrono_literals;

// Each run is brought to a known point, such as a hanging stream, blocked tools or a retry pause,
// and then cancelled, abandoned or left without a reader. The tests check how it ends and how
// soon. Three of them also count the process's threads through Linux's /proc: they take a baseline
// first, let the RunHandle go out of scope, and then wait for the count to return to it. The
// handle must be gone before that comparison.
int thread_count() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The count a test compares with later. A process's first thread may bring a helper thread of the
// runtime with it (ThreadSanitizer's), so one is started and joined first.
int thread_baseline() {
  std::thread([] {}).join();
  return thread_count();
}

// The process is back to `threads` threads within a second.
bool back_to(int threads) {
  // Polls up to 100 times with 10 ms between, as a thread's entry can linger for a moment after it
  // has finished.
  for (int i = 0; i < 100 && thread_count() != threads; ++i) std::this_thread::sleep_for(10ms);
  return thread_count() == threads;
}

// Given to cancel() as the cause. The tests look for it in the run's last error, to see that the
// reason survives alongside ErrCanceled.
const Error kStop("user pressed stop");

TEST(Run, CancelMidStreamEndsTheRunAndLeavesNoThread) {
  const int before = thread_baseline();
  // The turn delivers one chunk and then stays open, so after "Hel" only the cancellation can end
  // the stream.
  FakeTurn hanging = FakeTurn::chunked({"Hel"});
  hanging.hang = true;
  auto model = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{hanging});
  {
    RunHandle run =
        start_run(Context(), must_agent({.name = "a", .model = model}), {{user_message("hi")}, true});
    auto first = run.events().next();
    ASSERT_TRUE(first && first->output && first->output->is_streaming);
    auto chunk = first->output->stream->recv();
    // Two checks: the first rules out an error, the second the end of the stream.
    ASSERT_TRUE(chunk && *chunk);
    EXPECT_EQ((**chunk)->content, "Hel");

    const auto stopped_at = std::chrono::steady_clock::now();
    run.cancel(kStop);
    auto end = first->output->stream->recv();
    ASSERT_FALSE(end);  // the reply's stream ends with the stop
    EXPECT_TRUE(is(end.error(), ErrCanceled));
    // The stop shows up twice, first in the reply's own stream and then as the run's last event.
    // After that event the queue ends.
    auto last = run.events().next();
    ASSERT_TRUE(last && last->error);
    EXPECT_TRUE(is(*last->error, ErrCanceled));
    EXPECT_TRUE(is(*last->error, kStop));
    EXPECT_FALSE(run.events().next());
    RunOutcome outcome = run.wait();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 1s);
    EXPECT_EQ(outcome.kind, RunOutcome::Kind::failed);
    EXPECT_TRUE(is(*outcome.error, ErrCanceled));
  }
  EXPECT_TRUE(model->wait_streams_ended(1s));
  EXPECT_TRUE(back_to(before));
}

TEST(Run, CancelWhileToolsRunStopsThemAll) {
  const int before = thread_baseline();
  auto model = std::make_shared<FakeChatModel>(
      std::vector<FakeTurn>{FakeTurn::calls({fake_call("c1", "wait", "{}"), fake_call("c2", "wait", "{}")})});
  std::atomic<int> waiting = 0;
  auto wait = FakeTool::invokable("wait", [&](const Context& ctx, const std::string&) -> Result<std::string> {
    ++waiting;
    // Blocks until the context is cancelled. If the cancellation did not reach a tool's context,
    // its call would never return.
    ctx.wait();
    return fail(context_error(ctx));
  });
  {
    RunHandle run = start_run(Context(), must_agent({.name = "a", .model = model, .tools = {wait}}),
                              {{user_message("hi")}, false});
    // Waits up to 500 × 2 ms = 1 s for both calls to be inside the tool. Reaching 2 shows they run
    // side by side: one after the other, the first would block and the count would stay at 1.
    for (int i = 0; i < 500 && waiting < 2; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(waiting, 2);
    run.cancel(kStop);
    auto events = testing::read_events(run.events());
    RunOutcome outcome = run.wait();
    EXPECT_EQ(outcome.kind, RunOutcome::Kind::failed);
    EXPECT_TRUE(is(*outcome.error, ErrCanceled));
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(is(*events.back().error, kStop));
  }
  EXPECT_TRUE(back_to(before));
}

TEST(Run, CancelDuringARetryPauseEndsItEarly) {
  const Error busy("429 busy");
  auto model =
      std::make_shared<FakeChatModel>(std::vector<FakeTurn>{FakeTurn::error(busy), FakeTurn::text("late")});
  // Accepts every error, so the first failure is sure to lead to a pause and not to the end of the
  // run.
  ModelRetry retry{.max_retries = 3, .retryable = [](const Context&, const Error&) { return true; }};
  RunHandle run = start_run(Context(), must_agent({.name = "a", .model = model, .model_retry = retry}),
                            {{user_message("hi")}, true});
  // The notice tells that the attempt has failed and a retry is due, so the cancel below falls
  // into the pause.
  auto notice = run.events().next();
  ASSERT_TRUE(notice && notice->error && is(*notice->error, ErrWillRetry));
  const auto stopped_at = std::chrono::steady_clock::now();
  run.cancel(kStop);
  auto events = testing::read_events(run.events());
  RunOutcome outcome = run.wait();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 800ms);  // the pause is a full second
  EXPECT_TRUE(is(*outcome.error, ErrCanceled));
  // The second turn, "late", was never asked for: the cancelled pause leads to no new attempt.
  EXPECT_EQ(model->calls().size(), 1u);
}

TEST(Run, AConsumerThatLeavesNeverHoldsTheRunUp) {
  constexpr int kRounds = 40;  // more events than the pipe holds
  auto model = std::make_shared<FakeChatModel>();
  for (int i = 0; i < kRounds; ++i) model->push(FakeTurn::calls({fake_call("", "noop", "{}")}));
  model->push(FakeTurn::text("done"));
  auto noop =
      FakeTool::invokable("noop", [](const Context&, const std::string&) { return std::string("ok"); });
  RunHandle run = start_run(Context(), must_agent({.name = "a", .model = model, .tools = {noop}}),
                            {{user_message("hi")}, true});
  // Nobody reads from here on. If the run waited for room in the pipe, wait() would never return.
  run.events().close();
  RunOutcome outcome = run.wait();
  EXPECT_EQ(outcome.kind, RunOutcome::Kind::completed);
  // Forty rounds with a tool call and one final text: 41 calls, so the run did all its work
  // unread.
  EXPECT_EQ(model->calls().size(), static_cast<size_t>(kRounds + 1));
}

TEST(Run, DroppingTheHandleStopsARunThatHangs) {
  const int before = thread_baseline();
  FakeTurn hanging;
  hanging.hang = true;
  auto model = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{hanging});
  {
    RunHandle run =
        start_run(Context(), must_agent({.name = "a", .model = model}), {{user_message("hi")}, true});
    // Makes sure the run is under way. The handle is then destroyed with no cancel() or wait(), so
    // its destructor alone has to stop the run.
    ASSERT_TRUE(run.events().next());  // the reply's stream has started
  }
  EXPECT_TRUE(model->wait_streams_ended(1s));
  EXPECT_TRUE(back_to(before));
}

}  // namespace
}  // namespace tessarune::framework
