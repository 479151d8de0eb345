/*
 * Pins the exact results of the text helpers: durations to text and back, decimals, quoting,
 * floats, UTF-8 cuts and repair, blanks and lower case. The tests call plain functions and share
 * no state, so their order does not matter. Most run a table of inputs and expected values, and
 * the expected text is compared byte for byte, error messages included. A change of wording,
 * digits or escape form therefore fails here.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace tessarune::text {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Below one second a single unit is used, with a fraction if needed; from a minute on the lower
// units stay even when zero, as in "1h0m0s". INT64_MIN has no positive counterpart in 64 bits, so
// a formatter that simply negates the count would overflow on the last row.
TEST(Text, FormatDuration) {
  const struct {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {microseconds(1500), "1.5ms"},
      {milliseconds(250), "250ms"},
      {milliseconds(1500), "1.5s"},
      {minutes(1), "1m0s"},
      {minutes(2) + milliseconds(3500), "2m3.5s"},
      {hours(2) + minutes(45), "2h45m0s"},
      {hours(1), "1h0m0s"},
      {-milliseconds(1500), "-1.5s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.want) << c.d.count();
}

// Terms add up, so "2h45m" is 165 minutes, and a lone "0" is the one good input without a unit.
// Both spellings of the microsecond are accepted.
TEST(Text, ParseDuration) {
  const struct {
    const char* in;
    Duration want;
  } good[] = {
      {"0", Duration(0)},
      {"200ms", milliseconds(200)},
      {"60s", seconds(60)},
      {"10m", minutes(10)},
      {"1.5h", minutes(90)},
      {"2h45m", hours(2) + minutes(45)},
      {"-1.5s", -milliseconds(1500)},
      {"1us", microseconds(1)},
      {"1\u00b5s", microseconds(1)},
      {".5s", milliseconds(500)},
      {"+3ns", nanoseconds(3)},
  };
  for (const auto& c : good) {
    auto r = parse_duration(c.in);
    // The streamed error text is evaluated only when the assertion fails, so error() is not called
    // on a good result.
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  // Errors quote the whole input, and the unknown unit as well. 9999999999h would be about 3.6e22
  // ns, past the 9.2e18 an int64_t holds, and must be refused rather than wrapped.
  const struct {
    const char* in;
    const char* err;
  } bad[] = {
      {"", "time: invalid duration \"\""},
      {"10", "time: missing unit in duration \"10\""},
      {"5x", "time: unknown unit \"x\" in duration \"5x\""},
      {"s", "time: invalid duration \"s\""},
      {"1.s.", "time: invalid duration \"1.s.\""},
      {"9999999999h", "time: invalid duration \"9999999999h\""},
  };
  for (const auto& c : bad) {
    auto r = parse_duration(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().message(), c.err);
  }
}

// An empty optional keeps a refusal apart from a parsed 0. One sign is allowed, blanks and
// separators are not, and one past INT64_MAX is refused.
TEST(Text, ParseDecimalReadsTheWholeText) {
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"12", 12},
      {"+7", 7},
      {"-3", -3},
      {"+-3", {}},
      {"", {}},
      {"+", {}},
      {" 1", {}},
      {"1x", {}},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", {}},
      {"1_000", {}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parse_decimal(in), want) << in;
}

TEST(Text, QuoteEscapesControlAndNonPrintable) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\x01\\x1f\\x7f\""},
      {std::string("nul\0", 4), "\"nul\\x00\""},
      {"\xff", "\"\\xff\""},
      {"caf\u00e9 \u4e2d", "\"caf\u00e9 \u4e2d\""},
      {"\u00a0", "\"\\u00a0\""},
      {"\u200b", "\"\\u200b\""},
      {"\U000e0001", "\"\\U000e0001\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want);
}

// The two forms switch to an exponent at different sizes: 1e6 is written out in the first and is
// "1e+06" in the second, which also pads the exponent to two digits.
TEST(Text, FloatForms) {
  const struct {
    double v;
    const char* json;
    const char* g;
  } cases[] = {
      {0, "0", "0"},
      {0.25, "0.25", "0.25"},
      {1e6, "1000000", "1e+06"},
      {123456, "123456", "123456"},
      {1e21, "1e+21", "1e+21"},
      {1e-7, "1e-7", "1e-07"},
      {0.0001, "0.0001", "0.0001"},
      {1.5e-5, "0.000015", "1.5e-05"},
      {-2.5, "-2.5", "-2.5"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_float(c.v), c.json) << c.v;
    EXPECT_EQ(format_float_g(c.v), c.g) << c.v;
  }
  // 0.2f widened to double is a slightly different number, so the float form must choose its
  // digits at float precision.
  EXPECT_EQ(format_float32(0.2f), "0.2");
  EXPECT_EQ(format_float(static_cast<double>(0.2f)), "0.20000000298023224");
}

TEST(Text, Utf8Cuts) {
  const std::string s = "a\u4e2d\u6587";  // 1 + 3 + 3 bytes
  EXPECT_EQ(cut_utf8(s, 7), s);
  // Six bytes would end inside the second three-byte character, so the cut falls back to byte 4.
  EXPECT_EQ(cut_utf8(s, 6), "a\u4e2d");
  EXPECT_EQ(cut_utf8(s, 4), "a\u4e2d");
  EXPECT_EQ(cut_utf8(s, 3), "a");
  EXPECT_EQ(cut_utf8(s, 0), "");
  // Bytes that are no text lose nothing more than the limit cuts.
  const std::string binary(100, '\x80');
  // All hundred are continuation bytes; stepping back to a character start without a bound would
  // drop everything.
  EXPECT_EQ(cut_utf8(binary, 50).size(), 50u);
  EXPECT_EQ(cut_utf8("ab\xf0\x9f\x98\x80", 5), "ab");  // a four-byte sequence is kept whole or dropped
  EXPECT_TRUE(valid_utf8(s));
  EXPECT_FALSE(valid_utf8(s.substr(0, 2)));
  EXPECT_EQ(to_valid_utf8("a\xffz"), "a\ufffdz");
}

TEST(Text, TrimSpaceHandlesUnicodeBlanks) {
  EXPECT_EQ(trim_space("  \t x y \n"), "x y");
  EXPECT_EQ(trim_space("\u3000x\u00a0"), "x");
  EXPECT_EQ(trim_space("   "), "");
}

TEST(Text, LowerCase) {
  EXPECT_EQ(to_lower("ÀBC-Ω"), "Àbc-Ω");  // ASCII only
  EXPECT_EQ(to_lower_unicode("ÀBC-ΩÖ"), "àbc-ωö");
  EXPECT_EQ(to_lower_unicode("ÄÖÜ Straße"), "äöü straße");
  // The literal is split because a hex escape takes all hex digits that follow, and B would become
  // part of it.
  EXPECT_EQ(to_lower_unicode("A\xff"
                             "B"),
            "a\xff"
            "b");  // bytes that are no UTF-8 stay
}

TEST(Text, CollapseSpace) {
  EXPECT_EQ(collapse_space("  a \t\n b\u3000\u00a0c  "), "a b c");
  EXPECT_EQ(collapse_space(" \n "), "");
  EXPECT_EQ(collapse_space("x\xff y"), "x\xff y");  // invalid bytes are kept, not blanks
}

}  // namespace
}  // namespace tessarune::text
