// What happens around a turn's loop: a loop displaced or stopped while its turn holds approvals, a
// failed approval store, a lost lease, a start timeout, a loop that ends before its agent starts,
// shutdown and teardown, and idle loops that hold no thread.
#include <dirent.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/checkpoint.h"
#include "run/runtime_fixture.h"

namespace tessarune::run {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::Not;
using namespace std::chrono_literals;

// A lease that cannot be looked up counts as not expired, so a poll on this passes only while the
// arbiter still records a lease whose time has run out.
bool leaseExpiredOf(RuntimeFixture& fx, const std::string& id) {
  auto held = fx.arbiter->Held(Context(), id);
  return held && held->Expired(Time::now());
}

// A hook that holds the turn's first archived assistant message at gate: by then the turn holds
// its pending interrupts and its lease, and its loop has not ended.
StoreHook holdArchive(ToolGate& gate) {
  // The flag sits behind a shared pointer because a lambda that captured an atomic directly could
  // not be copied; this way copies of the hook also share one flag.
  auto first = std::make_shared<std::atomic<bool>>(true);
  return [&gate, first](std::string_view op, bool after) -> Result<void> {
    // The exchange lets only the first assistant append stop here, so a later turn on the same
    // fixture, such as the newer one below, archives freely. The wait uses a fresh Context rather
    // than the turn's, so stopping the turn does not cancel it.
    if (!after && op == "append:assistant" && first->exchange(false)) gate.pass(Context(), false);
    return ok();
  };
}

TEST(Bridge, ADisplacedTurnPersistsNoApprovalAndLeavesTheSlotToTheNewer) {
  // The hook keeps a reference to this gate, so the gate is declared before the fixture and
  // therefore destroyed after it.
  ToolGate archive;
  archive.close();
  // The short lease can run out while the store write is held. The first reply belongs to the old
  // turn and asks for approval; the second hangs, so the newer turn is still live when the checks
  // run.
  RuntimeFixture fx(
      {.leaseTTL = 600ms, .hook = holdArchive(archive), .script = {deployCall(), FakeTurn{.hang = true}}});
  const std::string id = fx.newSession();
  auto old = fx.submit(id);
  archive.await_arrivals(1);
  // The newer submit has to wait for this: until the lease expires, the old turn still owns the
  // session and a second turn would be refused as busy.
  ASSERT_TRUE(eventually([&] { return leaseExpiredOf(fx, id); }));

  auto newer = fx.submit(id, "newer");
  ASSERT_TRUE(newer->Wait(0s));
  archive.open();
  drain(old->Subscribe());  // its publisher closes when its loop's end was handled

  EXPECT_EQ(fx.pendingID(id), "");
  EXPECT_THAT(fx.operations(id), Not(::testing::Contains("approval.requested")));
  const auto runs = fx.runs(id);
  EXPECT_EQ(runs.at(0).State, storage::RunState::aborted);
  // A displaced turn gets a code of its own, unlike the turn in ALostLeaseCancelsTheTurn, which
  // finds its lease gone and ends with the code "aborted".
  EXPECT_EQ(runs.at(0).ErrorCode, "superseded");
  // The old loop's end was handled after the newer turn took the slot, so finding the newer turn
  // here shows that the late cleanup left a slot it no longer owned alone.
  EXPECT_EQ(fx.rt->LiveRun(id, newer->RunID), newer);
  EXPECT_EQ(fx.rt->StatusOf(Context(), id)->RunID, newer->RunID);
}

TEST(Bridge, AnAbortedTurnPersistsNoApprovalAndAbortWaitsForItsEnd) {
  ToolGate archive;
  archive.close();
  RuntimeFixture fx({.hook = holdArchive(archive), .script = {deployCall()}});
  const std::string id = fx.newSession();
  auto t = fx.submit(id);
  archive.await_arrivals(1);

  // This flag is atomic because the main thread reads it while Abort may still be running. The
  // thread id below needs no such care, since it is read only after the join.
  std::atomic<bool> returned{false};
  std::thread::id aborter;
  std::thread abort([&] {
    aborter = std::this_thread::get_id();
    fx.rt->Abort(Context(), id);
    returned = true;
  });
  // The row turns aborted while the gate is still closed, so it is written before the loop ends.
  // That gives a moment at which Abort has done its visible work and must still be waiting.
  ASSERT_TRUE(eventually([&] { return fx.runs(id).at(0).State == storage::RunState::aborted; }));
  EXPECT_FALSE(returned) << "Abort returned before the turn's end was handled";
  archive.open();
  abort.join();

  EXPECT_EQ(fx.pendingID(id), "");
  EXPECT_THAT(fx.operations(id), ElementsAre("run.started", "run.finished aborted"));
  EXPECT_EQ(fx.rows(id).back(), "aborted aborted: context canceled");
  EXPECT_TRUE(fx.rt->Status().empty());
  EXPECT_TRUE(t->Subscribe()->Events().closed());
  const auto exited = fx.log.records->threads_of("[tessarunert] loop exited");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_NE(exited[0], aborter) << "the end was handled on the thread that stopped the loop";
}

TEST(Bridge, AFailedApprovalStoreClosesTheRowFailed) {
  // The failure comes from the call made before the write, so the approval fails to be stored
  // after the model has already asked for it.
  RuntimeFixture fx({.hook = [](std::string_view op, bool after) -> Result<void> {
                       if (!after && op == "pending.set") return fail(Error("disk full"));
                       return ok();
                     },
                     .script = {deployCall()}});
  const std::string id = fx.newSession();
  // Taken before the turn is submitted, so that the run's first announcement is not missed.
  auto bus = fx.rt->Announce(id);
  const auto events = fx.run(id);
  EXPECT_EQ(fx.rows(id).back(), "failed storage_failed: disk full");
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const contract::RunEvent& e) {
    return e.Kind == contract::RunEventKind::run_error && e.Code == "storage_failed" && e.Text == "disk full";
  }));
  EXPECT_THAT(fx.operations(id), ElementsAre("run.started", "run.finished failed"));
  EXPECT_EQ(bus->Events().try_recv()->Kind, contract::RunEventKind::run_started);
  EXPECT_FALSE(bus->Events().try_recv()) << "an approval nobody stored was announced";
  const auto logged = fx.log.records->all();
  // The interrupt id is generated during the run, so the message is matched by what stands before
  // and after it.
  EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [&](const logging::Record& r) {
    return r.message.starts_with("[tessarunert] session=" + id +
                                 " FAILED to persist pending approval int_") &&
           r.message.ends_with(": disk full");
  }));
}

TEST(Bridge, ALostLeaseCancelsTheTurn) {
  RuntimeFixture fx({.leaseTTL = 600ms,
                     .script = {FakeTurn::calls({fake_call("g1", "grep", "{}")}), FakeTurn{.hang = true}}});
  fx.agents->grep_gate.close();
  const std::string id = fx.newSession();
  auto t = fx.submit(id);
  fx.agents->grep_gate.await_arrivals(1);
  ASSERT_TRUE(eventually([&] { return leaseExpiredOf(fx, id); }));
  // The claim can succeed only because the turn's own lease has expired, which is why the poll
  // above comes first. The held tool keeps the turn from noticing the change until the gate opens.
  ASSERT_TRUE(fx.arbiter->Claim(Context(), id, "thief", "elsewhere", 99, 10min));
  fx.agents->grep_gate.open();  // the tool's result is the first event after the theft

  fx.finish(t);
  const storage::Run run = fx.runs(id).at(0);
  EXPECT_EQ(run.State, storage::RunState::aborted);
  EXPECT_EQ(run.ErrorCode, "aborted");
  EXPECT_EQ(fx.log.records->with_message("[tessarunert] session=" + id + " the run lost its lease").size(),
            1u);
  // The ending turn must not release a lease that now belongs to another run.
  EXPECT_EQ(fx.arbiter->Held(Context(), id)->RunID, "thief");
}

TEST(Bridge, AStartTimeoutStopsTheTurn) {
  RuntimeFixture fx;
  fx.agents->build_hook = [](const Context& ctx) -> Result<void> {
    ctx.wait();  // a build that only its turn's end can stop
    return fail(context_error(ctx));
  };
  const std::string id = fx.newSession();
  auto t = fx.submit(id);
  // The build never finishes by itself, so this wait must run out. Running out also ends the turn,
  // which in turn releases the blocked build through its context.
  auto waited = t->Wait(100ms);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(is(waited.error(), ErrTurnStartTimeout));
  // The row is read without polling, so it is closed by the time Wait returns; the loop may take
  // longer to leave Status, hence the poll below.
  EXPECT_EQ(fx.rows(id).back(), "failed failed: turn start timeout");
  EXPECT_TRUE(eventually([&] { return fx.rt->Status().empty(); })) << "the timed-out turn still runs";
  EXPECT_TRUE(fx.agents->model->calls().empty());
}

TEST(Bridge, ALoopThatEndsBeforeItsAgentStartsTellsTheWaiterWhy) {
  RuntimeFixture fx;
  const std::string id = fx.newSession();
  auto s = fx.session(id);
  // An approval and an unreadable checkpoint are planted by hand, so the resume gets past the
  // pending check and fails while loading its state, before any agent starts.
  ASSERT_TRUE(s->SetPendingApproval(
      storage::PendingApproval{.Interrupts = {contract::PendingInterrupt{.InterruptID = "int_1"}}}));
  const std::string damaged = "{not a checkpoint";
  ASSERT_TRUE(s->GetCheckPointStore()->set(Context(), id, std::as_bytes(std::span(damaged))));

  auto t = fx.approve(id, "int_1");
  auto waited = t->Wait(60s);
  ASSERT_FALSE(waited);
  EXPECT_FALSE(is(waited.error(), ErrTurnStartTimeout));
  EXPECT_TRUE(is(waited.error(), framework::ErrBadCheckpoint)) << waited.error().message();
  // The waiter can learn of the failure before the turn's end is fully handled, so the row is read
  // only after the release.
  t->WaitReleased();
  EXPECT_EQ(fx.rows(id).back(), "failed failed: " + waited.error().message());
}

TEST(Bridge, ShutdownStopsEveryLoopAndWaitsForEach) {
  RuntimeFixture fx({.script = {FakeTurn{.hang = true}, FakeTurn{.hang = true}, FakeTurn{.hang = true}}});
  std::vector<std::pair<std::string, std::shared_ptr<Turn>>> turns;
  for (int i = 0; i < 3; ++i) {
    const std::string id = fx.newSession();
    auto t = fx.submit(id);
    ASSERT_TRUE(t->Wait(0s));
    turns.emplace_back(id, t);
  }
  // The deadline is generous, so the loops should end well within it. The checks that follow do
  // not poll: rows, publishers and Status must be settled when Shutdown returns.
  fx.rt->Shutdown(with_timeout(Context(), 10s).first);
  for (const auto& [id, t] : turns) {
    EXPECT_EQ(fx.rows(id).back(), "aborted aborted: context canceled");
    EXPECT_TRUE(t->Subscribe()->Events().closed());
  }
  EXPECT_TRUE(fx.rt->Status().empty());
}

TEST(Bridge, ShutdownGivesUpOnALoopThatIgnoresItsStopAtTheDeadline) {
  RuntimeFixture fx({.script = {FakeTurn::calls({fake_call("g1", "grep", "{}")})}});
  fx.agents->grep_gate.close();
  fx.agents->grep_honours_cancel = false;  // a tool that does not stop when asked
  const std::string id = fx.newSession();
  auto t = fx.submit(id);
  fx.agents->grep_gate.await_arrivals(1);

  fx.rt->Shutdown(with_timeout(Context(), 200ms).first);
  EXPECT_EQ(fx.log.records
                ->with_message("[tessarunert] session=" + id +
                               " the turn's loop did not end before shutdown gave up")
                .size(),
            1u);
  // The row is closed although the loop is still stuck in the tool, so giving up on the loop does
  // not leave the run recorded as running.
  EXPECT_EQ(fx.rows(id).back(), "aborted aborted: context canceled");
  // The tool must be let go and its loop ended before the fixture is destroyed, as the tool still
  // waits on a gate the fixture's agents own.
  fx.agents->grep_gate.open();
  t->WaitReleased();
}

TEST(Bridge, TheEventDeriverLogsThroughTheRuntimesLogger) {
  RuntimeFixture fx(
      {.script = {FakeTurn{.chunks = FakeTurn::text("half").chunks, .fail_midway = Error("cut off")}}});
  const std::string id = fx.newSession();
  fx.run(id);
  // The record is looked up in the fixture's own log, which it reaches only if the deriver was
  // handed the runtime's logger.
  EXPECT_EQ(fx.log.records->with_message("[emit] stream recv failed").size(), 1u);
  EXPECT_EQ(fx.rows(id).back(), "failed failed: cut off");
}

TEST(Bridge, DeletingASessionAbortsItsTurnFirst) {
  RuntimeFixture fx({.script = {FakeTurn{.hang = true}}});
  fx.files->SetTeardown(fx.rt);
  const std::string id = fx.newSession();
  auto t = fx.submit(id);
  ASSERT_TRUE(t->Wait(0s));
  ASSERT_TRUE(fx.files->Delete(Context(), id));
  fx.files->SetTeardown(nullptr);  // the manager and the runtime hold each other otherwise

  // The same call succeeded before the deletion; now that the turn has been stopped it reports the
  // cancellation instead.
  auto waited = t->Wait(0s);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(is(waited.error(), ErrCanceled));
  EXPECT_TRUE(fx.rt->Status().empty());
  EXPECT_FALSE(fs::exists(fx.dir / ("sessions/" + id)));
  EXPECT_FALSE(fx.arbiter->Held(Context(), id));
}

// Linux lists one directory per thread of the process here; the entries starting with a dot are
// not threads.
int threadCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

TEST(Bridge, IdleLoopsHoldNoThread) {
  constexpr int kSessions = 1000;
  constexpr int kBatch = 50;
  // One reply more than there are sessions, because the warm-up run below uses the first.
  std::vector<FakeTurn> script(kSessions + 1, FakeTurn::text("ok"));
  RuntimeFixture fx({.script = std::move(script)});
  fx.run(fx.newSession());  // whatever the process starts once, it starts here
  ASSERT_TRUE(eventually([&] { return fx.rt->Status().size() == 1; }));
  const int baseline = threadCount();

  for (int done = 0; done < kSessions; done += kBatch) {
    std::vector<std::shared_ptr<Turn>> batch;
    // Each batch is submitted whole before any of it is finished, so up to 50 turns overlap and 20
    // batches make the 1000 sessions.
    for (int i = 0; i < kBatch; ++i) batch.push_back(fx.submit(fx.newSession()));
    for (const auto& t : batch) fx.finish(t);
  }
  const auto status = fx.rt->Status();
  // The warm-up session stays listed as idle too, which makes 1000 + 1 entries.
  EXPECT_EQ(status.size(), static_cast<size_t>(kSessions + 1));
  for (const auto& st : status) EXPECT_EQ(st.Phase, TurnPhase::idle);
  // Polled, because threads that served the last batch may need a moment to exit.
  EXPECT_TRUE(eventually([&] { return threadCount() <= baseline; }))
      << threadCount() << " threads, " << baseline << " before the turns";
}

}  // namespace
}  // namespace tessarune::run
