/*
 * Checks a point in time that is parsed from and written as RFC 3339 text, built from Unix counts,
 * and moved or compared by durations. The tests use fixed instants and never read the clock, so
 * they give the same result on each run.
 */
#include "base/time.h"

#include <limits>

#include <gtest/gtest.h>

namespace tessarune {
namespace {

// The default value is the start of year 1, not the Unix epoch, and parsing its text gives the
// zero value again.
TEST(Time, ZeroTime) {
  const Time zero;
  EXPECT_TRUE(zero.is_zero());
  EXPECT_EQ(zero.rfc3339(), "0001-01-01T00:00:00Z");
  auto back = Time::parse_rfc3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->is_zero());
}

// The text must return unchanged, so the value has to keep its offset as well as the instant.
TEST(Time, Rfc3339RoundTrips) {
  const char* cases[] = {
      "2025-01-31T17:04:05Z",        "2025-01-31T17:04:05.123456789Z",
      "2025-01-31T17:04:05.1Z",      "2024-02-29T23:59:59.000000001+08:00",
      "1969-12-31T23:59:59.5-05:30",
  };
  for (const char* c : cases) {
    auto t = Time::parse_rfc3339(c);
    ASSERT_TRUE(t.has_value()) << c;
    EXPECT_EQ(t->rfc3339(), c);
  }
}

TEST(Time, FractionTrailingZerosDropped) {
  const Time t = Time::from_unix(1700000000, 120000000);
  EXPECT_EQ(t.rfc3339(), "2023-11-14T22:13:20.12Z");
}

// Equality compares instants and ignores the offset; utc() changes only how the instant is
// written.
TEST(Time, OffsetsNameTheSameInstant) {
  auto a = Time::parse_rfc3339("2025-01-01T08:00:00+08:00");
  auto b = Time::parse_rfc3339("2025-01-01T00:00:00Z");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->utc().rfc3339(), "2025-01-01T00:00:00Z");
}

TEST(Time, RejectsMalformed) {
  for (const char* c : {"2025-01-31", "2025-13-01T00:00:00Z", "2025-04-31T00:00:00Z", "2025-01-31T17:04:05",
                        "2025-01-31T17:04:05.Z", "2025-01-31T17:04:05.1234567891Z", "x"}) {
    EXPECT_FALSE(Time::parse_rfc3339(c).has_value()) << c;
  }
}

TEST(Time, AddAndSince) {
  // 900 ms plus 200 ms carries into the seconds: 100.9 becomes 101.1.
  const Time t = Time::from_unix(100, 900'000'000);
  const Time later = t.add(std::chrono::milliseconds(200));
  EXPECT_EQ(later.unix_seconds(), 101);
  EXPECT_EQ(later.nanos(), 100'000'000);
  EXPECT_EQ(later.since(t), std::chrono::milliseconds(200));
  EXPECT_LT(t, later);
}

// The ends of the nanosecond range: splitting them into seconds must not overflow.
TEST(Time, NanosecondCountsReachBothEnds) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Seconds round down so that the nanosecond part stays non-negative: -1 ns is second -1 plus
  // 999999999 ns.
  EXPECT_EQ(Time::from_unix_nanos(kMin).rfc3339(), "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(Time::from_unix_nanos(kMax).rfc3339(), "2262-04-11T23:47:16.854775807Z");
  EXPECT_EQ(Time::from_unix_nanos(-1).rfc3339(), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(Time::from_unix(0).add(Duration(kMin)), Time::from_unix_nanos(kMin));
  EXPECT_EQ(Time::from_unix(0).add(Duration(kMax)), Time::from_unix_nanos(kMax));
}

}  // namespace
}  // namespace tessarune
