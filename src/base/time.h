// Wall-clock instants with the range and text forms that stored records need.
//
// std::chrono::system_clock cannot reach the zero time (0001-01-01T00:00:00Z) that records write
// for "never", so Time keeps seconds since the Unix epoch as a 64-bit count plus nanoseconds, and
// the UTC offset it was read or made with, so that a time read back is written back unchanged.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessarune {

using Duration = std::chrono::nanoseconds;

// Broken-down civil time in the Time's own offset.
struct CivilTime {
  int64_t year;
  int month, day, hour, minute, second;
  int nanosecond;
};

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z.
  Time() = default;

  static Time now();  // in the local zone
  static Time from_unix(int64_t seconds, int32_t nanos = 0, int32_t offset_seconds = 0);
  static Time from_unix_nanos(int64_t nanos);
  static Time from_system(std::chrono::system_clock::time_point tp);

  bool is_zero() const { return seconds_ == kZeroUnix && nanos_ == 0; }
  int64_t unix_seconds() const { return seconds_; }
  int32_t nanos() const { return nanos_; }
  int64_t unix_nanos() const { return seconds_ * 1'000'000'000 + nanos_; }
  int32_t offset_seconds() const { return offset_; }

  Time utc() const { return in_offset(0); }
  Time local() const;  // the local zone's offset at that instant
  Time in_offset(int32_t offset_seconds) const;

  Time add(Duration d) const;
  Duration since(const Time& earlier) const;  // *this - earlier (saturating)
  CivilTime civil() const;

  // RFC 3339 with up to nine fraction digits, trailing zeros dropped; "Z" for a zero offset.
  std::string rfc3339() const;
  // Accepts RFC 3339 with any number of fraction digits (up to nine) and "Z" or "+hh:mm".
  static Result<Time> parse_rfc3339(std::string_view text);

  // Instants compare equal regardless of offset.
  friend bool operator==(const Time& a, const Time& b) {
    return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.seconds_ <=> b.seconds_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }

 private:
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t seconds_ = kZeroUnix;
  int32_t nanos_ = 0;
  int32_t offset_ = 0;
};

}  // namespace tessarune
