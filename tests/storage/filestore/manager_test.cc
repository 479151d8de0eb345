// The session manager: a restart round trip, look-ups, listing, deletion and the census.
#include <atomic>
#include <barrier>
#include <sstream>
#include <thread>

#include "base/ids.h"
#include "base/json.h"
#include "helpers.h"
#include "storage/filestore/filestore.h"
#include "storage/filestore/session.h"
#include "support/eventually.h"

namespace tessarune::filestore {
namespace {

using testing::attr;
using testing::Log;
using testing::msg;
using testing::read;
using testing::TempDir;
using testing::write;

class Manager : public ::testing::Test {
 protected:
  void SetUp() override { manager = fresh(); }

  // Every call makes a manager with an empty cache over the same folders, so what it hands out has
  // been read from disk. The tests use this to stand for a restart.
  std::shared_ptr<FileManager> fresh() {
    return NewFileManager(root, {.CheckpointLegacyRoot = dir / "checkpoints", .Logger = log.logger}).value();
  }
  std::string state_of(const std::string& id) { return root + "/" + id + "/state.json"; }

  // Members are initialised in this order, so dir must come before root, which is built from it.
  // They are destroyed in reverse, so the fixture lets go of the manager before the logger and the
  // folder.
  TempDir dir;
  Log log;
  std::string root = dir / "sessions";
  std::shared_ptr<FileManager> manager;
};

TEST_F(Manager, RootIsRequiredAndCreated) {
  auto empty = NewFileManager("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "session root must not be empty");
  EXPECT_TRUE(fs::is_dir(dir / "sessions"));
  // A plain file where a parent folder is needed makes the creation fail. The check covers the
  // start of the message, as the rest comes from the system.
  dir.write("file", "x");
  auto blocked = NewFileManager(dir / "file/sessions");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with("create session root " + dir / "file/sessions" + ": "));
}

TEST_F(Manager, RestartRoundTrip) {
  auto s = manager->Create(Context(), "main").value();
  EXPECT_TRUE(is_canonical_uuid(s->ID()));
  // The message holds characters that are special in HTML, to show that escaping in the stored
  // file is undone on reading.
  auto reply = msg("assistant", "Lisbon <3 & Porto");
  reply->tool_calls.push_back(
      {.index = 0, .id = "call_1", .type = "function", .function = {"ls", R"({"path":"."})"}});
  ASSERT_TRUE(s->Append(msg("user", "Plan a trip")));
  ASSERT_TRUE(s->Append(reply));
  ASSERT_TRUE(s->SetAuthorizationMode("trusted"));
  ASSERT_TRUE(s->SetAuthorizationConfirmed(true));
  // One interrupt has all these details, down to a fraction of a second, and the other has none,
  // so the round trip covers both a present and an absent detail.
  const storage::PendingApproval pending{
      .Interrupts = {{.InterruptID = "int_1",
                      .Detail = contract::InterruptDetail{.ToolCallID = "call_2",
                                                          .ToolName = "execute",
                                                          .Arguments = R"({"command":"ls"})",
                                                          .CreatedAt = Time::from_unix(1700000000, 123)}},
                     {.InterruptID = "int_2"}}};
  ASSERT_TRUE(s->SetPendingApproval(pending));
  // The first record has no reason and the second has no tool name, so empty fields have to come
  // back empty.
  const std::vector<storage::ApprovalRecord> decisions{
      {.InterruptID = "int_0",
       .ToolName = "write_file",
       .Approved = true,
       .DecidedAt = Time::from_unix(1700000001)},
      {.InterruptID = "int_9", .Approved = false, .Reason = "no", .DecidedAt = Time::from_unix(1700000002)}};
  // Recording decisions does not touch what is pending: both are expected after the restart.
  ASSERT_TRUE(s->RecordDecision(decisions));

  auto back = fresh()->Get(Context(), s->ID()).value();
  // Two different objects prove that the values compared below came from the files and not from a
  // shared cache entry.
  ASSERT_NE(back.get(), s.get());
  const auto before = s->Messages(false), after = back->Messages(false);
  ASSERT_EQ(after.size(), before.size());
  // Messages are held by pointer, so the values behind the pointers are compared.
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(*after[i], *before[i]);
  EXPECT_EQ(back->Title(), "Plan a trip");
  EXPECT_EQ(back->AgentID(), "main");
  EXPECT_EQ(back->AuthorizationMode(), "trusted");
  EXPECT_TRUE(back->AuthorizationConfirmed());
  EXPECT_EQ(back->PendingApproval().value(), pending);
  EXPECT_EQ(back->Decisions(), decisions);
  EXPECT_EQ(back->CreatedAt(), s->CreatedAt());
  EXPECT_EQ(back->Meta(), s->Meta());
  EXPECT_EQ(back->Len(), 2);
}

TEST_F(Manager, GetCachesAndReportsMissingSessions) {
  auto s = manager->Create(Context(), "main").value();
  // This compares pointers: the manager has to return the very object Create gave out, not an
  // equal copy.
  EXPECT_EQ(manager->Get(Context(), s->ID()).value(), s) << "created sessions are cached";

  const std::string absent = "6f1c0d4e-8a2b-4c3d-9e5f-a1b2c3d4e5f6";
  // An unused id, an empty one and one with a path separator all count as not found, so a caller
  // needs to test for just one error. The message still tells which case it was.
  const struct {
    std::string id;
    std::string want;
  } missing[] = {
      {absent, "session not found: " + absent},
      {"", "session not found: session id is empty"},
      {"../etc", "session not found: session id \"../etc\" contains path separators"},
  };
  for (const auto& c : missing) {
    auto r = manager->Get(Context(), c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_TRUE(is(r.error(), storage::ErrSessionNotFound));
    EXPECT_EQ(r.error().message(), c.want);
  }

  // The file is damaged behind the first manager, which still has the session in its cache. A
  // fresh one has to be asked, as it must read the file.
  write(state_of(s->ID()), "{broken");
  auto other = fresh()->Get(Context(), s->ID());
  ASSERT_FALSE(other);
  // A session that exists but cannot be read must not look like a missing one, or a caller might
  // treat its data as gone.
  EXPECT_FALSE(is(other.error(), storage::ErrSessionNotFound));
  EXPECT_TRUE(other.error().message().starts_with("open session " + s->ID() + ": parse " + state_of(s->ID())))
      << other.error().message();
}

// Concurrent first opens of one session end with one shared object.
TEST_F(Manager, ConcurrentFirstGetsShareOneObject) {
  const std::string id = manager->Create(Context(), "main").value()->ID();
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    // A new manager each round starts with nothing cached, so the threads really compete for the
    // first open. Twenty rounds give a rare interleaving more chances to show.
    auto m = fresh();
    std::vector<std::shared_ptr<storage::Session>> got(kThreads);
    // The barrier holds the threads until all eight have started, so that their calls overlap.
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The index is captured by value because the loop changes it while the threads run. Each
      // thread writes its own slot, so the vector needs no lock, and it is read only after the
      // joins.
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        got[i] = m->Get(Context(), id).value();
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 1; i < kThreads; ++i) ASSERT_EQ(got[i], got[0]) << "round " << round;
    // The shared object must also be the one left in the cache, not just the one the threads
    // agreed on.
    EXPECT_EQ(m->Get(Context(), id).value(), got[0]);
  }
}

// The manager lets go of the least recently used sessions nobody holds, beyond its bound; one that
// someone holds stays the one object every Get hands out.
TEST_F(Manager, IdleSessionsAreBoundedAndHeldOnesStayShared) {
  auto held = manager->Create(Context(), "main").value();
  // Weak pointers let the test see when a session is freed without keeping it alive.
  std::vector<std::weak_ptr<storage::Session>> idle;
  std::vector<std::string> ids;
  for (size_t i = 0; i < kMaxIdleSessions + 5; ++i) {
    // This is the only strong pointer the test keeps to the new session, and it ends with the loop
    // body, after which the session is idle.
    auto s = manager->Create(Context(), "main").value();
    ids.push_back(s->ID());
    ASSERT_TRUE(s->Append(msg("user", "turn " + std::to_string(i))));
    idle.push_back(s);
    // The first one, used again before the bound is reached, is no longer the least recently used.
    if (i == kMaxIdleSessions - 1) (void)manager->Get(Context(), idle[0].lock()->ID());
  }
  std::vector<size_t> gone;
  for (size_t i = 0; i < idle.size(); ++i) {
    if (idle[i].expired()) gone.push_back(i);
  }
  // While the last session was being created it was still in use, so kMaxIdleSessions + 4 others
  // were idle and four had to go. Session 0 had been used again, so the oldest were 1 to 4.
  EXPECT_EQ(gone, (std::vector<size_t>{1, 2, 3, 4}));
  // The held session is older than all of these, yet it must stay the same object, or two objects
  // would work on one folder.
  EXPECT_EQ(manager->Get(Context(), held->ID()).value().get(), held.get());
  // Letting go frees memory and loses no data: a session that was dropped is opened again from its
  // folder with its messages.
  auto reopened = manager->Get(Context(), ids[1]).value();
  EXPECT_EQ(reopened->Messages(false).at(0)->content, "turn 1");
}

// Sessions held past the bound (live runs, open requests) go once they are let go, also when no
// further use comes to make room.
TEST_F(Manager, HeldSessionsBeyondTheBoundGoOnceLetGo) {
  std::vector<std::shared_ptr<storage::Session>> held;
  // All of these are in use, so the manager can drop none of them even though they exceed the
  // bound by 3.
  for (size_t i = 0; i < kMaxIdleSessions + 3; ++i)
    held.push_back(manager->Create(Context(), "main").value());
  // The weak pointers have to be made before the strong ones are cleared, or there would be
  // nothing left to watch.
  std::vector<std::weak_ptr<storage::Session>> watched(held.begin(), held.end());
  held.clear();
  const auto gone = [&] {
    return std::count_if(watched.begin(), watched.end(), [](const auto& w) { return w.expired(); });
  };
  EXPECT_EQ(gone(), 0) << "nothing goes at once";
  // No call reaches the manager during the wait, so it has to look again by itself. Exactly 3 must
  // go, since (kMaxIdleSessions + 3) - kMaxIdleSessions = 3, and the rest stay cached.
  EXPECT_TRUE(tessarune::testing::eventually(
      [&] { return gone() == 3; }, std::chrono::duration_cast<std::chrono::milliseconds>(4 * kLookAgain)));
  EXPECT_TRUE(watched[0].expired() && watched[1].expired() && watched[2].expired()) << "the oldest go";
}

TEST_F(Manager, ListNewestFirstSkippingWhatIsNotASession) {
  auto a = manager->Create(Context(), "main").value();
  auto b = manager->Create(Context(), "main").value();
  auto c = manager->Create(Context(), "main").value();
  ASSERT_TRUE(a->SetTitle("touched last"));
  // b and c with one updated_at: the smaller id first.
  json::Json sb = json::parse(read(state_of(b->ID()))).value();
  json::Json sc = json::parse(read(state_of(c->ID()))).value();
  // The times change in the files alone while the objects in memory keep their own, so the order
  // expected below relies on List reading the files.
  sb["updated_at"] = sc["updated_at"] = "2020-01-01T00:00:00Z";
  write(state_of(b->ID()), sb.dump());
  write(state_of(c->ID()), sc.dump());
  auto bad = manager->Create(Context(), "main").value();
  write(state_of(bad->ID()), "{");
  const std::string bare = "00000000-0000-4000-8000-000000000000";  // an id folder with no files
  ASSERT_TRUE(fs::make_dirs(root + "/" + bare));
  ASSERT_TRUE(fs::make_dirs(root + "/not-a-session"));
  dir.write("sessions/11111111-1111-4111-8111-111111111111", "a file");

  const auto metas = manager->List(Context()).value();
  std::vector<std::string> ids;
  for (const auto& m : metas) ids.push_back(m.ID);
  // Ids are random, so the test works out which of the two is smaller instead of relying on the
  // order of creation.
  const std::string first = std::min(b->ID(), c->ID()), second = std::max(b->ID(), c->ID());
  EXPECT_EQ(ids, (std::vector<std::string>{a->ID(), first, second, bare}));
  EXPECT_EQ(metas[0].Title, "touched last");
  // A folder with a valid id but no files is still listed, with nothing but its id. Its zero time
  // puts it last.
  EXPECT_EQ(metas[3], (storage::Meta{.ID = bare}));

  const auto warnings = log.records->with_message("[session] skipping unreadable session");
  // The single warning is for the session with a broken state file. The folder with another kind
  // of name and the plain file named like an id are passed over silently.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(attr(warnings[0], "session"), bad->ID());
}

// This hook records its calls, goes back into the manager and then fails, so a deletion has to
// cope with all three.
class Hook final : public Teardown {
 public:
  explicit Hook(FileManager* m) : manager(m) {}
  Result<void> Cleanup(const Context& ctx, const std::string& id) override {
    calls.push_back(id);
    (void)manager->Get(ctx, id);  // as the run runtime does: it may open the session once more
    return failf("ignored");
  }
  // The pointer is borrowed: the fixture owns the manager and keeps it alive for as long as the
  // hook is called.
  FileManager* manager;
  std::vector<std::string> calls;
};

TEST_F(Manager, DeleteRunsTheHookThenRemovesEverything) {
  auto hook = std::make_shared<Hook>(manager.get());
  manager->SetTeardown(hook);
  auto s = manager->Create(Context(), "main").value();
  ASSERT_TRUE(s->Append(msg("user", "hi")));
  // The deletion succeeds although the hook returned an error, so a failed teardown cannot keep a
  // session from being removed.
  ASSERT_TRUE(manager->Delete(Context(), s->ID()));
  EXPECT_EQ(hook->calls, std::vector<std::string>{s->ID()});
  EXPECT_FALSE(fs::exists(root + "/" + s->ID()));
  // The hook's own Get could have put the session back in the cache, so the entry has to be gone
  // after the hook has run, not just before.
  auto gone = manager->Get(Context(), s->ID());
  ASSERT_FALSE(gone) << "the cache entry went too";
  EXPECT_TRUE(is(gone.error(), storage::ErrSessionNotFound));

  const std::string never = "6f1c0d4e-8a2b-4c3d-9e5f-a1b2c3d4e5f6";
  // Deleting an id that has no folder succeeds and still runs the hook, so a deletion can be
  // repeated.
  ASSERT_TRUE(manager->Delete(Context(), never));
  EXPECT_EQ(hook->calls.back(), never);
  // An id with a separator could lead outside the root, so it is refused before the hook or the
  // disk is touched.
  auto bad = manager->Delete(Context(), "x/y");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "session id \"x/y\" contains path separators");
  EXPECT_EQ(hook->calls.size(), 2u) << "no hook for a refused id";
}

std::vector<std::byte> bytes(std::string_view s) {
  std::vector<std::byte> out;
  for (char c : s) out.push_back(static_cast<std::byte>(c));
  return out;
}

// After a delete, the late writes of a run or a request that still held the session object fail
// and never bring its folder back.
TEST_F(Manager, DeletedSessionStaysDeleted) {
  auto s = manager->Create(Context(), "main").value();
  // The three stores are taken before the deletion, as a run in progress would hold them, so the
  // writes below go through objects that once worked.
  auto ledger = s->RunLedger();
  auto ops = s->Operations();
  auto checkpoints = s->GetCheckPointStore();
  ASSERT_TRUE(manager->Delete(Context(), s->ID()));
  EXPECT_FALSE(ledger->Append(Context(), {.RunID = "run_1", .SessionID = s->ID()}));
  EXPECT_FALSE(ops->Append(Context(), {.Kind = "run.finished", .Actor = "system"}));
  EXPECT_FALSE(checkpoints->set(Context(), s->ID(), bytes("state")));
  // Uploading is tested with a nested path, because it is the write most likely to create parent
  // folders and so bring the session folder back.
  std::istringstream upload("data");
  EXPECT_FALSE(s->PutFile("notes/a.txt", upload));
  EXPECT_FALSE(s->SetTitle("late"));
  EXPECT_FALSE(s->Append(msg("assistant", "late")));
  EXPECT_FALSE(fs::exists(root + "/" + s->ID()));
  EXPECT_TRUE(manager->List(Context()).value().empty());
}

// SessionID is a fixed word and not the id of the folder the row goes to; the ledger accepts it,
// and these tests tell runs apart by RunID.
storage::Run run(std::string id, storage::RunState state, uint64_t epoch) {
  return {.RunID = std::move(id),
          .SessionID = "s",
          .State = state,
          .Epoch = epoch,
          .StartedAt = Time::from_unix(1)};
}

TEST_F(Manager, InspectCountsAndClosesTheRunsACrashLeftOpen) {
  const storage::PendingApproval pending{.Interrupts = {{.InterruptID = "int_1"}}};
  auto paired = manager->Create(Context(), "main").value();  // pending with its checkpoint
  ASSERT_TRUE(paired->SetPendingApproval(pending));
  ASSERT_TRUE(paired->GetCheckPointStore()->set(Context(), paired->ID(), bytes("state")));
  auto orphan = manager->Create(Context(), "main").value();  // pending, no checkpoint
  ASSERT_TRUE(orphan->SetPendingApproval(pending));
  auto ownerless = manager->Create(Context(), "main").value();  // a checkpoint in the older folder only
  // An empty file is enough here: the session counts as ownerless because a checkpoint exists
  // while nothing is pending, and the older folder is searched too.
  write(dir / ("checkpoints/" + ownerless->ID() + ".ckpt"), "");
  auto clean = manager->Create(Context(), "main").value();
  auto ledger = clean->RunLedger();
  // These three runs do not change how their session is counted. It has neither a pending approval
  // nor a checkpoint, so it is the clean one.
  ASSERT_TRUE(ledger->Append(Context(), run("r1", storage::RunState::starting, 1)));
  ASSERT_TRUE(ledger->Append(Context(), run("r2", storage::RunState::running, 2)));
  ASSERT_TRUE(ledger->Append(Context(), run("r3", storage::RunState::waiting_approval, 3)));
  auto bad = manager->Create(Context(), "main").value();
  write(state_of(bad->ID()), "[");

  const auto report = manager->Inspect(Context()).value();
  // The first five counts are sessions, one of each kind. InterruptedRuns counts runs: r1 and r2
  // are closed, while r3 still waits for the user.
  EXPECT_EQ(report, (storage::Report{.Clean = 1,
                                     .PendingOK = 1,
                                     .Orphan = 1,
                                     .Ownerless = 1,
                                     .SkippedBadJSON = 1,
                                     .InterruptedRuns = 2}));
  EXPECT_TRUE(orphan->HasPending()) << "the census only reports";
  // A fresh manager shows that the approval is still in the state file and not just in the object
  // held here.
  EXPECT_TRUE(fresh()->Get(Context(), orphan->ID()).value()->HasPending());
  // This ledger was opened before the census, so it has to pick up the closing rows that were
  // added since.
  const auto runs = ledger->List(Context()).value();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].State, storage::RunState::interrupted);
  EXPECT_EQ(runs[0].ErrorCode, "interrupted");
  EXPECT_EQ(runs[0].ErrorMessage, "the process stopped while this run was open");
  EXPECT_FALSE(runs[0].EndedAt.is_zero());
  EXPECT_EQ(runs[1].State, storage::RunState::interrupted);
  EXPECT_EQ(runs[2].State, storage::RunState::waiting_approval);
  const auto closed = log.records->with_message("[session] closed the runs a crash left open");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(attr(closed[0], "runs"), "2");
  EXPECT_EQ(log.records->with_message("[session] unreadable state, skipping").size(), 1u);
  EXPECT_EQ(log.records
                ->with_message("[session] pending approval has no checkpoint; keeping it so the user can "
                               "still answer")
                .size(),
            1u);

  // Later censuses (the runtime report, while runs may be live) count but never close a run.
  ASSERT_TRUE(ledger->Append(Context(), run("r4", storage::RunState::running, 4)));
  // The same manager is asked a second time. Closing r4 now could end a run that is still working,
  // so it stays running and the count is 0.
  const auto again = manager->Inspect(Context()).value();
  EXPECT_EQ(again.InterruptedRuns, 0);
  EXPECT_EQ(again.PendingOK, 1);
  EXPECT_EQ(ledger->List(Context()).value().back().State, storage::RunState::running);
}

TEST_F(Manager, CensusCountsLikeInspectAndClosesNoRunWhateverTheOrder) {
  auto open = manager->Create(Context(), "main").value();
  auto ledger = open->RunLedger();
  ASSERT_TRUE(ledger->Append(Context(), run("r1", storage::RunState::running, 1)));
  auto orphan = manager->Create(Context(), "main").value();
  ASSERT_TRUE(orphan->SetPendingApproval({.Interrupts = {{.InterruptID = "int_1"}}}));

  // Taken before the start-up census, as a diagnostic request may be.
  const auto counted = manager->Census(Context()).value();
  EXPECT_EQ(counted, (storage::Report{.Clean = 1, .Orphan = 1}));
  EXPECT_EQ(ledger->List(Context()).value().at(0).State, storage::RunState::running);

  // The start-up census still closes what a crash left open, and a census after it still only reads.
  EXPECT_EQ(manager->Inspect(Context()).value().InterruptedRuns, 1);
  // This run starts after the closing pass, so it stands for a live one and must still be starting
  // after the next Census.
  ASSERT_TRUE(ledger->Append(Context(), run("r2", storage::RunState::starting, 2)));
  EXPECT_EQ(manager->Census(Context()).value(), (storage::Report{.Clean = 1, .Orphan = 1}));
  EXPECT_EQ(ledger->List(Context()).value().back().State, storage::RunState::starting);
}

}  // namespace
}  // namespace tessarune::filestore
