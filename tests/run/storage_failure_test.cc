// A write of the session store that fails fails the run: one RUN_ERROR "storage_failed" with the
// write's error, its row failed, an Error log line, never a turn reported done whose messages are
// not stored; a row the ledger could not close is closed as soon as the ledger takes it again; and
// the loop of a completed turn leaves its slot after the idle time.
#include <cerrno>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "run/runtime_fixture.h"
#include "storage/filestore/files.h"

namespace tessarune::run {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

const std::string kFull = "no space left on device";

// Fails the nth write of op (from 1), or every one from the nth on while *stuck holds.
StoreHook failing(std::string op, int nth, std::shared_ptr<std::atomic<bool>> stuck = nullptr) {
  auto seen = std::make_shared<std::atomic<int>>(0);
  return [=](std::string_view at, bool after) -> Result<void> {
    if (after || at != op) return ok();
    const int n = ++*seen;
    if (n == nth || (stuck && *stuck && n > nth)) return fail(Error(kFull));
    return ok();
  };
}

std::vector<contract::RunEvent> errorsOf(const std::vector<contract::RunEvent>& events) {
  std::vector<contract::RunEvent> out;
  for (const auto& e : events) {
    if (e.Kind == contract::RunEventKind::run_error) out.push_back(e);
  }
  return out;
}

// No turn holds the session's slot any more: the failed turn's loop has ended.
bool slotFree(RuntimeFixture& fx) {
  const auto all = fx.rt->Status();
  return std::all_of(all.begin(), all.end(),
                     [](const SessionStatus& st) { return st.Phase == TurnPhase::idle; });
}

void expectErrorLogged(RuntimeFixture& fx, const std::string& id) {
  const auto logged =
      fx.log.records->with_message("[tessarunert] a write of the session store failed; the run fails");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, logging::kError);
  EXPECT_EQ(tessarune::testing::attr_text(logged[0], "session"), id);
  EXPECT_EQ(tessarune::testing::attr_text(logged[0], "err"), kFull);
}

TEST(StorageFailure, AFailedWriteOfTheTurnFailsTheRun) {
  const struct {
    std::string op;
    int nth;
    std::vector<std::string> transcript;  // what the failed turn leaves
  } cases[] = {
      {"append:user", 1, {}},                                    // no agent runs on a message not stored
      {"append:assistant", 1, {"user: hello"}},                  // the answer
      {"ledger.append", 3, {"user: hello"}},                     // the tree noted after the build
      {"ledger.append", 4, {"user: hello"}},                     // running
      {"ledger.append", 5, {"user: hello", "assistant: done"}},  // completed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " #" + std::to_string(c.nth));
    RuntimeFixture fx(
        {.hook = failing(c.op, c.nth), .script = {FakeTurn::text("done"), FakeTurn::text("again")}});
    const std::string id = fx.newSession();
    auto t = fx.submit(id);
    const auto events = fx.finish(t);

    const auto errors = errorsOf(events);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].Code, "storage_failed");
    EXPECT_EQ(errors[0].Text, kFull);
    auto waited = t->Wait(0s);
    if (!waited) {
      EXPECT_TRUE(is(waited.error(), ErrStorageFailed)) << waited.error().message();
    }
    // The row is closed on disk, also when its closing write was the one that failed.
    ASSERT_TRUE(eventually([&] { return slotFree(fx); }));
    ASSERT_TRUE(fx.rt->StatusOf(Context(), id));
    EXPECT_EQ(fx.rows(id).back(), "failed storage_failed: " + kFull);
    EXPECT_EQ(fx.transcript(id), c.transcript);
    expectErrorLogged(fx, id);

    fx.run(id, "next");
    EXPECT_EQ(fx.runs(id).back().State, storage::RunState::completed);
    EXPECT_EQ(fx.rt->StatusOf(Context(), id)->Phase, TurnPhase::idle);
  }
}

// A full disk from the run's second row on: the run fails, its rows stay open on disk, yet the
// session is not running; once the ledger takes rows again its next status read closes the run.
TEST(StorageFailure, ARowTheLedgerCouldNotCloseIsClosedOnceItCan) {
  auto stuck = std::make_shared<std::atomic<bool>>(true);
  RuntimeFixture fx({.hook = failing("ledger.append", 2, stuck),
                     .script = {FakeTurn::text("lost"), FakeTurn::text("back")}});
  const std::string id = fx.newSession();
  auto t = fx.submit(id);
  const auto errors = errorsOf(fx.finish(t));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Code, "storage_failed");

  EXPECT_EQ(fx.rows(id), std::vector<std::string>{"starting"}) << "nothing more reached the disk";
  EXPECT_EQ(fx.rt->StatusOf(Context(), id)->Phase, TurnPhase::idle);
  EXPECT_EQ(fx.rt->ScanRuns(Context(), id).value().ActiveRunID, "");
  EXPECT_EQ(fx.rt->ScanRuns(Context(), id).value().Runs.at(0).ErrorCode, "storage_failed");

  *stuck = false;
  ASSERT_TRUE(fx.rt->StatusOf(Context(), id));
  ASSERT_TRUE(eventually([&] { return slotFree(fx); }));
  EXPECT_EQ(fx.rows(id).back(), "failed storage_failed: " + kFull);
  fx.run(id, "next");
  EXPECT_EQ(fx.runs(id).back().State, storage::RunState::completed);
  for (const storage::Run& run : fx.runs(id)) EXPECT_TRUE(storage::IsTerminal(run.State)) << run.RunID;
}

// The answer's line fills the disk half way: the stream ends with the failure, the transcript holds
// no part of the line, and once there is room the next turn is stored whole.
TEST(StorageFailure, AFullDiskHalfWayThroughTheAnswerLeavesNoPartialLine) {
  RuntimeFixture fx({.script = {FakeTurn::text(std::string(6000, 'x')), FakeTurn::text("back")}});
  const std::string id = fx.newSession();
  const std::string file = path::join(fx.base, "sessions", id, "session.jsonl");
  std::vector<contract::RunEvent> events;
  {
    auto user_written = std::make_shared<std::atomic<bool>>(false);
    filestore::set_fault_hook([&, user_written](filestore::Step step, const std::string& path, size_t bytes) {
      if (step != filestore::Step::write || path != file) return filestore::Fault{};
      if (!user_written->exchange(true)) return filestore::Fault{};
      return filestore::Fault{.err = ENOSPC, .written = bytes / 2};
    });
    events = fx.run(id);
    filestore::set_fault_hook(nullptr);
  }
  const auto errors = errorsOf(events);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Code, "storage_failed");
  EXPECT_EQ(errors[0].Text, "append message: append to " + file + ": " + kFull);
  EXPECT_EQ(fx.runs(id).back().State, storage::RunState::failed);

  ASSERT_TRUE(eventually([&] { return slotFree(fx); }));
  fx.run(id, "next");
  EXPECT_EQ(fx.runs(id).back().State, storage::RunState::completed);
  const auto lines = text::split(fs::read_file(file).value(), "\n");
  ASSERT_EQ(lines.size(), 5u) << "the header, three messages and the end";
  for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_TRUE(json::parse(lines[i])) << lines[i];
  EXPECT_EQ(fx.transcript(id), (std::vector<std::string>{"user: hello", "user: next", "assistant: back"}));
}

TEST(IdleLoop, ACompletedTurnsLoopLeavesItsSlotAfterTheIdleTime) {
  RuntimeFixture fx({.idleLoopTTL = 300ms, .script = {FakeTurn::text("one"), FakeTurn::text("two")}});
  const std::string id = fx.newSession();
  fx.run(id);
  ASSERT_EQ(fx.rt->Status().size(), 1u) << "the idle loop stays a while";
  EXPECT_EQ(fx.rt->Status()[0].Phase, TurnPhase::idle);
  ASSERT_TRUE(eventually([&] { return fx.rt->Status().empty(); }));
  fx.run(id, "again");
  EXPECT_EQ(fx.runs(id).back().State, storage::RunState::completed);
  EXPECT_THAT(fx.transcript(id),
              ElementsAre("user: hello", "assistant: one", "user: again", "assistant: two"));
}

}  // namespace
}  // namespace tessarune::run
