/*
 * Converts between instants held as Unix seconds plus nanoseconds and calendar dates, and reads
 * and writes them as text. Formatting splits the seconds with ToCivil and appends zero-padded
 * fields. Parsing runs the other way: it checks the shape, then the ranges, then rebuilds the
 * seconds with FromCivil and subtracts the zone offset. Both directions rest on integer day
 * arithmetic with floor division, so instants before 1970 work like later ones. FromUnix carries
 * nanoseconds into the seconds, and Now and Add go through it to keep Nanos in range.
 */
#include "base/timefmt.h"

#include <ctime>
#include <limits>

#include "base/format.h"

namespace tarnwick::base {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1000000000;

// The __extension__ marker keeps pedantic builds from warning about the non-standard 128-bit type,
// which Sub needs for its intermediate result.
__extension__ typedef __int128 Int128;

// C++ division truncates toward zero, so a quotient with a remainder and mixed signs is lowered by
// one. For example -1 / 86400 gives 0, corrected to -1, which puts one second before the epoch on
// the previous day at 23:59:59.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (valid for any year).
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end.
  y -= m <= 2 ? 1 : 0;
  // Subtracting 399 first makes the truncating division round down for negative years, which keeps
  // yoe in its range.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;                                     // [0, 399]
  // The term (153 * k + 2) / 5 gives the days before month k counted from March: k = 2 (May) gives
  // 308 / 5 = 61, that is 31 + 30.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;           // [0, 146096]
  // A 400-year era has 146097 days, and 719468 is the day count from 0000-03-01 to 1970-01-01, so
  // the epoch itself comes out as 0.
  return era * 146097 + doe - 719468;
}

// Inverse of daysFromCivil, working on the same March-based years.
void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. The last term matters on the final day of an
  // era: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, since it indexes the table directly.
int daysIn(int64_t y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Expects 0 to 99; higher digits of a larger value would be dropped.
void append2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

// Pads to at least four digits after the sign, so -5 becomes -0005, while longer years are written
// in full.
void appendYear(std::string& out, int64_t y) {
  if (y < 0) {
    out += '-';
    y = -y;
  }
  std::string digits = std::to_string(y);
  if (digits.size() < 4) out.append(4 - digits.size(), '0');
  out += digits;
}

// ".5", ".000000001"; nothing for zero.
void appendFraction(std::string& out, int32_t nanos) {
  if (nanos == 0) return;
  char buf[10];
  int v = nanos;
  for (int i = 8; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  // All nine digits are in the buffer, so only trailing zeros are cut: 120000000 leaves len at 2
  // and yields .12.
  int len = 9;
  while (len > 0 && buf[len - 1] == '0') --len;
  out += '.';
  out.append(buf, static_cast<size_t>(len));
}

std::string formatAt(Time t, int offsetSeconds, bool withFraction) {
  // Offsets are shown in whole minutes, so the wall clock uses the same
  // truncated offset and the text names the same instant.
  const int offset = offsetSeconds / 60 * 60;
  const CivilTime c = ToCivil(t.UnixSec + offset);
  std::string out;
  appendYear(out, c.Year);
  out += '-';
  append2(out, c.Month);
  out += '-';
  append2(out, c.Day);
  out += 'T';
  append2(out, c.Hour);
  out += ':';
  append2(out, c.Minute);
  out += ':';
  append2(out, c.Second);
  if (withFraction) appendFraction(out, t.Nanos);
  if (offset == 0) {
    out += 'Z';
  } else {
    // The sign is written separately, so both divisions below work on a positive count: -19800
    // seconds is 330 minutes, shown as -05:30.
    const int minutes = offset < 0 ? -offset / 60 : offset / 60;
    out += offset < 0 ? '-' : '+';
    append2(out, minutes / 60);
    out += ':';
    append2(out, minutes % 60);
  }
  return out;
}

std::string stamp(Time t, std::string_view sep, std::string_view suffix) {
  const CivilTime c = ToCivil(t.UnixSec);
  std::string out;
  appendYear(out, c.Year);
  append2(out, c.Month);
  append2(out, c.Day);
  out += sep;
  append2(out, c.Hour);
  append2(out, c.Minute);
  append2(out, c.Second);
  out += suffix;
  return out;
}

// Returns false if the n characters run past the end or include a non-digit; value may then hold a
// partial number, so callers use it only on success.
bool digitsAt(std::string_view s, size_t pos, size_t n, int& value) {
  if (pos + n > s.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

CivilTime ToCivil(int64_t unixSec) {
  const int64_t days = floorDiv(unixSec, kSecondsPerDay);
  const int64_t rem = unixSec - days * kSecondsPerDay;  // [0, 86399]
  CivilTime c;
  civilFromDays(days, c.Year, c.Month, c.Day);
  c.Hour = static_cast<int>(rem / 3600);
  c.Minute = static_cast<int>(rem / 60 % 60);
  c.Second = static_cast<int>(rem % 60);
  return c;
}

// Does no range checks of its own; ParseRFC3339 checks the fields before calling it.
int64_t FromCivil(const CivilTime& c) {
  return daysFromCivil(c.Year, c.Month, c.Day) * kSecondsPerDay + c.Hour * 3600 + c.Minute * 60 +
         c.Second;
}

Time Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, ts.tv_nsec);
}

Time FromUnix(int64_t sec, int64_t nanos) {
  // Floor division makes the carry negative for negative nanos: -1 carries -1 second and leaves
  // 999999999.
  const int64_t carry = floorDiv(nanos, kNanosPerSecond);
  Time t;
  t.UnixSec = sec + carry;
  t.Nanos = static_cast<int32_t>(nanos - carry * kNanosPerSecond);
  return t;
}

// Splits the duration into whole seconds and a non-negative rest before adding, so the nanosecond
// sum stays below two seconds. For 10.2 s minus 500 ms, the split is -1 s and 500000000, giving 9
// s and 700000000.
Time Add(Time t, Duration d) {
  const int64_t n = d.count();
  return FromUnix(t.UnixSec + floorDiv(n, kNanosPerSecond),
                  t.Nanos + (n - floorDiv(n, kNanosPerSecond) * kNanosPerSecond));
}

Duration Sub(Time a, Time b) {
  // Widened because the product can exceed 64 bits: a gap of 2000 years is about 6.3e19
  // nanoseconds, while int64_t ends near 9.2e18.
  const Int128 diff = (static_cast<Int128>(a.UnixSec) - b.UnixSec) * kNanosPerSecond + (a.Nanos - b.Nanos);
  if (diff > std::numeric_limits<int64_t>::max()) return Duration{std::numeric_limits<int64_t>::max()};
  if (diff < std::numeric_limits<int64_t>::min()) return Duration{std::numeric_limits<int64_t>::min()};
  return Duration{static_cast<int64_t>(diff)};
}

int LocalOffsetSeconds(Time t) {
  const time_t tt = static_cast<time_t>(t.UnixSec);
  tm local{};
  // If the C library cannot convert the time, it is treated as UTC.
  if (localtime_r(&tt, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff);
}

std::string FormatRFC3339Nano(Time t) { return formatAt(t, 0, true); }
std::string FormatRFC3339NanoAt(Time t, int offsetSeconds) { return formatAt(t, offsetSeconds, true); }
std::string FormatRFC3339NanoLocal(Time t) { return formatAt(t, LocalOffsetSeconds(t), true); }
std::string FormatRFC3339(Time t) { return formatAt(t, 0, false); }

std::string CompactStamp(Time t) { return stamp(t, "T", "Z"); }
std::string DashStamp(Time t) { return stamp(t, "-", ""); }

Result<Time> ParseRFC3339(std::string_view s, int* offsetSeconds) {
  auto fail = [&](std::string_view why) {
    return Fail(Error("parse time " + Quote(s) + ": " + std::string(why)));
  };
  const std::string_view kForm = "want YYYY-MM-DDTHH:MM:SS[.fraction] and Z or \xC2\xB1hh:mm";
  CivilTime c;
  int year = 0;
  // The order matters: digitsAt checks its own bounds, and the length test must come before s[4]
  // and the later direct indexing.
  if (!digitsAt(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digitsAt(s, 5, 2, c.Month) ||
      s[7] != '-' || !digitsAt(s, 8, 2, c.Day) || (s[10] != 'T' && s[10] != 't') ||
      !digitsAt(s, 11, 2, c.Hour) || s[13] != ':' || !digitsAt(s, 14, 2, c.Minute) || s[16] != ':' ||
      !digitsAt(s, 17, 2, c.Second)) {
    return fail(kForm);
  }
  c.Year = year;
  size_t i = 19;
  int32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const size_t start = i;
    // The first digit is worth 100000000 and each next one a tenth of that. After nine digits
    // scale reaches 0, so further digits are consumed but add nothing.
    int64_t scale = 100000000;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      nanos += static_cast<int32_t>((s[i] - '0') * scale);
      scale /= 10;
    }
    if (i == start) return fail("fraction has no digits");
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh = 0;
    int om = 0;
    if (!digitsAt(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digitsAt(s, i + 4, 2, om)) {
      return fail(kForm);
    }
    if (oh > 23 || om > 59) return fail("zone offset out of range");
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return fail(i < s.size() ? kForm : "missing zone (Z or \xC2\xB1hh:mm)");
  }
  if (i != s.size()) return fail("extra text after the zone");
  // The month is checked before the day because daysIn indexes its table by month.
  if (c.Month < 1 || c.Month > 12) return fail("month out of range");
  if (c.Day < 1 || c.Day > daysIn(c.Year, c.Month)) return fail("day out of range");
  if (c.Hour > 23) return fail("hour out of range");
  if (c.Minute > 59) return fail("minute out of range");
  // A leap second written as :60 is refused too.
  if (c.Second > 59) return fail("second out of range");
  // Written only once the checks have passed, so a failed parse leaves the caller's value
  // untouched.
  if (offsetSeconds != nullptr) *offsetSeconds = offset;
  Time t;
  // The text shows local time, so the offset is subtracted: 20:30 at +01:00 is 19:30 UTC.
  t.UnixSec = FromCivil(c) - offset;
  t.Nanos = nanos;
  return t;
}

}  // namespace tarnwick::base
