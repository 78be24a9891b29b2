// Wall-clock times as {seconds since the Unix epoch, nanoseconds}, wide enough
// for year 1, with RFC 3339 and compact-stamp formatting.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace tarnwick::base {

// Seconds from 0001-01-01T00:00:00Z to the Unix epoch, negated.
inline constexpr int64_t kZeroTimeUnix = -62135596800;

// An instant. The default value is the zero time 0001-01-01T00:00:00Z, which
// documents use for "never". Nanos is always in [0, 1e9).
struct Time {
  int64_t UnixSec = kZeroTimeUnix;
  int32_t Nanos = 0;

  bool IsZero() const { return UnixSec == kZeroTimeUnix && Nanos == 0; }
  friend auto operator<=>(const Time&, const Time&) = default;
};

// The current wall-clock time.
Time Now();

// A time from seconds and nanoseconds since the epoch (nanos may be any value;
// it is carried into the seconds).
Time FromUnix(int64_t sec, int64_t nanos = 0);

Time Add(Time t, Duration d);
// a - b, saturating at the Duration limits.
Duration Sub(Time a, Time b);

// Offset from UTC in seconds east of local time at t (from localtime_r, so the
// TZ variable applies).
int LocalOffsetSeconds(Time t);

// "2026-12-15T19:30:00.5Z": UTC, fraction with trailing zeros dropped and left
// out when zero.
std::string FormatRFC3339Nano(Time t);
// The same, shown at the given offset: "2026-12-15T20:30:00.5+01:00"; "Z" when
// the offset is zero. Offsets are shown in whole minutes.
std::string FormatRFC3339NanoAt(Time t, int offsetSeconds);
// The same in local time (LocalOffsetSeconds).
std::string FormatRFC3339NanoLocal(Time t);
// "2026-12-15T19:30:00Z": UTC, whole seconds (any fraction is dropped).
std::string FormatRFC3339(Time t);

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±hh:mm)". The fraction may have any
// number of digits (beyond nanoseconds they are dropped). When offsetSeconds
// is given it receives the text's offset.
Result<Time> ParseRFC3339(std::string_view s, int* offsetSeconds = nullptr);

// "20261215T193000Z" (UTC).
std::string CompactStamp(Time t);
// "20261215-193000" (UTC).
std::string DashStamp(Time t);

// Civil-calendar conversion (proleptic Gregorian, any year).
struct CivilTime {
  int64_t Year = 1;
  int Month = 1;  // 1-12
  int Day = 1;    // 1-31
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
};
CivilTime ToCivil(int64_t unixSec);
int64_t FromCivil(const CivilTime& c);

}  // namespace tarnwick::base
