/*
 * Converts between instants, civil dates and RFC 3339 text. Every factory ends in from_unix, which
 * brings the nanoseconds into 0..999999999; comparison needs that form, since it looks at seconds
 * first and nanoseconds second. Civil fields and text are worked out on demand by adding the
 * stored offset to the seconds and splitting them into days and time of day, while parsing goes
 * the other way and subtracts the offset. Divisions of values that may be negative round down, so
 * instants before 1970 land on the right day.
 */
#include "base/time.h"

#include <ctime>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace tessarune {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t days_from_civil(int64_t y, int m, int d) {
  // Years run from 1 March here, so January and February count to the year before and a leap day
  // comes last.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the March-based year: 1 March gives 0, 1 April gives (153 + 2) / 5 = 31.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years of 146097 days; 719468 is the day number of 1970-01-01 counted from
  // 0000-03-01, so that date gives 0.
  return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. On the last day of an era, 146096, this is
  // 145999 / 365 = 399, where a plain division would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

int64_t floor_div(int64_t a, int64_t b) {
  // C++ division truncates toward zero; one is taken off when a remainder is left and the signs
  // differ, so -1 / 86400 gives -1 and not 0.
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Whole seconds (rounded down) and the nanoseconds left over, without overflow at either end.
std::pair<int64_t, int32_t> split_nanos(int64_t ns) {
  int64_t secs = ns / 1'000'000'000;
  int64_t rest = ns % 1'000'000'000;
  // A negative remainder borrows one second: -1 ns becomes second -1 with 999999999 ns.
  if (rest < 0) {
    rest += 1'000'000'000;
    --secs;
  }
  return {secs, static_cast<int32_t>(rest)};
}

int32_t local_offset_at(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  // An instant the C library cannot convert is treated as UTC.
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// Reads exactly n digits and checks the length first, so callers may pass a position beyond the
// end. On failure out may be unset or hold a partial number.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Time Time::from_unix(int64_t seconds, int32_t nanos, int32_t offset_seconds) {
  Time t;
  // Excess or negative nanoseconds carry into the seconds: 5 s and -1 ns become 4 s and 999999999
  // ns.
  t.seconds_ = seconds + floor_div(nanos, 1'000'000'000);
  t.nanos_ = static_cast<int32_t>(nanos - floor_div(nanos, 1'000'000'000) * 1'000'000'000);
  t.offset_ = offset_seconds;
  return t;
}

Time Time::from_unix_nanos(int64_t nanos) {
  const auto [secs, rest] = split_nanos(nanos);
  return from_unix(secs, rest);
}

Time Time::from_system(std::chrono::system_clock::time_point tp) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return from_unix_nanos(ns);
}

Time Time::now() {
  return from_system(std::chrono::system_clock::now()).local();
}

Time Time::local() const {
  return in_offset(local_offset_at(seconds_));
}

Time Time::in_offset(int32_t offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::add(Duration d) const {
  const auto [secs, rest] = split_nanos(d.count());
  // Both parts are below one second, so their sum stays under 2'000'000'000 and fits 32 bits;
  // from_unix carries the extra second.
  Time t = from_unix(seconds_ + secs, nanos_ + rest);
  t.offset_ = offset_;
  return t;
}

Duration Time::since(const Time& earlier) const {
  // 64-bit nanoseconds span only about 292 years either way, so a difference from the zero time
  // needs the wider type before it is clamped.
  const __int128 diff =
      (static_cast<__int128>(seconds_) - earlier.seconds_) * 1'000'000'000 + (nanos_ - earlier.nanos_);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (diff > kMax) return Duration(kMax);
  if (diff < kMin) return Duration(kMin);
  return Duration(static_cast<int64_t>(diff));
}

CivilTime Time::civil() const {
  const int64_t local = seconds_ + offset_;
  // Rounding down keeps secs within 0..86399: local second -1 is day -1 at 23:59:59.
  const int64_t days = floor_div(local, 86400);
  const int64_t secs = local - days * 86400;
  CivilTime c{};
  civil_from_days(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs % 3600 / 60);
  c.second = static_cast<int>(secs % 60);
  c.nanosecond = nanos_;
  return c;
}

std::string Time::rfc3339() const {
  const CivilTime c = civil();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                                c.minute, c.second);
  if (c.nanosecond != 0) {
    // Padding to nine digits keeps the leading zeros: 5000000 ns is "005000000", written as
    // ".005".
    std::string frac = fmt::format("{:09d}", c.nanosecond);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    // The sign is written separately, so the divisions work on a positive value: -19800 gives
    // "-05:30".
    const int32_t off = offset_ < 0 ? -offset_ : offset_;
    out += fmt::format("{}{:02d}:{:02d}", offset_ < 0 ? '-' : '+', off / 3600, off % 3600 / 60);
  }
  return out;
}

Result<Time> Time::parse_rfc3339(std::string_view s) {
  auto bad = [&] { return failf("parsing time \"{}\": not RFC 3339", s); };
  int year, month, day, hour, minute, second;
  // The size test must come before the direct indexing that follows; 20 is the shortest form, 19
  // characters and a "Z".
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return bad();
  }
  // Second 60 is refused, so leap seconds do not parse. Month lengths are checked further down.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return bad();
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // A tenth digit is an error, not rounded away, which also keeps nanos within 32 bits.
      if (n >= 9) return bad();
      nanos = nanos * 10 + (s[pos] - '0');
      ++pos;
      ++n;
    }
    if (n == 0) return bad();
    // Scales a short fraction to nanoseconds: "25" is multiplied by ten seven times and gives
    // 250000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // Converting to days and back exposes days the month lacks: 29 February 2023 returns as 1 March
  // and is refused.
  const int64_t days = days_from_civil(year, month, day);
  int64_t check_y;
  int check_m, check_d;
  civil_from_days(days, check_y, check_m, check_d);
  if (check_m != month || check_d != day) return bad();  // 31 April and the like
  const int64_t local = days * 86400 + hour * 3600 + minute * 60 + second;
  // The text holds local time, so the offset is subtracted: 12:00+02:00 is 10:00 UTC. It is also
  // stored, so that rfc3339 can write the same offset again.
  return from_unix(local - offset, nanos, offset);
}

}  // namespace tessarune
