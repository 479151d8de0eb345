// The event pipe: bounded, many producers, closed by the consumer at any time.
#include <atomic>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "framework/events.h"

namespace tessarune::framework {
namespace {

using namespace std::chrono_literals;

// Drives the pipe between event producers and their one reader, using events that differ only by
// name. Calls that should block run on another thread: a short wait that times out shows the call
// is stuck, then close or cancel must free it within a second. The other tests cover the normal
// end, when the last emitter copy goes away or finish() is called.
AgentEvent named(std::string name) {
  return AgentEvent{.agent_name = std::move(name)};
}

TEST(AgentEvents, CloseWakesABlockedEmit) {
  auto [events, emitter] = make_event_pipe(1);
  ASSERT_TRUE(emitter.emit(named("first")));
  auto blocked = std::async(std::launch::async, [e = emitter] { return e.emit(named("second")); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);  // full: it waits for the reader
  events.close();
  ASSERT_EQ(blocked.wait_for(1s), std::future_status::ready);
  EXPECT_FALSE(blocked.get());
  EXPECT_FALSE(events.next());
  EXPECT_FALSE(emitter.emit(named("late")));
}

TEST(AgentEvents, CloseWakesABlockedNext) {
  auto [events, emitter] = make_event_pipe();
  // Captured by reference because next() and close() must act on the same reader. The future is
  // declared after events, so it is destroyed, and its thread joined, first.
  auto waiting = std::async(std::launch::async, [&events = events] { return events.next(); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  events.close();
  ASSERT_EQ(waiting.wait_for(1s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
}

TEST(AgentEvents, EmitGivesUpWhenItsContextEnds) {
  auto [events, emitter] = make_event_pipe(1);
  ASSERT_TRUE(emitter.emit(named("first")));
  auto [ctx, cancel] = with_cancel(Context());
  auto blocked =
      std::async(std::launch::async, [e = emitter, ctx = ctx] { return e.emit(ctx, named("second")); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  cancel();
  ASSERT_EQ(blocked.wait_for(1s), std::future_status::ready);
  EXPECT_FALSE(blocked.get());
  // Cancelling ends only the waiting emit. The pipe stays open and what was queued before can
  // still be read.
  EXPECT_EQ(events.next()->agent_name, "first");
}

TEST(AgentEvents, ManyProducersKeepTheirOwnOrderAndTheEndComesWithTheLastCopy) {
  constexpr int kProducers = 4, kEach = 200;
  // With 800 events and 8 places the producers must block and resume many times while the loop
  // below reads.
  auto [events, emitter] = make_event_pipe(8);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([e = emitter, p] {
      for (int i = 0; i < kEach; ++i) e.emit(named(std::to_string(p) + ":" + std::to_string(i)));
    });
  }
  // Without this reset the loop below would never end, since next() reports the end only when no
  // emitter is left.
  emitter = AgentEventEmitter();  // only the producers' copies remain
  std::map<int, int> next_of;
  int total = 0;
  while (auto ev = events.next()) {
    const auto colon = ev->agent_name.find(':');
    const int p = std::stoi(ev->agent_name.substr(0, colon));
    // Each producer counts from 0, so after "2:0" the next event of producer 2 must be "2:1".
    // Events of different producers may mix freely.
    EXPECT_EQ(std::stoi(ev->agent_name.substr(colon + 1)), next_of[p]++);
    ++total;
  }
  // Joined only after reading: a producer waiting on a full pipe would never finish if the join
  // came first.
  for (auto& t : producers) t.join();
  EXPECT_EQ(total, kProducers * kEach);
}

TEST(AgentEvents, QueuedEventsAreReadBeforeTheEndButDroppedByClose) {
  auto [events, emitter] = make_event_pipe();
  emitter.emit(named("a"));
  emitter.emit(named("b"));
  emitter.finish();
  EXPECT_FALSE(emitter.emit(named("after finish")));
  EXPECT_EQ(events.next()->agent_name, "a");
  // finish() let "a" be read, but close() discards "b", which is still queued.
  events.close();
  EXPECT_FALSE(events.next());
  // An emitter made without a pipe refuses events instead of blocking.
  EXPECT_FALSE(AgentEventEmitter().emit(named("nowhere")));
}

}  // namespace
}  // namespace tessarune::framework
