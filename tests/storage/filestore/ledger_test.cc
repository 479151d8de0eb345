// The run ledger and the operation log of a session folder.
#include "storage/filestore/ledger.h"

#include "base/json.h"
#include "helpers.h"
#include "storage/filestore/files.h"

namespace tessarune::filestore {
namespace {

using storage::RunState;
using testing::attr;
using testing::lines;
using testing::Log;
using testing::read;
using testing::TempDir;
using testing::write;

// One session id serves the whole fixture, so the folder under test is the temporary folder plus
// this id, and both log files sit directly inside it.
constexpr std::string_view kID = "0b8f3c1e-2f4a-4d5b-9c6d-7e8f9a0b1c2d";

class Rows : public ::testing::Test {
 protected:
  // The session folder has to exist before a row is written, because the logs open their files
  // without making parent folders. Without this step an append fails, as NoRowsForADeletedSession
  // shows.
  void SetUp() override { ASSERT_TRUE(fs::make_dirs(dir / kID)); }

  // A call builds a new object over the same folder, so two calls give objects that share the file
  // and the logger but nothing they have read. Tests keep one object to check what it remembers
  // and call again to check what the file alone says.
  fileRunLedger ledger() { return fileRunLedger(dir.path(), std::string(kID), log.logger); }
  fileOperationLog ops() { return fileOperationLog(dir.path(), std::string(kID), log.logger); }
  std::string runs_file() { return dir / (std::string(kID) + "/runs.jsonl"); }
  std::string ops_file() { return dir / (std::string(kID) + "/operations.jsonl"); }

  TempDir dir;
  Log log;
};

// The times are fixed so that two rows built from the same arguments compare equal and encode to
// the same text. EndedAt, ErrorCode and ErrorMessage stay at their defaults, which is what an open
// run looks like.
storage::Run row(std::string id, RunState state, uint64_t epoch = 1) {
  return {.RunID = std::move(id),
          .SessionID = std::string(kID),
          .State = state,
          .Epoch = epoch,
          .StartedAt = Time::from_unix(1700000000),
          .UpdatedAt = Time::from_unix(1700000000)};
}

// Gives the text expected for a row in the file, without the newline. HTML escaping has to be on
// here, since the ledger writes its lines that way and the tests compare them character by
// character.
std::string encoded(const storage::Run& r) {
  return json::encode(storage::to_json(r).value(), {.escape_html = true});
}

TEST_F(Rows, EmptyLedger) {
  auto l = ledger();
  EXPECT_TRUE(l.List(Context()).value().empty());
  // With no file to read from, numbering starts at 1.
  EXPECT_EQ(l.NextEpoch(Context()).value(), 1u);
  EXPECT_EQ(l.Reconcile(Context()).value(), 0);
  // Listing, numbering and reconciling an empty ledger must not create the file as a side effect.
  EXPECT_FALSE(fs::exists(runs_file()));
}

TEST_F(Rows, RowsAreWrittenAsGivenAndFoldedByRun) {
  auto l = ledger();
  auto a = row("A", RunState::starting);
  // This text holds the three characters that HTML escaping changes, so the check on the stored
  // line below can tell whether escaping took place.
  a.ErrorMessage = "<b> & co";
  ASSERT_TRUE(l.Append(Context(), a));
  ASSERT_TRUE(l.Append(Context(), row("B", RunState::completed)));
  ASSERT_TRUE(l.Append(Context(), row("A", RunState::completed)));
  const auto got = l.List(Context()).value();
  ASSERT_EQ(got.size(), 2u);
  // The later row for A replaces the earlier one whole, so the error message set above is gone,
  // while A keeps the place of its first row, ahead of B.
  EXPECT_EQ(got[0], row("A", RunState::completed));
  EXPECT_EQ(got[1].RunID, "B");
  // Folding happens on reading: the file still holds all three rows in the order they were given.
  const auto file = lines(runs_file());
  ASSERT_EQ(file.size(), 3u);
  EXPECT_EQ(file[0], encoded(a));
  EXPECT_NE(file[0].find(R"("error_message":"\u003cb\u003e \u0026 co")"), std::string::npos) << file[0];
  EXPECT_NE(file[0].find(R"("ended_at":"0001-01-01T00:00:00Z")"), std::string::npos)
      << "open runs carry the zero time";

  // A row without a run id could not be folded with others, so it is refused before anything is
  // written, and the line count stays at 3.
  auto none = l.Append(Context(), row("", RunState::running));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "a run row needs a run id");
  EXPECT_EQ(lines(runs_file()).size(), 3u);
}

// The ledger reads as its newest 200 rows; the file is rewritten down to them only once it would
// hold more than 300, so a long session does not rewrite it on every row.
TEST_F(Rows, KeepsTheNewest200WellFormedRows) {
  auto l = ledger();
  // The rows r0 to r299 bring the file exactly to 300, which is the limit and not past it, so no
  // trim happens yet.
  for (int i = 0; i < 300; ++i)
    ASSERT_TRUE(l.Append(Context(), row("r" + std::to_string(i), RunState::completed)));
  EXPECT_EQ(lines(runs_file()).size(), 300u);
  for (const bool reread : {false, true}) {  // as kept, and as a new object reads the file
    auto fresh = ledger();
    const auto listed = (reread ? fresh : l).List(Context()).value();
    // The listing is capped at 200 although the file holds 300, so it starts at r100 (300 - 200)
    // and ends at r299.
    ASSERT_EQ(listed.size(), 200u);
    EXPECT_EQ(listed.front().RunID, "r100");
    EXPECT_EQ(listed.back().RunID, "r299");
  }
  // State words are matched with their case, so "Running" makes this row malformed. It is written
  // around the ledger, which therefore has to notice that the file changed.
  write(runs_file(), read(runs_file()) + "{\"run_id\":\"bad\",\"state\":\"Running\"}\n");
  // The file would now hold more than 300 rows, so this append trims it.
  ASSERT_TRUE(l.Append(Context(), row("r300", RunState::completed)));
  const auto file = lines(runs_file());
  ASSERT_EQ(file.size(), 200u);
  // The malformed row takes none of the 200 places: of the 301 good rows r0 to r300 the oldest 101
  // go, which leaves r101 first.
  EXPECT_EQ(file.front(), encoded(row("r101", RunState::completed)));
  EXPECT_EQ(file.back(), encoded(row("r300", RunState::completed)));
  EXPECT_EQ(read(runs_file()).find("bad"), std::string::npos) << "the malformed row is dropped by the trim";
  // The trim must leave no temporary file beside the ledger.
  EXPECT_FALSE(fs::exists(runs_file() + ".tmp"));
  const auto warnings = log.records->with_message("[session] skipped malformed run rows");
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(attr(warnings[0], "rows"), "1");
  EXPECT_EQ(attr(warnings[0], "path"), runs_file());
  // The trim leaves 100 rows of room, so this row is simply added: 200 + 1 = 201.
  ASSERT_TRUE(l.Append(Context(), row("r301", RunState::completed)));
  EXPECT_EQ(lines(runs_file()).size(), 201u) << "the next rows are appended again";
}

// A ledger keeps what it read of the file; rows that another writer added meanwhile (a second
// object for the session, another process) are seen by its listing and kept by its trim.
TEST_F(Rows, RowsOfAnotherWriterAreKept) {
  auto mine = ledger();
  // 299 rows leave room for one more, so the other writer's row brings the file to 300 without a
  // trim.
  for (int i = 0; i < 299; ++i)
    ASSERT_TRUE(mine.Append(Context(), row("r" + std::to_string(i), RunState::completed)));
  // Listing here makes sure this object has already read the file before someone else adds to it.
  ASSERT_EQ(mine.List(Context()).value().back().RunID, "r298");
  ASSERT_TRUE(ledger().Append(Context(), row("other", RunState::running)));
  const auto listed = mine.List(Context()).value();
  ASSERT_EQ(listed.size(), 200u);
  EXPECT_EQ(listed.back().RunID, "other");

  // This is row 301, so this object does the trim. It must work from the file as it now stands, or
  // it would drop the other writer's row.
  ASSERT_TRUE(mine.Append(Context(), row("last", RunState::completed)));
  const auto file = lines(runs_file());
  ASSERT_EQ(file.size(), 200u);
  EXPECT_EQ(file.front(), encoded(row("r101", RunState::completed)));
  // The trim drops r0 to r100. The rows r101 to r298 fill places 0 to 197, so the other writer's
  // row is at 198 and the last one at 199.
  EXPECT_EQ(file[198], encoded(row("other", RunState::running)));
  EXPECT_EQ(file.back(), encoded(row("last", RunState::completed)));

  // A file rewritten under it is read again too.
  write(runs_file(), encoded(row("alone", RunState::completed)) + "\n");
  // The new file is shorter than what was read before, so reading on from an old position would
  // miss its one row.
  const auto replaced = mine.List(Context()).value();
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced[0].RunID, "alone");
}

TEST_F(Rows, MalformedRowsAreSkipped) {
  // Of these lines the first and the last are good. B has an unknown state, C has no state and one
  // line is not JSON, which makes three malformed rows; the blank line is passed over without
  // being counted.
  write(runs_file(), encoded(row("A", RunState::running, 3)) +
                         "\n\n{\"run_id\":\"B\",\"state\":\"paused\"}\n" +
                         "{\"run_id\":\"C\",\"kind\":\"chat\"}\nnot json\n" +
                         R"({"RUN_ID":"D","State":"completed","EPOCH":7})" + "\n");
  const auto got = ledger().List(Context()).value();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].RunID, "D") << "keys match whatever their case";
  EXPECT_EQ(got[1].Epoch, 7u);
  const auto warnings = log.records->with_message("[session] skipped malformed run rows");
  // One warning covers the whole reading and carries the count, so a badly damaged file does not
  // flood the log.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(attr(warnings[0], "rows"), "3");
}

TEST_F(Rows, ALineOver8MiBFailsTheReaders) {
  // The second line is one byte over the limit of 8 * 1024 * 1024 = 8388608. Unlike a malformed
  // row, it is not skipped but fails the reading, even though the row before it is good.
  write(runs_file(),
        encoded(row("A", RunState::running)) + "\n" + std::string(kMaxLineBytes + 1, 'x') + "\n");
  auto l = ledger();
  const std::string want = "read " + runs_file() + ": line longer than 8388608 bytes";
  auto list = l.List(Context());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), want);
  auto epoch = l.NextEpoch(Context());
  ASSERT_FALSE(epoch);
  EXPECT_EQ(epoch.error().message(), want);
  auto append = l.Append(Context(), row("B", RunState::running));
  ASSERT_FALSE(append);
  EXPECT_EQ(append.error().message(), want) << "the row stays, the trim fails";
}

TEST_F(Rows, EpochsFollowTheFileThenCountUp) {
  write(runs_file(),
        encoded(row("A", RunState::completed, 3)) + "\n" + encoded(row("B", RunState::completed, 7)) + "\n");
  auto l = ledger();
  // The file holds epochs 3 and 7, so the next is 8. The second call gives 9 although no row with
  // 8 was written: the object counts on by itself, so two runs started close together get
  // different epochs.
  EXPECT_EQ(l.NextEpoch(Context()).value(), 8u);
  EXPECT_EQ(l.NextEpoch(Context()).value(), 9u);
}

TEST_F(Rows, ReconcileClosesOnlyOpenRuns) {
  auto l = ledger();
  // The first element names the pair type, and the braced ones after it take that type.
  for (auto [id, state] : {std::pair{"S", RunState::starting},
                           {"R", RunState::running},
                           {"W", RunState::waiting_approval},
                           {"C", RunState::completed}}) {
    ASSERT_TRUE(l.Append(Context(), row(id, state)));
  }
  // Taken before the call, so it is a lower bound for the end time that Reconcile sets.
  const Time before = Time::now();
  // The starting and the running run are closed. One waiting for approval is not counted as cut
  // off, since the user may still answer it, and the completed one is already over.
  EXPECT_EQ(l.Reconcile(Context()).value(), 2);
  // Closing a run appends a new row and leaves its old one in place: 4 rows + 2 = 6.
  EXPECT_EQ(lines(runs_file()).size(), 6u);
  const auto got = l.List(Context()).value();
  for (const auto& r : got) {
    if (r.RunID == "S" || r.RunID == "R") {
      EXPECT_EQ(r.State, RunState::interrupted);
      EXPECT_EQ(r.ErrorCode, "interrupted");
      EXPECT_EQ(r.ErrorMessage, "the process stopped while this run was open");
      EXPECT_GE(r.EndedAt, before);
      EXPECT_EQ(r.EndedAt, r.UpdatedAt);
      EXPECT_EQ(r.StartedAt, Time::from_unix(1700000000)) << "other keys unchanged";
    } else {
      EXPECT_EQ(r.State, r.RunID == "W" ? RunState::waiting_approval : RunState::completed);
    }
  }
  // The closing rows now win the fold, so a second pass finds nothing open and adds nothing.
  EXPECT_EQ(l.Reconcile(Context()).value(), 0);
}

// Rows for a session whose folder was deleted fail; the folder is not brought back.
TEST_F(Rows, NoRowsForADeletedSession) {
  ASSERT_TRUE(fs::remove_all(dir / kID));
  auto r = ledger().Append(Context(), row("A", RunState::running));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + runs_file() + ": no such file or directory");
  auto o = ops().Append(Context(), {.Kind = "run.started", .Actor = "system"});
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message(), "open " + ops_file() + ": no such file or directory");
  EXPECT_FALSE(fs::exists(dir / kID));
}

TEST_F(Rows, RowsAfterACutShortLineStandAlone) {
  // The file ends inside B's row with no newline, as after a crash in the middle of a write. C has
  // to start on a line of its own, or it would be joined to the fragment and both would be
  // unreadable.
  write(runs_file(), encoded(row("A", RunState::running)) + "\n{\"run_id\":\"B\",\"sta");
  ASSERT_TRUE(ledger().Append(Context(), row("C", RunState::running)));
  const auto got = ledger().List(Context()).value();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].RunID, "C");

  // The operation log keeps the same rule. The cut line is skipped on reading, so the new entry is
  // the one that comes back.
  write(ops_file(), R"({"seq":1,"at":"2024-01-01T00:00:00Z","kind":"run.started","actor":"sys)");
  ASSERT_TRUE(ops().Append(Context(), {.Kind = "run.finished", .Actor = "system"}));
  const auto logged = ops().List(Context()).value();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Kind, "run.finished");
}

TEST_F(Rows, OperationsAreNumberedFromTheFile) {
  auto fresh = ops();
  EXPECT_TRUE(fresh.List(Context()).value().empty());
  const Time before = Time::now();
  // The caller's Seq of 99 is ignored, since the log numbers its entries itself and starts at 1.
  // At is left unset, so the log fills in the current time.
  ASSERT_TRUE(fresh.Append(Context(), {.Seq = 99, .Kind = "session.created", .Actor = "user"}));
  auto got = fresh.List(Context()).value();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Seq, 1u);
  EXPECT_GE(got[0].At, before);
  EXPECT_TRUE(got[0].At.rfc3339().ends_with("Z"));

  write(ops_file(), R"({"seq":41,"at":"2024-01-01T00:00:00Z","kind":"file.uploaded","actor":"user"})"
                    "\n");
  // A new object has to take its numbering from the file, whose last entry is 41, so the next two
  // entries get 42 and 43.
  auto log2 = ops();
  const Time at = Time::from_unix(1600000000);
  // Seq is overridden again, but a time that was given is kept as it is.
  ASSERT_TRUE(log2.Append(
      Context(), {.Seq = 5, .At = at, .Kind = "approval.resolved", .Actor = "user", .Approved = false}));
  // A size of 0 is left out of the line, as is an approval that was not set. An approval set to
  // false is written, so a refusal can be told from no answer.
  ASSERT_TRUE(log2.Append(Context(), {.Kind = "file.deleted", .Actor = "user", .Size = 0}));
  got = log2.List(Context()).value();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].Seq, 42u);
  EXPECT_EQ(got[1].At, at);
  EXPECT_EQ(got[2].Seq, 43u);
  const auto file = lines(ops_file());
  EXPECT_NE(file[1].find(R"("approved":false)"), std::string::npos) << file[1];
  EXPECT_EQ(file[2].find("approved"), std::string::npos);
  EXPECT_EQ(file[2].find("size"), std::string::npos);
}

TEST_F(Rows, UnparsableOperationLineStays) {
  write(ops_file(), R"({"seq":1,"at":"2024-01-01T00:00:00Z","kind":"a","actor":"user"})"
                    "\n{oops\n"
                    R"({"seq":2,"at":"2024-01-01T00:00:01Z","kind":"b","actor":"user"})"
                    "\n");
  const auto got = ops().List(Context()).value();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Kind, "b");
  const auto warnings = log.records->with_message("[session] skipped malformed operation lines");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(attr(warnings[0], "lines"), "1");
  // The broken line has to survive a later append, not just a reading, so the file is checked
  // after one more entry.
  ASSERT_TRUE(ops().Append(Context(), {.Kind = "c", .Actor = "user"}));
  EXPECT_EQ(lines(ops_file())[1], "{oops") << "the log is never rewritten";
}

}  // namespace
}  // namespace tessarune::filestore
