/*
 * These tests check runLease, which holds a session's lease for one run, and the helper
 * leaseExpired. A test claims through the lease, moves a manual clock forward, and then looks at
 * what renew and release did to the table and how often they asked it. Table and lease read the
 * same clock, so expiry and the pause between renewals are exact and no test has to sleep.
 */
#include "run/lease.h"

#include <gtest/gtest.h>

#include "run/helpers.h"

namespace tessarune::run {
namespace {

using namespace std::chrono_literals;
using testing::CountingArbiter;
using testing::Log;
using testing::ManualClock;

// The order of the fields matters: members are initialized from top to bottom, and the lease is
// built from the table, the log and the clock above it.
struct LeaseTest : ::testing::Test {
  ManualClock clock;
  std::shared_ptr<CountingArbiter> table = std::make_shared<CountingArbiter>(clock.fn());
  Log log;
  runLease lease{table, 10min, log.logger, clock.fn()};
};

// A quarter of the 10 minutes is 150 s. After 149 s and another 999 ms renew answers true without
// asking; one more millisecond reaches 150 s and the table is asked. The next quarter counts from
// that renewal, not from the claim.
TEST_F(LeaseTest, RenewalAsksTheTableAtMostOncePerQuarterOfTheTimeToLive) {
  ASSERT_TRUE(lease.claim("s1", "run-1", "host:1", 3));
  EXPECT_EQ(table->Held(Context(), "s1")->Epoch, 3u);

  clock.advance(149s);
  EXPECT_TRUE(lease.renew());
  clock.advance(999ms);
  EXPECT_TRUE(lease.renew());
  EXPECT_EQ(table->renews, 0) << "renewed within 150 s of the claim";

  clock.advance(1ms);  // 150 s after the claim
  EXPECT_TRUE(lease.renew());
  EXPECT_EQ(table->renews, 1);
  EXPECT_EQ(table->Held(Context(), "s1")->ExpiresAt, clock.now().add(10min));

  clock.advance(149s);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(lease.renew());
  EXPECT_EQ(table->renews, 1);
  clock.advance(1s);
  EXPECT_TRUE(lease.renew());
  EXPECT_EQ(table->renews, 2);
}

// With nothing held, renew returns true, so a true result does not prove that a lease exists.
TEST_F(LeaseTest, AfterReleaseRenewAsksNothingAndASecondReleaseDoesNothing) {
  ASSERT_TRUE(lease.claim("s1", "run-1", "host:1", 1));
  lease.release();
  EXPECT_FALSE(table->Held(Context(), "s1").has_value());
  clock.advance(1h);
  EXPECT_TRUE(lease.renew());
  EXPECT_EQ(table->renews, 0);
  lease.release();
  EXPECT_EQ(table->releases, 1);
}

// The failed attempt at 11 minutes restarts the quarter. One minute later renew answers true
// without asking, although run-2 still holds the session; 90 s after that the 150 s are full and
// it reports the loss again.
TEST_F(LeaseTest, ALostLeaseIsReportedOnceAndTheNextAttemptWaitsAQuarter) {
  ASSERT_TRUE(lease.claim("s1", "run-1", "host:1", 1));
  clock.advance(11min);  // expired; another run takes the session
  ASSERT_TRUE(table->Claim(Context(), "s1", "run-2", "host:1", 2, 10min));
  EXPECT_FALSE(lease.renew());
  EXPECT_EQ(table->renews, 1);
  clock.advance(1min);
  EXPECT_TRUE(lease.renew()) << "a failed attempt also waits a quarter";
  EXPECT_EQ(table->renews, 1);
  clock.advance(90s);
  EXPECT_FALSE(lease.renew());
  EXPECT_EQ(table->renews, 2);
}

// Expiry alone does not lose a lease; it is lost once another run has claimed the session.
TEST_F(LeaseTest, AnExpiredLeaseNobodyTookIsRenewed) {
  ASSERT_TRUE(lease.claim("s1", "run-1", "host:1", 1));
  clock.advance(11min);
  EXPECT_TRUE(lease.renew());
  EXPECT_FALSE(table->Held(Context(), "s1")->Expired(clock.now()));
}

TEST_F(LeaseTest, AClaimWhileAnotherRunHoldsTheSessionIsRefused) {
  ASSERT_TRUE(table->Claim(Context(), "s1", "run-0", "host:1", 1, 10min));
  auto r = lease.claim("s1", "run-1", "host:1", 2);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), memarbit::ErrLeaseHeld));
  EXPECT_EQ(r.error().message(), "the session's lease is held by another run");
  // Nothing was kept: a release gives back nothing that belongs to the other run.
  lease.release();
  EXPECT_EQ(table->releases, 0);
  EXPECT_EQ(table->Held(Context(), "s1")->RunID, "run-0");
}

// The caller learns nothing of the failure from release itself; the warning with session and error
// is the only trace.
TEST_F(LeaseTest, AFailedReleaseIsLogged) {
  ASSERT_TRUE(lease.claim("s1", "run-1", "host:1", 1));
  table->fail_release = Error("table gone");
  lease.release();
  auto recs = log.records->with_message("[tessarunert] failed to release the lease");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, logging::kWarn);
  EXPECT_EQ(tessarune::testing::attr_text(recs[0], "session"), "s1");
  EXPECT_EQ(tessarune::testing::attr_text(recs[0], "err"), "table gone");
}

// A null table turns the lease into a stand-alone object whose calls all succeed, and a time to
// live of zero is replaced by 10 minutes.
TEST(RunLease, WithoutATableEveryClaimSucceedsAndNothingIsLost) {
  runLease lease(nullptr, Duration::zero(), logging::Logger());
  EXPECT_EQ(lease.ttl(), 10min);
  ASSERT_TRUE(lease.claim("s1", "run-1", "o", 1));
  EXPECT_TRUE(lease.renew());
  lease.release();
  EXPECT_FALSE(leaseExpired(nullptr, "s1", Time::now()));
}

// The boundary belongs to the expired side: one nanosecond before the 10 minutes are up the lease
// is still live, and at exactly 10 minutes it has expired. A session without a lease does not
// count as expired.
TEST(LeaseExpired, OnlyAHeldLeaseThatDoesNotExpireAfterNow) {
  ManualClock clock;
  memarbit::Arbiter table(clock.fn());
  EXPECT_FALSE(leaseExpired(&table, "s1", clock.now())) << "no lease";
  ASSERT_TRUE(table.Claim(Context(), "s1", "run-1", "o", 1, 10min));
  EXPECT_FALSE(leaseExpired(&table, "s1", clock.now().add(10min - 1ns)));
  EXPECT_TRUE(leaseExpired(&table, "s1", clock.now().add(10min))) << "a lease expiring now has expired";
}

}  // namespace
}  // namespace tessarune::run
