/*
 * Checks the in-memory arbiter that lets one run at a time hold a session's lease. Claim takes the
 * lease, Renew moves its expiry on and Release gives it up, while Held and Fence read what the
 * table has for a session. All but the last test put the arbiter on a clock they move by hand, so
 * expiry is exact and nothing sleeps. The last one races real threads against an arbiter from New.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "storage/memarbit/memarbit.h"

namespace tessarune::memarbit {
namespace {

using namespace std::chrono_literals;

// An arbiter on a clock the test moves.
struct Clocked {
  // The arbiter's clock function holds a copy of this pointer, so both see the same time. It must
  // be declared before arbiter, whose initializer uses it.
  std::shared_ptr<Time> now = std::make_shared<Time>(Time::from_unix(1700000000));
  Arbiter arbiter{[clock = now] { return *clock; }};
  void advance(Duration d) { *now = now->add(d); }
};

constexpr std::string_view kSession = "s1";

TEST(Lease, ClaimRenewRefuseUntilExpiry) {
  Clocked c;
  Context ctx;
  auto a = c.arbiter.Claim(ctx, kSession, "runA", "srv1", 3, 10min).value();
  EXPECT_EQ(
      a,
      (storage::Lease{
          .RunID = "runA", .SessionID = "s1", .Epoch = 3, .Owner = "srv1", .ExpiresAt = c.now->add(10min)}));

  // Counted from the start, the lease runs to minute 10, so a claim at 9 fails. The renewal at 9
  // moves the expiry to 19, a claim at 18 still fails, and at 19 the lease is free.
  c.advance(9min);
  auto b = c.arbiter.Claim(ctx, kSession, "runB", "srv1", 4, 10min);
  ASSERT_FALSE(b);
  EXPECT_TRUE(is(b.error(), ErrLeaseHeld));
  EXPECT_EQ(b.error().message(), "the session's lease is held by another run");
  EXPECT_EQ(c.arbiter.Held(ctx, kSession), a) << "the holder's lease is unchanged";

  auto renewed = c.arbiter.Renew(ctx, a, 10min).value();
  EXPECT_EQ(renewed.ExpiresAt, c.now->add(10min));
  EXPECT_EQ(renewed.Epoch, 3u);
  c.advance(9min);
  EXPECT_FALSE(c.arbiter.Claim(ctx, kSession, "runB", "srv1", 4, 10min)) << "still live after the renewal";

  c.advance(1min);  // the expiry itself: expired
  auto taken = c.arbiter.Claim(ctx, kSession, "runB", "srv1", 4, 10min).value();
  EXPECT_EQ(taken.RunID, "runB");
  EXPECT_EQ(c.arbiter.Fence(ctx, kSession).value(), 4u);
  // The old holder still has its lease value, but the table now names runB, so the renewal is
  // refused.
  auto late = c.arbiter.Renew(ctx, a, 10min);
  ASSERT_FALSE(late) << "taken over";
  EXPECT_TRUE(is(late.error(), ErrLeaseHeld));
}

TEST(Lease, SameRunAndOwnerReclaimsWithItsEpoch) {
  Clocked c;
  Context ctx;
  ASSERT_TRUE(c.arbiter.Claim(ctx, kSession, "runA", "srv1", 7, 1min));
  c.advance(30s);
  auto again = c.arbiter.Claim(ctx, kSession, "runA", "srv1", 5, 1min).value();
  EXPECT_EQ(again.Epoch, 5u) << "the claim's epoch, lower or not";
  // The new expiry counts from the second claim, 90 seconds after the first one and not 60.
  EXPECT_EQ(again.ExpiresAt, c.now->add(1min));
  EXPECT_FALSE(c.arbiter.Claim(ctx, kSession, "runA", "srv2", 5, 1min)) << "another owner";
  EXPECT_EQ(c.arbiter.Fence(ctx, kSession).value(), 5u);
}

TEST(Lease, RefusedArguments) {
  Clocked c;
  Context ctx;
  // An empty session or run gets the same error as a lease held by another.
  for (auto [session, run] : {std::pair{"", "run"}, {"s", ""}}) {
    auto r = c.arbiter.Claim(ctx, session, run, "srv", 1, 1min);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrLeaseHeld));
  }
  EXPECT_EQ(c.arbiter.Held(ctx, ""), std::nullopt);
  EXPECT_TRUE(c.arbiter.Claim(ctx, kSession, "run", "", 1, 1min)) << "the owner may be empty";
}

TEST(Lease, ExpiredLeaseRenewsUntilSomeoneClaims) {
  Clocked c;
  Context ctx;
  auto a = c.arbiter.Claim(ctx, kSession, "runA", "srv1", 1, 1min).value();
  c.advance(5min);
  auto held = c.arbiter.Held(ctx, kSession);
  ASSERT_TRUE(held) << "expired leases stay in the table";
  EXPECT_TRUE(held->Expired(*c.now));
  EXPECT_EQ(c.arbiter.Fence(ctx, kSession).value(), 1u);
  // Renew takes the epoch from the lease it is given, and works four minutes past the expiry
  // because nobody else has claimed.
  a.Epoch = 2;
  auto renewed = c.arbiter.Renew(ctx, a, 1min).value();
  EXPECT_EQ(renewed.Epoch, 2u);
  EXPECT_FALSE(renewed.Expired(*c.now));
}

TEST(Lease, ReleaseOnlyByTheHolder) {
  Clocked c;
  Context ctx;
  auto a = c.arbiter.Claim(ctx, kSession, "runA", "srv1", 1, 1min).value();
  auto stranger = a;
  stranger.Owner = "srv2";
  // A release by someone else reports success but changes nothing, so success does not prove that
  // the lease is gone.
  EXPECT_TRUE(c.arbiter.Release(ctx, stranger));
  EXPECT_EQ(c.arbiter.Held(ctx, kSession), a);
  auto stale = a;
  stale.Epoch = 99;  // epoch and expiry are not compared
  EXPECT_TRUE(c.arbiter.Release(ctx, stale));
  EXPECT_EQ(c.arbiter.Held(ctx, kSession), std::nullopt);
  // A session that was never claimed has fence 0.
  EXPECT_EQ(c.arbiter.Fence(ctx, "never").value(), 0u);
  EXPECT_TRUE(c.arbiter.Claim(ctx, kSession, "runB", "srv2", 2, 1min));
}

// Claims racing on one session: exactly one wins.
TEST(Lease, OneWinnerAmongConcurrentClaims) {
  auto arbiter = New();
  std::atomic<int> winners = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      // Every thread claims as a different run, so none can pass as a holder claiming again, and
      // one hour is long enough that no lease expires during the race.
      if (arbiter->Claim(Context(), kSession, "run" + std::to_string(i), "srv", i, 1h)) ++winners;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners, 1);
}

}  // namespace
}  // namespace tessarune::memarbit
