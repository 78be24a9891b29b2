/*
 * Converts between text such as "1m30s" and signed 64-bit nanosecond counts. Parsing strips one
 * sign, then takes number-and-unit groups off the front of the text and adds their magnitudes in
 * an unsigned total, applying the sign only at the end. Formatting also works on the unsigned
 * magnitude, but writes characters from last to first, so its digit helpers have to run from the
 * smallest part to the largest before the final reversal. The whole-unit helpers clamp at the
 * int64 limits instead of failing.
 */
#include "base/duration.h"

#include <limits>

#include "base/format.h"

namespace tarnwick::base {

namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative duration

// frac can come close to 2^63, and multiplied by an hour's 3.6e12 ns it needs far more than 64
// bits. __extension__ keeps pedantic builds from warning about the type.
__extension__ typedef unsigned __int128 Uint128;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Nanoseconds per unit, 0 for an unknown unit.
uint64_t unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00B5s" || u == "\u03BCs") return 1000;
  if (u == "ms") return 1000 * 1000;
  if (u == "s") return 1000 * 1000 * 1000;
  if (u == "m") return uint64_t{60} * 1000 * 1000 * 1000;
  if (u == "h") return uint64_t{3600} * 1000 * 1000 * 1000;
  return 0;
}

Error invalid(std::string_view orig) { return Error("invalid duration " + Quote(orig)); }

// Writes the fraction v / 10^prec (".125", trailing zeros dropped, nothing
// when it is zero) and returns the integer part.
uint64_t appendFrac(std::string& rev, uint64_t v, int prec) {
  // Stays false until a nonzero digit appears. For v = 1500 and prec = 3 the two zeros are
  // skipped, "5." is appended and 1 is returned.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const char digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) rev += digit;
    v /= 10;
  }
  if (print) rev += '.';
  return v;
}

void appendInt(std::string& rev, uint64_t v) {
  // Runs at least once so that zero still gives a digit, as in the "0s" of "2m0s".
  do {
    rev += static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
}

}  // namespace

Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is gone, so "+0" and "-0" pass as well.
  if (s == "0") return Duration{0};
  if (s.empty()) return Fail(invalid(orig));

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return Fail(invalid(orig));
    // Whole part.
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Keeps the multiplication from wrapping. At whole = 922337203685477580 a next digit of 8
      // gives exactly 2^63 and passes, while 9 is refused by the check after it.
      if (whole > kLimit / 10) return Fail(invalid(orig));
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kLimit) return Fail(invalid(orig));
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits past what fits in 63 bits are too fine to matter.
    uint64_t frac = 0;
    uint64_t scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool full = false;
      for (i = 0; i < s.size() && isDigit(s[i]); ++i) {
        // Surplus digits are still consumed, otherwise they would be taken for the start of the
        // next number.
        if (full) continue;
        // scale needs its own bound because leading zeros leave frac at 0 while scale keeps
        // growing; it stops at 10^19, the largest power of ten in 64 bits.
        if (frac > (kLimit - 1) / 10 || scale > std::numeric_limits<uint64_t>::max() / 10) {
          full = true;
          continue;
        }
        frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    if (!pre && !post) return Fail(invalid(orig));  // ".s", "-.5" without digits
    // Unit: everything up to the next number.
    for (i = 0; i < s.size() && !(s[i] == '.' || isDigit(s[i])); ++i) {
    }
    if (i == 0) return Fail(Error("missing unit in duration " + Quote(orig)));
    const std::string_view unitText = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit = unitNanos(unitText);
    if (unit == 0) {
      return Fail(Error("unknown unit " + Quote(unitText) + " in duration " + Quote(orig)));
    }
    // Dividing first avoids a wrapped product: for hours the quotient is 2562047, so "2562048h"
    // fails here.
    if (whole > kLimit / unit) return Fail(invalid(orig));
    uint64_t v = whole * unit;
    if (frac > 0) {
      // Exact: frac/scale < 1, so this adds less than one unit.
      v += static_cast<uint64_t>(static_cast<Uint128>(frac) * unit / scale);
      if (v > kLimit) return Fail(invalid(orig));
    }
    total += v;
    if (total > kLimit) return Fail(invalid(orig));
  }
  if (neg) return Duration{static_cast<int64_t>(0 - total)};  // two's complement: 2^63 → int64 min
  // A magnitude of 2^63 is representable only with a minus sign.
  if (total > kLimit - 1) return Fail(invalid(orig));
  return Duration{static_cast<int64_t>(total)};
}

std::string FormatDuration(Duration d) {
  const int64_t n = d.count();
  const bool neg = n < 0;
  // Negated as unsigned because the most negative int64 has no positive counterpart; it becomes
  // 2^63.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string rev;  // built backwards, reversed at the end
  if (u < 1000 * 1000 * 1000) {
    if (u == 0) return "0s";
    int prec = 0;
    if (u < 1000) {
      rev = "sn";
    } else if (u < 1000 * 1000) {
      rev = "s\xB5\xC2";  // "µs" (U+00B5) reversed byte-wise
      prec = 3;
    } else {
      rev = "sm";
      prec = 6;
    }
    u = appendFrac(rev, u, prec);
    appendInt(rev, u);
  } else {
    rev = "s";
    u = appendFrac(rev, u, 9);
    // Seconds are written even when zero, and hours are never reduced to days: 3600 s leaves 0,
    // then 0 minutes, then 1, giving "1h0m0s".
    appendInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev += 'm';
      appendInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev += 'h';
        appendInt(rev, u);
      }
    }
  }
  if (neg) rev += '-';
  return std::string(rev.rbegin(), rev.rend());
}

Duration SaturatingMul(int64_t n, Duration unit) {
  int64_t out = 0;
  if (__builtin_mul_overflow(n, unit.count(), &out)) {
    // An overflowing product has no zero factor, so the two signs alone decide which limit
    // applies.
    const bool negative = (n < 0) != (unit.count() < 0);
    return Duration{negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max()};
  }
  return Duration{out};
}

Duration Minutes(int64_t n) { return SaturatingMul(n, kMinute); }
Duration Seconds(int64_t n) { return SaturatingMul(n, kSecond); }
Duration Milliseconds(int64_t n) { return SaturatingMul(n, kMillisecond); }

}  // namespace tarnwick::base
