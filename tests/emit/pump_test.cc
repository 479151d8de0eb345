// The pump beside the deriver: it reads the source to its end after the turn ended, stops at once on
// abort and on Close, and never leaves a producer blocked on the iterator.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "fixture.h"
#include "framework/run.h"
#include "support/fake_model.h"

namespace tessarune::emit {
namespace {

using namespace std::chrono_literals;
using testing::fake_call;
using testing::FakeChatModel;
using testing::FakeTool;
using testing::FakeTurn;

// Generous: only a pump that never lets go runs into it.
constexpr Duration kPatience = 60s;

TEST(Pump, AfterTheEndItReadsTheRestSoTheProducerNeverBlocks) {
  auto [events, emitter] = fw::make_event_pipe(2);
  constexpr int kAfter = 300;
  std::atomic<int> accepted{0};
  Signal produced;
  std::thread producer([&, emitter = emitter] {
    if (emitter.emit(message_event("main", assistant("a")))) ++accepted;
    if (emitter.emit(action_event("main", {.exit = true}))) ++accepted;
    for (int i = 0; i < kAfter; ++i) {
      if (emitter.emit(message_event("main", assistant("late")))) ++accepted;
    }
    emitter.finish();
    produced.close();
  });
  Signal drained;
  Recorder rec;
  Derived out = Derive(events, &rec, Context(), {.RootAgent = "main", .Drained = drained});

  EXPECT_FALSE(out.error);
  EXPECT_EQ(rec.kinds(), (std::vector<int>{0, 1, 2}));
  ASSERT_EQ(out.result.Messages.size(), 1u);
  const bool all_read = produced.wait_for(kPatience);
  EXPECT_TRUE(all_read) << "the producer is blocked on events nobody reads";
  if (!all_read) events.close();
  producer.join();
  EXPECT_EQ(accepted.load(), kAfter + 2);  // none dropped
  EXPECT_TRUE(drained.wait_for(kPatience));
  out.pump.Join();
  EXPECT_EQ(rec.kinds(), (std::vector<int>{0, 1, 2}));
}

TEST(Pump, CloseEndsTheDrainAndLaterEmitsAreDropped) {
  auto [events, emitter] = fw::make_event_pipe(4);
  ASSERT_TRUE(emitter.emit(action_event("main", {.exit = true})));
  Signal drained;
  Derived out = Derive(events, nullptr, Context(), {.RootAgent = "main", .Drained = drained});
  EXPECT_FALSE(out.error);
  EXPECT_FALSE(drained.is_closed());  // the producer has not finished: the pump waits for more

  out.pump.Close();
  out.pump.Join();
  EXPECT_TRUE(drained.is_closed());
  EXPECT_FALSE(emitter.emit(message_event("main", assistant("late"))));
}

TEST(Pump, AnAbortWhileTheSourceIsIdleStopsDeriveAndThePump) {
  auto [events, emitter] = fw::make_event_pipe(4);
  ASSERT_TRUE(emitter.emit(message_event("main", assistant("first"))));
  auto [abort, cancel] = with_cancel(Context());
  Signal started, drained;
  Recorder rec;
  rec.on_publish = [&](const RunEvent&) { started.close(); };
  std::thread aborter([&, cancel = cancel] {
    started.wait();
    cancel();
  });
  Derived out = Derive(events, &rec, abort, {.RootAgent = "main", .Drained = drained});
  aborter.join();

  ASSERT_TRUE(out.error);
  EXPECT_TRUE(is(*out.error, ErrCanceled));
  EXPECT_FALSE(out.result.Stopped);
  ASSERT_EQ(out.result.Messages.size(), 1u);
  // The pump was waiting on the source; the abort closed it without the caller's help.
  const bool stopped = drained.wait_for(kPatience);
  EXPECT_TRUE(stopped) << "the pump still waits on the source";
  if (!stopped) out.pump.Close();
  out.pump.Join();
  EXPECT_FALSE(emitter.emit(message_event("main", assistant("late"))));
}

TEST(Pump, AnAbortWhileARunOutpacesThePipeLeavesNoProducerBlocked) {
  // Far more events than the pipe (32) and the queue (64) hold.
  constexpr int kReplies = 150;
  std::vector<FakeTurn> script;
  for (int i = 0; i < kReplies; ++i)
    script.push_back(FakeTurn::calls({fake_call("c" + std::to_string(i), "tick", "{}")}));
  script.push_back(FakeTurn::text("done"));
  auto model = std::make_shared<FakeChatModel>(std::move(script));
  Signal release;  // holds the run inside its third call until Derive has returned
  std::atomic<int> calls{0};
  auto tick = FakeTool::invokable("tick", [&](const Context&, const std::string&) -> Result<std::string> {
    if (++calls == 3) release.wait();
    return std::string("tock");
  });
  auto run = std::make_unique<fw::RunHandle>(fw::start_run(
      Context(),
      must_agent({.name = "main", .model = model, .tools = {tick}, .max_iterations = kReplies + 1}),
      {{user("go")}, true}));

  auto [abort, cancel] = with_cancel(Context());
  Recorder rec;
  rec.on_publish = [&, published = 0](const RunEvent&) mutable {
    if (++published == 5) cancel();
  };
  Signal drained;
  Derived out = Derive(run->events(), &rec, abort, {.RootAgent = "main", .Drained = drained});

  // Derive returned while the run still waits inside a call.
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(is(*out.error, ErrCanceled));
  EXPECT_FALSE(release.is_closed());
  EXPECT_FALSE(out.result.Messages.empty());

  // Let the run go on: its remaining events must not block it, though nobody reads them.
  release.close();
  Signal ended;
  fw::RunOutcome outcome;
  std::thread waiter([&] {
    outcome = run->wait();
    ended.close();
  });
  const bool run_ended = ended.wait_for(kPatience);
  EXPECT_TRUE(run_ended) << "the run is blocked on its unread events";
  if (!run_ended) run->events().close();
  waiter.join();
  EXPECT_EQ(outcome.kind, fw::RunOutcome::Kind::completed);
  EXPECT_EQ(calls.load(), kReplies);

  out.pump.Join();
  EXPECT_TRUE(drained.is_closed());
  EXPECT_FALSE(run->events().next());
  run.reset();       // the iterator goes; nothing may touch it any more (the sanitizers watch)
  out.pump.Close();  // a late close reaches no iterator
}

}  // namespace
}  // namespace tessarune::emit
