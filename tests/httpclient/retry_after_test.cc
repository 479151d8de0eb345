/*
 * Checks that a Retry-After value, given as whole seconds or as an HTTP date, becomes a wait
 * measured from a supplied current time, and that malformed values give none.
 */
#include <gtest/gtest.h>

#include "httpclient/http.h"

namespace tessarune::httpclient {
namespace {

using namespace std::chrono_literals;

TEST(RetryAfter, SecondsOrAnHttpDateInAnyOfItsForms) {
  // 1994-11-06T08:49:37Z, the date every form below names.
  const Time now = Time::from_unix(784111777 - 90);
  // The clock stands 90 seconds before the date, at 08:48:07. Past dates give zero, not a negative
  // wait, and a number too large for 64 bits is capped at 1,000,000,000 seconds.
  const struct {
    const char* value;
    std::optional<Duration> wait;
  } cases[] = {
      {"2", 2s},
      {" 120 ", 120s},
      {"0", 0s},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 90s},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 90s},
      {"Sun Nov  6 08:49:37 1994", 90s},
      {"Sun, 06 Nov 1994 08:48:07 GMT", 0s},  // now: no wait
      {"Sat, 05 Nov 1994 08:49:37 GMT", 0s},  // past
      {"99999999999999999999", std::chrono::seconds(1'000'000'000)},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT and more", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(retry_after(c.value, now), c.wait);
  }
}

}  // namespace
}  // namespace tessarune::httpclient
