// GET /v2/runtime over the real runtime and file store: the sessions held in memory, the census of
// stored sessions, which never closes a run, and the pool counters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session_server.h"
#include "support/eventually.h"

namespace tessarune::api {
namespace {

using namespace std::chrono_literals;
using tessarune::testing::eventually;
using tessarune::testing::FakeTurn;
using testing::JsonAnswer;
using testing::SessionServer;

TEST(RuntimeView, ListsHeldSessionsAndCountsStoredOnes) {
  // The scripted turns are used up in order: the first session's turn finishes with "done", the
  // second session's hangs and so stays running for the checks below.
  SessionServer s({.script = {FakeTurn::text("done"), FakeTurn{.hang = true}}});
  const JsonAnswer empty = s.call("GET", "/v2/runtime");
  ASSERT_EQ(empty.status, 200) << empty.text;
  EXPECT_EQ(empty.body["sessions"], json::Ordered::array());
  EXPECT_EQ(empty.body["consistency"],
            (json::Ordered{
                {"clean", 0}, {"pendingOk", 0}, {"orphan", 0}, {"ownerless", 0}, {"skippedBadJson", 0}}));
  EXPECT_FALSE(empty.body.contains("pool")) << "no pool source";

  const std::string idle = s.create();
  s.fx.run(idle);
  const std::string running = s.create();
  auto live = s.fx.submit(running);
  ASSERT_TRUE(live->Wait(0s));
  const std::string orphan = s.create();
  // An approval is stored with no run behind it, which is what the census counts as an orphan.
  ASSERT_TRUE(s.fx.session(orphan)->SetPendingApproval({.Interrupts = {{.InterruptID = "int-1"}}}));
  // A fourth session that never gets a turn. It counts as clean, together with the idle and the
  // running one, which makes three.
  s.create();

  const JsonAnswer a = s.call("GET", "/v2/runtime");
  std::map<std::string, std::string> states;
  for (const auto& st : a.body["sessions"]) {
    states[st["threadId"]] = st["state"];
    EXPECT_FALSE(st.contains("runId"));
    EXPECT_TRUE(Time::parse_rfc3339(st.value("startedAt", "")).has_value()) << st.dump();
  }
  // The list and the census cover different sets: the last two sessions are stored but never ran a
  // turn, so they are counted without being listed.
  EXPECT_EQ(states, (std::map<std::string, std::string>{{idle, "idle"}, {running, "running"}}));
  EXPECT_EQ(a.body["consistency"]["clean"], 3);
  EXPECT_EQ(a.body["consistency"]["orphan"], 1);
  EXPECT_FALSE(a.body["consistency"].contains("interruptedRuns"));
}

// After the idle time only what is live stays listed: the session whose turn completed goes, the
// one whose turn still runs stays.
TEST(RuntimeView, ASessionLeftIdleLeavesTheList) {
  SessionServer s({.idleLoopTTL = 200ms, .script = {FakeTurn::text("done"), FakeTurn{.hang = true}}});
  const std::string idle = s.create();
  s.fx.run(idle);
  const std::string running = s.create();
  auto live = s.fx.submit(running);
  ASSERT_TRUE(live->Wait(0s));

  // Each call asks the server afresh, so the polling below sees the list change.
  const auto listed = [&] {
    const JsonAnswer a = s.call("GET", "/v2/runtime");
    std::map<std::string, std::string> states;
    for (const auto& st : a.body["sessions"]) states[st["threadId"]] = st["state"];
    return states;
  };
  // The whole map is compared, so the idle session must be gone while the running one is still
  // there; an empty list would not pass.
  EXPECT_TRUE(eventually([&] {
    return listed() == std::map<std::string, std::string>{{running, "running"}};
  })) << ::testing::PrintToString(listed());

  // The scripted turn never ends by itself, so it is aborted, and its release awaited, before the
  // fixture is torn down.
  s.fx.rt->Abort(Context(), running);
  live->WaitReleased();
}

TEST(RuntimeView, TheCensusClosesNoRunWhenItIsTheFirst) {
  SessionServer s({.script = {FakeTurn{.hang = true}}});
  const std::string id = s.create();
  auto live = s.fx.submit(id);
  ASSERT_TRUE(live->Wait(0s));
  // A row a crash left open, in another session.
  const std::string crashed = s.create();
  // Written straight into the ledger, so the row says running while no turn in this process owns
  // it.
  ASSERT_TRUE(s.fx.session(crashed)->RunLedger()->Append(
      Context(),
      {.RunID = "run-old", .SessionID = crashed, .State = storage::RunState::running, .Epoch = 1}));

  // Asked twice, so that neither the first census nor a repeated one may change the rows.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(s.call("GET", "/v2/runtime").status, 200);
  EXPECT_EQ(s.fx.runs(id).back().State, storage::RunState::running) << "the live run is still open";
  EXPECT_EQ(s.fx.runs(crashed).back().State, storage::RunState::running) << "only start-up closes it";
  EXPECT_EQ(s.call("GET", "/v2/sessions/" + id).body["state"], "running");

  // The live turn must be released before Inspect, which closes open rows: with it gone, the
  // crashed row is the one left to close, and the count is 1.
  s.fx.rt->Abort(Context(), id);
  live->WaitReleased();
  EXPECT_EQ(s.fx.files->Inspect(Context()).value().InterruptedRuns, 1)
      << "the start-up census still closes it";
  EXPECT_EQ(s.fx.runs(crashed).back().State, storage::RunState::interrupted);
}

TEST(RuntimeView, ShowsThePoolVerbatimAndDropsAFailedCensus) {
  SessionServer s({}, [](Server& api) {
    api.SetPoolSource([] {
      return json::Ordered{{"hits", 3}, {"misses", 1}, {"size", 2}, {"version", "v7"}};
    });
  });
  const JsonAnswer a = s.call("GET", "/v2/runtime");
  EXPECT_EQ(a.body["pool"], (json::Ordered{{"hits", 3}, {"misses", 1}, {"size", 2}, {"version", "v7"}}));

  // The sessions root cannot be listed any more.
  fs::remove_all(path::join(s.fx.base, "sessions"));
  // The census has to read the removed folder and fails, but that costs only its own member: the
  // held sessions come from memory, and the answer stays 200.
  const JsonAnswer failed = s.call("GET", "/v2/runtime");
  EXPECT_EQ(failed.status, 200) << failed.text;
  EXPECT_FALSE(failed.body.contains("consistency"));
  EXPECT_TRUE(failed.body.contains("sessions"));
}

}  // namespace
}  // namespace tessarune::api
