/*
 * Exercises cancellation and the blocking primitives that work with it: contexts, signals,
 * channels and streams. Several tests put one side on a second thread, let it block, and then
 * cancel, close or receive on the other side before joining the thread. Stage and doubled build a
 * stream whose work runs inside the reader's own recv call, and a shared counter shows when its
 * stage is destroyed.
 */
#include "base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/sync.h"

namespace tessarune {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  const Context bg;
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err().has_value());
  EXPECT_FALSE(bg.wait_for(10ms));
}

TEST(Context, CancelReachesABlockedWaiterAndDerivedContexts) {
  // child hangs below ctx, and the waiter blocks on child while only ctx is cancelled, so the
  // wake-up has to travel down the chain.
  auto [ctx, cancel] = with_cancel(Context());
  auto [child, child_cancel] = with_cancel(ctx);
  std::atomic<bool> woke{false};
  std::thread waiter([&, c = child] {
    c.wait();
    woke = true;
  });
  // Gives the waiter time to block. If it is slower than that the checks still hold, since wait on
  // an ended context returns at once.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke.load());
  cancel(Error("user stopped"));
  waiter.join();
  EXPECT_TRUE(woke.load());
  // err gives the general kind and cause the error handed to cancel. context_error combines them:
  // it has the text of the cause and still matches ErrCanceled.
  EXPECT_TRUE(is(child.err(), ErrCanceled));
  EXPECT_EQ(child.cause()->message(), "user stopped");
  const Error e = context_error(child);
  EXPECT_EQ(e.message(), "user stopped");
  EXPECT_TRUE(is(e, ErrCanceled));
}

TEST(Context, CancellingAChildLeavesTheParent) {
  auto [parent, cancel_parent] = with_cancel(Context());
  auto [child, cancel_child] = with_cancel(parent);
  cancel_child();
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(parent.done());
}

TEST(Context, DeadlineFires) {
  auto [ctx, cancel] = with_timeout(Context(), 30ms);
  ASSERT_TRUE(ctx.deadline().has_value());
  // Only 30 ms lie between creation and the deadline, so nothing slow may come before this check.
  EXPECT_FALSE(ctx.done());
  // The 5 s is just an upper limit; the wait returns true as soon as the deadline ends the
  // context.
  EXPECT_TRUE(ctx.wait_for(5s));
  EXPECT_TRUE(is(ctx.err(), ErrDeadlineExceeded));
  EXPECT_EQ(context_error(ctx).message(), "context deadline exceeded");
}

TEST(Context, ChildOfAnEndedParentIsBornEnded) {
  auto [parent, cancel] = with_cancel(Context());
  cancel();
  auto [child, unused] = with_cancel(parent);
  EXPECT_TRUE(child.done());
  // A deadline one second in the past ends the context without any cancel call.
  auto [late, unused2] = with_deadline(Context(), Context::Clock::now() - 1s);
  EXPECT_TRUE(is(late.err(), ErrDeadlineExceeded));
}

TEST(Context, ValuesFlowDownAndDetachKeepsThem) {
  static const ContextKey<std::string> kName{"name"};
  static const ContextKey<int> kDepth{"depth"};
  auto [ctx, cancel] = with_cancel(Context().with_value(kName, std::string("s1")));
  // The later value hides the earlier one under the same key. ctx itself is not changed, so it has
  // no depth.
  const Context deeper = ctx.with_value(kDepth, 2).with_value(kDepth, 3);
  EXPECT_EQ(*deeper.value(kName), "s1");
  EXPECT_EQ(*deeper.value(kDepth), 3);
  EXPECT_EQ(ctx.value(kDepth), nullptr);
  // Detaching keeps the values but cuts the link to cancellation, so the cancel below ends deeper
  // and not detached.
  const Context detached = deeper.detach();
  cancel();
  EXPECT_TRUE(deeper.done());
  EXPECT_FALSE(detached.done());
  EXPECT_EQ(*detached.value(kDepth), 3);
}

TEST(Context, OnDoneRunsOnceAndRegistrationUndoes) {
  auto [ctx, cancel] = with_cancel(Context());
  int fired = 0, undone = 0;
  // The registration has to stay in a variable: destroying it withdraws the callback, as the inner
  // block shows with gone.
  DoneRegistration keep = ctx.on_done([&] { ++fired; });
  {
    DoneRegistration gone = ctx.on_done([&] { ++undone; });
  }
  cancel();
  // A second cancel must not run the callback again.
  cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(undone, 0);
  DoneRegistration after = ctx.on_done([&] { ++fired; });
  EXPECT_EQ(fired, 2) << "registering on an ended context runs at once";
}

TEST(Signal, WaitersWakeOnClose) {
  Signal s;
  EXPECT_FALSE(s.wait_for(5ms));
  std::thread t([&] { s.close(); });
  s.wait();
  t.join();
  EXPECT_TRUE(s.is_closed());
  auto [ctx, cancel] = with_cancel(Context());
  Signal never;
  std::thread c([&, cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  // Nothing closes never, so a false result can only come from the cancelled context.
  EXPECT_FALSE(never.wait(ctx));
  c.join();
}

TEST(Channel, ReaderClosingReleasesABlockedProducer) {
  // Room for one item: the first send fills it and the second has to wait.
  Channel<int> ch(1);
  ASSERT_TRUE(ch.send(1));
  // -1 means the second send has not returned yet, 0 that it was refused, 1 that it was accepted.
  std::atomic<int> result{-1};
  std::thread producer([&] { result = ch.send(2) ? 1 : 0; });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(result.load(), -1) << "the producer blocks while the channel is full";
  ch.close();
  producer.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(ch.recv(), 1) << "queued items drain after close";
  EXPECT_EQ(ch.recv(), std::nullopt);
}

TEST(Channel, ContextEndsABlockedReceive) {
  Channel<int> ch(4);
  auto [ctx, cancel] = with_cancel(Context());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  // The channel stays empty and open, so nullopt here comes from the cancelled context and not
  // from a close.
  EXPECT_EQ(ch.recv(ctx), std::nullopt);
  t.join();
  EXPECT_FALSE(ch.send(ctx, 1)) << "an ended context refuses the send";
}

TEST(Stream, ItemsThenFinalError) {
  // With room for two items, the third send may have to wait until the loop below receives.
  auto [reader, writer] = make_stream<std::string>(2);
  std::thread producer([w = std::move(writer)]() mutable {
    w.send("a");
    w.send("b");
    w.send("c");
    w.send_error(Error("upstream broke"));
  });
  std::vector<std::string> got;
  std::optional<Error> final;
  while (true) {
    // recv has three outcomes: a failed result is the writer's error, an empty optional is the
    // clean end, and otherwise the item sits two levels down, hence the double dereference.
    auto r = reader.recv();
    if (!r) {
      final = r.error();
      break;
    }
    if (!*r) break;
    got.push_back(**r);
  }
  producer.join();
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_TRUE(final.has_value());
  EXPECT_EQ(final->message(), "upstream broke");
}

TEST(Stream, ReaderThatLeavesNeverBlocksTheWriter) {
  auto [reader, writer] = make_stream<int>(1);
  std::atomic<bool> done{false};
  std::thread producer([&, w = std::move(writer)]() mutable {
    // The reader takes only item 0 and the stream holds one more, so the loop cannot get all 100
    // through; the send refused after close ends it.
    for (int i = 0; i < 100; ++i) {
      if (!w.send(i)) break;
    }
    done = true;
  });
  EXPECT_EQ(*reader.recv().value(), 0);
  reader.close();
  producer.join();
  EXPECT_TRUE(done.load());
}

TEST(Stream, WriterDestroyedEndsCleanly) {
  StreamReader<int> reader;
  {
    // Sending and receiving share one thread here, so a stream made with 0 must still hold one
    // item, or the send would never return.
    auto [r, w] = make_stream<int>(0);
    w.send(7);
    // The reader leaves the block while the writer is destroyed in it. The queued 7 must survive
    // that and be followed by a clean end.
    reader = std::move(r);
  }
  EXPECT_EQ(*reader.recv().value(), 7);
  auto end = reader.recv();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

// A pulling stage over a queued stream: its step runs on the reader's thread; its end or error
// ends the stream and destroys it, and so does the reader leaving, which releases the writer.
struct Stage {
  StreamReader<int> in;
  std::shared_ptr<std::atomic<int>> alive;
  std::thread::id* ran_on;
  Stage(StreamReader<int> r, std::shared_ptr<std::atomic<int>> a, std::thread::id* on)
      : in(std::move(r)), alive(std::move(a)), ran_on(on) {
    ++*alive;
  }
  // A moved-from stage would hold a null alive, which the destructor dereferences. Declaring this
  // also removes copying, so each stage is counted exactly once.
  Stage(Stage&&) = delete;
  ~Stage() { --*alive; }
  Result<std::optional<int>> next(const Context* ctx) {
    *ran_on = std::this_thread::get_id();
    auto item = in.recv(ctx);
    // An item 1 comes out as 10; an error, the end, or a wait cut off by ctx is passed on
    // unchanged.
    if (item && *item) return std::optional<int>(**item * 10);
    return item;
  }
};

StreamReader<int> doubled(StreamReader<int> in, std::shared_ptr<std::atomic<int>> alive,
                          std::thread::id* on) {
  // The unique_ptr lets the lambda be moved while the Stage, which cannot move, stays where it is.
  // The thread id that on points to must outlive the reader's calls.
  return StreamReader<int>::pulling([stage = std::make_unique<Stage>(std::move(in), std::move(alive), on)](
                                        const Context* ctx) { return stage->next(ctx); });
}

TEST(PulledStream, RunsOnTheReaderAndEndsWithTheInnerError) {
  auto alive = std::make_shared<std::atomic<int>>(0);
  std::thread::id ran_on;
  auto [in, writer] = make_stream<int>(1);
  StreamReader<int> reader = doubled(std::move(in), alive, &ran_on);
  std::thread producer([w = std::move(writer)]() mutable {
    w.send(1);
    w.send(2);
    w.send_error(Error("upstream broke"));
  });
  EXPECT_EQ(*reader.recv().value(), 10);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(*reader.recv().value(), 20);
  auto last = reader.recv();
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().message(), "upstream broke");
  EXPECT_EQ(alive->load(), 0) << "the stage goes with the stream's end";
  // The error is reported once; a later call gives the plain end.
  auto after = reader.recv();
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value());
  producer.join();
}

TEST(PulledStream, ReaderLeavingReleasesTheWriterAndContextEndIsNoEnd) {
  auto alive = std::make_shared<std::atomic<int>>(0);
  std::thread::id ran_on;
  auto [in, writer] = make_stream<int>(1);
  StreamReader<int> reader = doubled(std::move(in), alive, &ran_on);

  auto [ctx, cancel] = with_timeout(Context(), 20ms);
  // The stage waits on an empty stream and ctx ends only this one call, so the next recv still
  // delivers 3 as 30.
  auto waited = reader.recv(ctx);
  ASSERT_FALSE(waited.has_value()) << "nothing came before the context ended";
  EXPECT_EQ(alive->load(), 1) << "a wait the reader's context ended keeps the stream";
  // The free slot lets this send return although no reader is waiting.
  ASSERT_TRUE(writer.send(3));
  EXPECT_EQ(*reader.recv().value(), 30);

  // Closing destroys the stage and with it the inner reader, which is how the writer learns that
  // nobody reads any more.
  reader.close();
  EXPECT_EQ(alive->load(), 0);
  EXPECT_TRUE(writer.reader_gone());
  EXPECT_FALSE(writer.send(4));
}

}  // namespace
}  // namespace tessarune
