// Durations as signed 64-bit nanosecond counts, parsed and printed in the
// "1m30s" / "1.5h" / "500ms" style.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwick::base {

// A span of time in nanoseconds (int64; about ±292 years). Being a
// std::chrono duration it adds to steady_clock time points directly.
using Duration = std::chrono::nanoseconds;

inline constexpr Duration kNanosecond{1};
inline constexpr Duration kMicrosecond{1000};
inline constexpr Duration kMillisecond{1000 * 1000};
inline constexpr Duration kSecond{1000 * 1000 * 1000};
inline constexpr Duration kMinute{60 * kSecond.count()};
inline constexpr Duration kHour{60 * kMinute.count()};

// Parses one or more decimal numbers, each with an optional fraction and a
// unit among ns, us, µs (U+00B5 or U+03BC), ms, s, m, h ("30s", "1m30s",
// "1.5h", ".5s", "1.s"), with an optional leading sign; a bare "0" needs no
// unit. Errors: `invalid duration "x"` (also on overflow),
// `missing unit in duration "90"`, `unknown unit "d" in duration "3d"`.
Result<Duration> ParseDuration(std::string_view s);

// "2m0s", "1.5s", "500ms", "1µs", "0s", "1h0m0s", "-1.5s": hours, minutes and
// seconds for a second or more, the largest fitting small unit below that;
// the fraction is exact with trailing zeros dropped.
std::string FormatDuration(Duration d);

// n minutes / seconds / milliseconds, saturating at the int64 limits instead
// of overflowing (for flags given in whole units).
Duration Minutes(int64_t n);
Duration Seconds(int64_t n);
Duration Milliseconds(int64_t n);

// Multiplies with saturation at the int64 limits.
Duration SaturatingMul(int64_t n, Duration unit);

// The whole seconds of d, truncated toward zero (as records print limits).
constexpr int64_t WholeSeconds(Duration d) { return d.count() / kSecond.count(); }

}  // namespace tarnwick::base
