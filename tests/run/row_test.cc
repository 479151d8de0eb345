/*
 * Follows one run's row from opening to close through the files it leaves in a session folder.
 * Each accepted change appends a full row to runs.jsonl, while opening and closing also append a
 * line to operations.jsonl; the ledger folds the rows back into one run. The tests compare those
 * lines, the ledger's view and the in-memory record. A manual clock makes times exact, and a
 * recording log shows which write failures were reported.
 */
#include "run/row.h"

#include <gtest/gtest.h>

#include "run/helpers.h"

namespace tessarune::run {
namespace {

using storage::RunState;
using testing::Log;
using testing::ManualClock;
using testing::SessionFixture;

struct RowTest : ::testing::Test {
  SessionFixture fx;
  ManualClock clock;
  Log log;

  // If opening fails, the test is marked failed and gets an absent row, whose methods do nothing,
  // so the test body can run on without a crash.
  runRow open(contract::TurnKind kind = contract::TurnKind::query, std::string parent = "") {
    auto row = openRunRow(Context(), *fx.session,
                          RowOwner{.RunID = "run-1", .Kind = kind, .ParentRunID = parent, .Owner = "host:42"},
                          log.logger, clock.fn());
    EXPECT_TRUE(row) << row.error().message();
    return row ? *row : runRow();
  }
  // One entry per line written, so the length of the list also counts the writes.
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& row : fx.lines("runs.jsonl")) out.push_back(row["state"]);
    return out;
  }
  // Flattens each operation to one line, such as "run.finished system state=completed
  // run_id=run-1". Turn kind and state appear only where the record has them; a missing run_id
  // shows as an empty value.
  std::vector<std::string> operations() const {
    std::vector<std::string> out;
    for (const auto& op : fx.lines("operations.jsonl")) {
      std::string line = op["kind"].get<std::string>() + " " + op["actor"].get<std::string>();
      if (op.contains("turn_kind")) line += " turn_kind=" + op["turn_kind"].get<std::string>();
      if (op.contains("state")) line += " state=" + op["state"].get<std::string>();
      line += " run_id=" + op.value("run_id", std::string());
      out.push_back(line);
    }
    return out;
  }
};

TEST_F(RowTest, ACompletedRunWritesFiveRecordsAndTwoOperations) {
  const Time t0 = clock.now();
  runRow row = open();
  clock.advance(std::chrono::seconds(1));
  row.noteAuthorizationMode("trusted");
  row.noteTree("f00d");
  row.set(RunState::running);
  clock.advance(std::chrono::seconds(2));
  row.finish(RunState::completed, "", "");

  // Three "starting" rows: one from opening, one from the authorization mode and one from the
  // tree. Notes append a row without changing the state.
  EXPECT_EQ(states(), (std::vector<std::string>{"starting", "starting", "starting", "running", "completed"}));
  EXPECT_EQ(operations(), (std::vector<std::string>{"run.started system turn_kind=query run_id=run-1",
                                                    "run.finished system state=completed run_id=run-1"}));

  const std::vector<json::Ordered> rows = fx.lines("runs.jsonl");
  EXPECT_EQ(rows[1]["authorization_mode"], "trusted");
  // Rows are snapshots: the second was written before the tree was noted, so it has no
  // fingerprint, and later notes do not alter it.
  EXPECT_EQ(rows[1].value("tree_fingerprint", ""), "");
  EXPECT_EQ(rows[2]["tree_fingerprint"], "f00d");

  // The ledger folds the rows into the one run as it ended.
  auto runs = fx.session->RunLedger()->List(Context());
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  const storage::Run& r = (*runs)[0];
  EXPECT_EQ(r.RunID, "run-1");
  EXPECT_EQ(r.SessionID, fx.session->ID());
  EXPECT_EQ(r.Kind, contract::TurnKind::query);
  EXPECT_EQ(r.State, RunState::completed);
  EXPECT_EQ(r.Epoch, 1u);
  EXPECT_EQ(r.Owner, "host:42");
  EXPECT_EQ(r.StartedAt, t0);
  // The clock moved 1s before running and 2s before the close, so the end is t0 + 3s.
  EXPECT_EQ(r.EndedAt, t0.add(std::chrono::seconds(3)));
  EXPECT_EQ(r.UpdatedAt, r.EndedAt);
  EXPECT_EQ(r.AuthorizationMode, "trusted");
  EXPECT_EQ(r.TreeFingerprint, "f00d");
  EXPECT_TRUE(r.ErrorCode.empty() && r.ErrorMessage.empty());
  EXPECT_EQ(row.record(), r);
  EXPECT_TRUE(row.isClosed());
}

TEST_F(RowTest, AResumeRowNamesItsParentAndTheNextEpoch) {
  // The first run has to be written before the second opens, because the new epoch follows from
  // the ledger: 1 is taken, so 2 comes next.
  open().finish(RunState::waiting_approval, "", "");
  auto second =
      openRunRow(Context(), *fx.session,
                 RowOwner{.RunID = "run-2", .Kind = contract::TurnKind::resume, .ParentRunID = "run-1"},
                 log.logger, clock.fn());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->epoch(), 2u);
  EXPECT_EQ(second->record().ParentRunID, "run-1");
  EXPECT_EQ(operations().back(), "run.started system turn_kind=resume run_id=run-2");
}

TEST_F(RowTest, ChangesThatChangeNothingAreNotWrittenButMCPServersAlwaysAre) {
  runRow row = open();
  row.noteAuthorizationMode("");
  row.noteAuthorizationMode("full");
  row.noteAuthorizationMode("default");  // the first mode noted stays
  row.noteTree("");
  row.noteMCPServers({});
  // Two rows: the opening one and the one for "full". The empty mode, the second mode, the empty
  // tree and the empty server list add none.
  EXPECT_EQ(fx.lines("runs.jsonl").size(), 2u);
  EXPECT_EQ(row.record().AuthorizationMode, "full");

  // Servers accumulate as a sorted set without empty names: {files, wiki} after this call, then
  // alpha joins and the repeated "files" merges.
  const std::vector<std::string> first = {"wiki", "files", ""};
  row.noteMCPServers(first);
  const std::vector<std::string> again = {"files", "alpha", "files"};
  row.noteMCPServers(again);
  const std::vector<std::string> present = {"wiki"};
  row.noteMCPServers(present);  // nothing new, and still a row
  // 2 rows from before plus one for each of the three calls.
  EXPECT_EQ(fx.lines("runs.jsonl").size(), 5u);
  EXPECT_EQ(row.record().MCPServers, (std::vector<std::string>{"alpha", "files", "wiki"}));
  EXPECT_EQ(fx.lines("runs.jsonl").back()["mcp_servers"],
            json::Ordered::parse(R"(["alpha","files","wiki"])"));
}

TEST_F(RowTest, TheFirstCloseIsFinal) {
  runRow row = open();
  // Copies share one underlying row, so a close through either handle binds both.
  runRow copy = row;  // another holder of the same row, as a failing task has
  row.finishWithError(Error("model exploded"));
  // Taken alone, a cancel would close the run as aborted; here it must not replace the failure
  // already recorded.
  copy.finishWithError(ErrCanceled);
  copy.set(RunState::running);
  copy.noteTree("late");

  EXPECT_EQ(states(), (std::vector<std::string>{"starting", "failed"}));
  EXPECT_EQ(operations(), (std::vector<std::string>{"run.started system turn_kind=query run_id=run-1",
                                                    "run.finished system state=failed run_id=run-1"}));
  const storage::Run r = copy.record();
  EXPECT_EQ(r.State, RunState::failed);
  EXPECT_EQ(r.ErrorCode, "failed");
  EXPECT_EQ(r.ErrorMessage, "model exploded");
  EXPECT_TRUE(r.TreeFingerprint.empty());
}

TEST(RunRowOpen, FailuresNameTheirStepAndWriteNothingElse) {
  struct Case {
    std::string name;
    std::function<void(const SessionFixture&)> breakIt;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"unreadable ledger",
       [](const SessionFixture& fx) { ASSERT_TRUE(fs::make_dirs(fx.file("runs.jsonl/x"))); },
       "allocate the run epoch: "},
      {"session folder gone",
       [](const SessionFixture& fx) { ASSERT_TRUE(fs::remove_all(path::dir(fx.file("x")))); },
       "write the run row: "},
  };
  for (const Case& c : cases) {
    SessionFixture fx;
    c.breakIt(fx);
    auto row =
        openRunRow(Context(), *fx.session, RowOwner{.RunID = "run-1", .Owner = "o"}, logging::Logger());
    ASSERT_FALSE(row) << c.name;
    // rfind from position 0 tests for a prefix: the message must start with the failing step.
    EXPECT_EQ(row.error().message().rfind(c.prefix, 0), 0u) << c.name << ": " << row.error().message();
    EXPECT_TRUE(fx.lines("operations.jsonl").empty()) << c.name;
  }
}

// A later write that fails is answered (the runtime fails the run for it) and logged; a closing
// write that fails leaves the row closed as failed "storage_failed", handed out once to be written
// again.
TEST_F(RowTest, LaterWriteFailuresAreAnsweredAndAnUnwrittenCloseIsKept) {
  runRow row = open();
  // The row is already open; removing its folder makes the writes that follow fail.
  ASSERT_TRUE(fs::remove_all(path::dir(fx.file("x"))));
  EXPECT_FALSE(row.set(RunState::running));
  EXPECT_FALSE(row.takeUnwritten()) << "an open row is not kept";
  auto closed = row.finish(RunState::completed, "", "");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(row.isClosed());
  // True means nothing was attempted: the closed row neither writes nor changes its outcome to
  // aborted.
  EXPECT_TRUE(row.finish(RunState::aborted, "aborted", "late")) << "a closed row ignores the rest";

  const auto kept = row.takeUnwritten();
  ASSERT_TRUE(kept);
  // The run asked to end as completed, but the kept record says failed and carries the write
  // error's own text.
  EXPECT_EQ(kept->State, RunState::failed);
  EXPECT_EQ(kept->ErrorCode, "storage_failed");
  EXPECT_EQ(kept->ErrorMessage, closed.error().message());
  EXPECT_FALSE(kept->EndedAt.is_zero());
  EXPECT_FALSE(row.takeUnwritten()) << "handed out once";

  const std::string sid = fx.session->ID();
  std::vector<std::string> warns;
  for (const auto& r : log.records->all()) {
    EXPECT_EQ(r.level, logging::kWarn);
    // Cuts at the first ": " to drop the error detail, which varies by system.
    warns.push_back(r.message.substr(0, r.message.find(": ")));
  }
  // set() gives the first warning. finish() gives the other two, since it still tries the end line
  // after its row could not be written.
  EXPECT_EQ(warns, (std::vector<std::string>{
                       "[tessarunert] session=" + sid + " run=run-1 failed to write the run row",
                       "[tessarunert] session=" + sid + " run=run-1 failed to write the run row",
                       "[tessarunert] session=" + sid + " run=run-1 failed to write the run's end line",
                   }));
}

// A default-constructed row reports success from its writers, so callers need no check for a
// missing row.
TEST(RunRow, AnAbsentRowIgnoresEverythingAndCountsAsClosed) {
  runRow row;
  EXPECT_FALSE(row);
  EXPECT_TRUE(row.set(RunState::running));
  EXPECT_TRUE(row.noteMCPServers(std::vector<std::string>{"x"}));
  EXPECT_TRUE(row.finish(RunState::completed, "", ""));
  EXPECT_TRUE(row.isClosed());
  EXPECT_EQ(row.epoch(), 0u);
}

TEST(FailedState, ErrorsDecideStateAndCode) {
  auto [cctx, cancel] = with_cancel(Context());
  // The cancel must precede the table, which reads the context's error while it is being built.
  cancel();
  const std::vector<std::tuple<Error, RunState, std::string>> table = {
      {ErrCanceled, RunState::aborted, "aborted"},
      {context_error(cctx), RunState::aborted, "aborted"},
      {ErrTurnSuperseded, RunState::aborted, "superseded"},
      {wrap("turn", ErrTurnSuperseded), RunState::aborted, "superseded"},
      {ErrTurnStartTimeout, RunState::failed, "failed"},
      {agentUnavailable(Error("no agent")), RunState::failed, "failed"},
      {Error("anything else"), RunState::failed, "failed"},
  };
  for (const auto& [err, state, code] : table) {
    auto [got_state, got_code] = failedState(err);
    EXPECT_EQ(got_state, state) << err.message();
    EXPECT_EQ(got_code, code) << err.message();
  }
}

}  // namespace
}  // namespace tessarune::run
