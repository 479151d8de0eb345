// Which turn may take a session: the admission tests, the slot claim and the lease claim, as one
// table of situations; then many submits at once.
#include <barrier>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/checkpoint.h"
#include "run/runtime_fixture.h"

namespace tessarune::run {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// For the two situations that must wait until a lease has run out; the others leave leaseTTL at
// zero.
constexpr Duration kShortLease = 600ms;

// A turn that starts and then waits until it is stopped, publishing nothing.
FakeTurn held() {
  return FakeTurn{.hang = true};
}

// False when no lease is found, so polling it ends only once a lease is still recorded but past
// its time.
bool leaseExpiredOf(RuntimeFixture& fx, const std::string& id) {
  auto held = fx.arbiter->Held(Context(), id);
  return held && held->Expired(Time::now());
}

std::shared_ptr<Turn> startHeld(RuntimeFixture& fx, const std::string& id) {
  auto t = fx.submit(id);
  // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a function
  // that has a result.
  EXPECT_TRUE(t && t->Wait(0s));
  return t;
}

// A session waiting for the approval of a deploy call.
void awaitApproval(RuntimeFixture& fx, const std::string& id) {
  fx.run(id);
  ASSERT_FALSE(fx.pendingID(id).empty());
}

// One row of the table. The test builds a new fixture from leaseTTL and script, lets prepare bring
// the session into its state, calls act, compares the answer with error and identity, and hands
// the outcome to then. The script lists fake turns in order: those prepare uses up come first,
// then the one for act.
struct Situation {
  std::string name;
  Duration leaseTTL{};
  std::vector<FakeTurn> script;
  std::function<void(RuntimeFixture&, const std::string& id)> prepare;
  std::function<Result<std::shared_ptr<Turn>>(RuntimeFixture&, const std::string& id)> act;
  std::string error;  // "" for an admitted turn; "{id}" stands for the session id
  std::optional<Error> identity;
  std::function<void(RuntimeFixture&, const std::string& id, const std::shared_ptr<Turn>&)> then;
};

// A resume refused after its claim closed the row it opened and gave its lease back.
void expectClaimGivenBack(RuntimeFixture& fx, const std::string& id, const std::shared_ptr<Turn>&) {
  // Only the last row is looked at, because a run that stopped for an approval may have left a row
  // before it.
  EXPECT_EQ(fx.rows(id).back(), "failed failed: no pending interrupt");
  EXPECT_FALSE(fx.arbiter->Held(Context(), id)) << "the refused claim kept its lease";
}

Result<std::shared_ptr<Turn>> submitText(RuntimeFixture& fx, const std::string& id) {
  return fx.rt->Submit(Context(), id, "", "again", {});
}

// The pending id is read when act runs, after prepare. Some situations use this with no approval
// pending and still expect the busy or the missing checkpoint error, so those tests come before
// the one for a pending interrupt.
Result<std::shared_ptr<Turn>> resumeFirst(RuntimeFixture& fx, const std::string& id) {
  return fx.rt->Resume(Context(), id, "", {ApprovalDecision{fx.pendingID(id), true, ""}});
}

// Built once and shared. Designated initializers must keep the order of Situation's fields, and a
// field left out is empty: no preparation, no error (so the turn must be admitted) or no later
// check.
const std::vector<Situation>& situations() {
  static const std::vector<Situation> all = {
      {.name = "an unknown session",
       .act =
           [](RuntimeFixture& fx, const std::string&) {
             return fx.rt->Submit(Context(), "00000000-0000-4000-8000-000000000000", "", "hi", {});
           },
       .error = "session not found: 00000000-0000-4000-8000-000000000000",
       .identity = storage::ErrSessionNotFound},
      {.name = "an empty query without attachments",
       .act = [](RuntimeFixture& fx,
                 const std::string& id) { return fx.rt->Submit(Context(), id, "", "", {}); },
       .error = "query must not be empty"},
      {.name = "an empty query with an attachment",
       .script = {FakeTurn::text("a note")},
       .act =
           [](RuntimeFixture& fx, const std::string& id) {
             // The attachment makes up for the missing text: the turn is admitted, and the stored
             // user message keeps empty content with the attachment beside it.
             return fx.rt->Submit(
                 Context(), id, "", "",
                 {message::Attachment{.Name = "n.md", .Path = "n.md", .Size = 1, .MIME = "text/markdown"}});
           },
       .then =
           [](RuntimeFixture& fx, const std::string& id, const std::shared_ptr<Turn>& t) {
             fx.finish(t);
             const auto user = fx.session(id)->Messages(false).at(0);
             EXPECT_EQ(user->content, "");
             EXPECT_EQ(message::ReadAttachments(user)->at(0).Name, "n.md");
           }},
      {.name = "a pending approval",
       .prepare =
           [](RuntimeFixture& fx, const std::string& id) {
             // The approval is stored directly, without running a turn, so no turn holds the slot
             // and the refusal comes from the approval alone.
             ASSERT_TRUE(fx.session(id)->SetPendingApproval(storage::PendingApproval{
                 .Interrupts = {contract::PendingInterrupt{.InterruptID = "int_1"}}}));
           },
       .act = submitText,
       .error = "session is busy: an approval is pending on this session",
       .identity = ErrSessionBusy},
      {.name = "a turn holding the slot",
       .script = {held()},
       .prepare = [](RuntimeFixture& fx, const std::string& id) { startHeld(fx, id); },
       .act = submitText,
       .error = "session is busy: a turn is already running on this session",
       .identity = ErrSessionBusy},
      {.name = "a turn whose lease expired",
       .leaseTTL = kShortLease,
       .script = {held(), FakeTurn::text("took over")},
       .prepare =
           [](RuntimeFixture& fx, const std::string& id) {
             startHeld(fx, id);
             ASSERT_TRUE(eventually([&] { return leaseExpiredOf(fx, id); }));
           },
       .act = submitText,
       .then =
           [](RuntimeFixture& fx, const std::string& id, const std::shared_ptr<Turn>& t) {
             // The new submit takes the slot from the hanging turn. Both rows remain: the first
             // closed as aborted with the code "superseded", the second completed.
             fx.finish(t);
             const auto runs = fx.runs(id);
             ASSERT_EQ(runs.size(), 2u);
             EXPECT_EQ(runs[0].State, storage::RunState::aborted);
             EXPECT_EQ(runs[0].ErrorCode, "superseded");
             EXPECT_EQ(runs[0].ErrorMessage, "turn superseded");
             EXPECT_EQ(runs[1].State, storage::RunState::completed);
           }},
      {.name = "a resume while a query holds the slot, lease expired",
       .leaseTTL = kShortLease,
       .script = {held()},
       .prepare =
           [](RuntimeFixture& fx, const std::string& id) {
             // The same state as in the situation before, but act is a resume: an expired lease
             // lets a new query take over, not a resume.
             startHeld(fx, id);
             ASSERT_TRUE(eventually([&] { return leaseExpiredOf(fx, id); }));
           },
       .act = resumeFirst,
       .error = "session is busy: a turn is already running on this session",
       .identity = ErrSessionBusy},
      {.name = "a resume without a checkpoint",
       .act = resumeFirst,
       .error = "no checkpoint to resume (session {id})",
       .identity = ErrNoCheckpoint},
      {.name = "a resume without a pending approval",
       .prepare =
           [](RuntimeFixture& fx, const std::string& id) {
             // Any bytes will do: the store only has to hold something under the session's id for
             // the resume to get past the checkpoint test and fail on the missing approval.
             const std::string payload = "any";
             ASSERT_TRUE(
                 fx.session(id)->GetCheckPointStore()->set(Context(), id, std::as_bytes(std::span(payload))));
           },
       .act =
           [](RuntimeFixture& fx, const std::string& id) {
             return fx.rt->Resume(Context(), id, "", {ApprovalDecision{"int_1", true, ""}});
           },
       .error = "no pending interrupt",
       .identity = ErrNoPendingInterrupt,
       .then = expectClaimGivenBack},
      {.name = "a resume whose decisions name no interrupt",
       .script = {deployCall()},
       .prepare = awaitApproval,
       .act =
           [](RuntimeFixture& fx, const std::string& id) {
             // An approval is pending here, but the decision has an empty interrupt id and so
             // matches nothing. The approval must survive the refusal, or the session could no
             // longer be resumed with a proper decision.
             return fx.rt->Resume(Context(), id, "", {ApprovalDecision{"", true, ""}});
           },
       .error = "no pending interrupt",
       .identity = ErrNoPendingInterrupt,
       .then =
           [](RuntimeFixture& fx, const std::string& id, const std::shared_ptr<Turn>& t) {
             EXPECT_FALSE(fx.pendingID(id).empty()) << "the refused resume lost the pending approval";
             expectClaimGivenBack(fx, id, t);
           }},
      {.name = "a resume while a resume holds a live lease",
       .script = {deployCall(), held()},
       .prepare =
           [](RuntimeFixture& fx, const std::string& id) {
             // Leaves two rows: the run that stopped for the approval, and the approved resume
             // that now hangs with a live lease. The refused resume adds the third, since a resume
             // opens its row before it is turned away at the lease.
             awaitApproval(fx, id);
             const std::string interrupt = fx.pendingID(id);
             auto first = fx.approve(id, interrupt);
             ASSERT_TRUE(first && first->Wait(0s));
             // The held resume's approval is gone; give the second resume one to take.
             ASSERT_TRUE(fx.session(id)->SetPendingApproval(storage::PendingApproval{
                 .Interrupts = {contract::PendingInterrupt{.InterruptID = interrupt}}}));
           },
       .act = resumeFirst,
       .error = "session is busy: the session's lease is held by another run",
       .identity = ErrSessionBusy,
       .then =
           [](RuntimeFixture& fx, const std::string& id, const std::shared_ptr<Turn>&) {
             const auto runs = fx.runs(id);
             ASSERT_EQ(runs.size(), 3u);
             EXPECT_EQ(runs[1].State, storage::RunState::running) << "the live resume was disturbed";
             EXPECT_EQ(runs[2].State, storage::RunState::failed) << "the refused claim's row stayed open";
             // The lease must still name the first resume: giving back a refused claim must not
             // release a lease that another run holds.
             EXPECT_EQ(fx.arbiter->Held(Context(), id)->RunID, runs[1].RunID);
           }},
  };
  return all;
}

TEST(Admission, EachSituationIsAnsweredAsSpecified) {
  for (const Situation& s : situations()) {
    SCOPED_TRACE(s.name);
    RuntimeFixture fx({.leaseTTL = s.leaseTTL, .script = s.script});
    const std::string id = fx.newSession();
    if (s.prepare) s.prepare(fx, id);
    // A failed ASSERT inside prepare returns from prepare only, so the loop has to look for it
    // before calling act on a session that is not in the wanted state.
    if (::testing::Test::HasFatalFailure()) continue;
    auto got = s.act(fx, id);
    if (s.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got) << "admitted";
      std::string want = s.error;
      // The session id is made anew for each fixture, so the expected text can only be completed
      // here.
      if (auto at = want.find("{id}"); at != std::string::npos) want.replace(at, 4, id);
      EXPECT_EQ(got.error().message(), want);
      if (s.identity) {
        EXPECT_TRUE(is(got.error(), *s.identity));
      }
    }
    // A refused act has no turn, so then gets a null pointer.
    if (s.then) s.then(fx, id, got ? *got : nullptr);
  }
}

TEST(Admission, OfSixteenSubmitsAtOnceOneRunsAndFifteenAreBusy) {
  // The one admitted turn hangs, so the slot stays taken however late the other threads arrive. A
  // turn that ended at once could let a second submit in.
  RuntimeFixture fx({.script = {held()}});
  const std::string id = fx.newSession();
  constexpr int kSubmits = 16;
  std::barrier start(kSubmits);
  // Each thread writes only its own element, so no lock is needed. The initial error is neither a
  // success nor busy, so an element left unset would be reported as a failure below.
  std::vector<Result<std::shared_ptr<Turn>>> got(kSubmits, fail(Error("not run")));
  std::vector<std::thread> threads;
  for (int i = 0; i < kSubmits; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = fx.rt->Submit(Context(), id, "", "hello", {});
    });
  }
  for (auto& t : threads) t.join();

  int admitted = 0, busy = 0;
  for (const auto& r : got) {
    if (r) {
      ++admitted;
      EXPECT_TRUE((*r)->Wait(0s));
    } else if (is(r.error(), ErrSessionBusy)) {
      ++busy;
    } else {
      ADD_FAILURE() << r.error().message();
    }
  }
  EXPECT_EQ(admitted, 1);
  EXPECT_EQ(busy, kSubmits - 1);
  // Unlike a resume refused at the lease, a submit refused at the slot leaves no row.
  EXPECT_EQ(fx.runs(id).size(), 1u) << "a refused submit wrote a row";
  // The agent starts after the turn is ready.
  EXPECT_TRUE(eventually([&] { return fx.agents->model->calls().size() == 1; }));
}

}  // namespace
}  // namespace tessarune::run
