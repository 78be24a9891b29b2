/*
 * Checks the time conversions against fixed texts, the C library's calendar and the limits of
 * Duration. The table tests format an instant, compare the text, then parse it back and expect the
 * same instant and offset. Refused texts are matched on their full error message, so a change of
 * wording in the parser must be repeated here. The local-time test changes the process environment
 * and therefore uses a fixture that restores it.
 */
#include "base/timefmt.h"

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace tarnwick::base {
namespace {

TEST(Time, FormatsUTCAndRoundTrips) {
  struct Case {
    int64_t sec;
    int32_t nanos;
    std::string want;
  };
  const Case cases[] = {
      {kZeroTimeUnix, 0, "0001-01-01T00:00:00Z"},
      {0, 0, "1970-01-01T00:00:00Z"},
      {1797363000, 500000000, "2026-12-15T19:30:00.5Z"},
      {1797363000, 120000000, "2026-12-15T19:30:00.12Z"},
      {1797363000, 1, "2026-12-15T19:30:00.000000001Z"},
      {1797363000, 123456789, "2026-12-15T19:30:00.123456789Z"},
      {1709251199, 0, "2024-02-29T23:59:59Z"},
      {-1, 500000000, "1969-12-31T23:59:59.5Z"},
      {-11670912000, 0, "1600-03-01T00:00:00Z"},
      {253402300799, 999999999, "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    const Time t = FromUnix(c.sec, c.nanos);
    EXPECT_EQ(FormatRFC3339Nano(t), c.want);
    // Starts at a value none of the cases expect, so a parser that never wrote the offset would
    // fail the check below.
    int offset = -1;
    auto back = ParseRFC3339(c.want, &offset);
    ASSERT_TRUE(back.has_value()) << c.want << ": " << back.error().Message();
    EXPECT_EQ(*back, t) << c.want;
    EXPECT_EQ(offset, 0);
  }
  // The fraction is cut, not rounded: even .999999999 stays in the same second.
  EXPECT_EQ(FormatRFC3339(FromUnix(1797363000, 999999999)), "2026-12-15T19:30:00Z");
}

TEST(Time, ZeroTimeIsTheDefault) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(FromUnix(0).IsZero());
  // One nanosecond past the zero time is already a real time, so IsZero must look at both fields.
  EXPECT_FALSE(FromUnix(kZeroTimeUnix, 1).IsZero());
  auto parsed = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->IsZero());
}

TEST(Time, CivilArithmeticMatchesTheCLibrary) {
  // gmtime_r on 64-bit glibc is exact over this whole range; walk it with an
  // odd stride so every month, leap rule and time of day gets visited.
  for (int64_t sec = kZeroTimeUnix; sec <= 253402300799; sec += 86400 * 3 + 3607) {
    const time_t tt = static_cast<time_t>(sec);
    tm ref{};
    ASSERT_NE(gmtime_r(&tt, &ref), nullptr);
    const CivilTime c = ToCivil(sec);
    ASSERT_EQ(c.Year, ref.tm_year + 1900) << sec;
    ASSERT_EQ(c.Month, ref.tm_mon + 1) << sec;
    ASSERT_EQ(c.Day, ref.tm_mday) << sec;
    // Comparing the second of the day covers hour, minute and second in one check.
    ASSERT_EQ(c.Hour * 3600 + c.Minute * 60 + c.Second, ref.tm_hour * 3600 + ref.tm_min * 60 + ref.tm_sec);
    ASSERT_EQ(FromCivil(c), sec);
  }
}

TEST(Time, OffsetsFormatAndParse) {
  const Time t = FromUnix(1797363000, 500000000);  // 2026-12-15T19:30:00.5Z
  struct Case {
    int offset;
    std::string want;
  };
  const Case cases[] = {
      {0, "2026-12-15T19:30:00.5Z"},
      {3600, "2026-12-15T20:30:00.5+01:00"},
      {-(5 * 3600 + 30 * 60), "2026-12-15T14:00:00.5-05:30"},
      {14 * 3600, "2026-12-16T09:30:00.5+14:00"},  // crosses the date line
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339NanoAt(t, c.offset), c.want);
    int offset = -1;
    auto back = ParseRFC3339(c.want, &offset);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(*back, t) << c.want;
    EXPECT_EQ(offset, c.offset);
  }
  // An offset of -00:00 is accepted and names the same instant as Z.
  auto minusZero = ParseRFC3339("2026-12-15T19:30:00.5-00:00");
  ASSERT_TRUE(minusZero.has_value());
  EXPECT_EQ(*minusZero, t);
  // Covers two things at once: a lower-case z, and thirteen fraction digits of which the last four
  // are dropped.
  auto longFraction = ParseRFC3339("2026-12-15T19:30:00.1234567891234z");
  ASSERT_TRUE(longFraction.has_value());
  EXPECT_EQ(longFraction->Nanos, 123456789);
}

// Sets TZ for one test and restores it after.
class TimeLocalZone : public ::testing::Test {
 protected:
  void SetUp() override { env_.emplace(); }
  void TearDown() override {
    // The environment is restored before tzset, so that the C library picks up the restored zone
    // and not the test's.
    env_.reset();
    tzset();
  }
  // Needs env_ to be set, which SetUp does. The tzset call matters because POSIX does not require
  // localtime_r to look at TZ again by itself.
  void use(const char* tz) {
    env_->Set("TZ", tz);
    tzset();
  }
  std::optional<testsupport::ScopedEnv> env_;
};

TEST_F(TimeLocalZone, LocalTimeCarriesItsOffset) {
  const Time t = FromUnix(1797363000, 250000000);
  use("TST-1");  // POSIX form: one hour east of UTC
  EXPECT_EQ(LocalOffsetSeconds(t), 3600);
  EXPECT_EQ(FormatRFC3339NanoLocal(t), "2026-12-15T20:30:00.25+01:00");
  // POSIX zone strings count hours west of UTC as positive, so +3:30 here appears as -03:30 in the
  // output.
  use("TST+3:30");
  EXPECT_EQ(FormatRFC3339NanoLocal(t), "2026-12-15T16:00:00.25-03:30");
  use("UTC0");
  EXPECT_EQ(FormatRFC3339NanoLocal(t), "2026-12-15T19:30:00.25Z");
}

TEST(Time, RefusesBadTexts) {
  struct Case {
    std::string in;
    std::string why;
  };
  // Must equal the parser's own form text; \xC2\xB1 is the plus-minus sign in UTF-8.
  const std::string form = "want YYYY-MM-DDTHH:MM:SS[.fraction] and Z or \xC2\xB1hh:mm";
  const Case cases[] = {
      {"", form},
      {"2026-12-15", form},
      {"2026-12-15 19:30:00Z", form},
      {"26-12-15T19:30:00Z", form},
      {"2026-12-15T19:30Z", form},
      {"2026-12-15T19:30:00", "missing zone (Z or \xC2\xB1hh:mm)"},
      {"2026-12-15T19:30:00+0100", form},
      {"2026-12-15T19:30:00+1:00", form},
      {"2026-12-15T19:30:00.Z", "fraction has no digits"},
      {"2026-12-15T19:30:00Z ", "extra text after the zone"},
      {"2026-12-15T19:30:00+01:00:00", "extra text after the zone"},
      {"2026-13-01T00:00:00Z", "month out of range"},
      {"2026-00-01T00:00:00Z", "month out of range"},
      {"2026-02-29T00:00:00Z", "day out of range"},
      {"2026-04-31T00:00:00Z", "day out of range"},
      {"2026-12-15T24:00:00Z", "hour out of range"},
      {"2026-12-15T19:60:00Z", "minute out of range"},
      {"2026-12-15T19:30:60Z", "second out of range"},
      {"2026-12-15T19:30:00+24:00", "zone offset out of range"},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), "parse time \"" + c.in + "\": " + c.why);
  }
  // The Gregorian leap rule: 2024 is divisible by 4, 2000 by 400, but 1900 only by 100, so it has
  // no 29 February.
  EXPECT_TRUE(ParseRFC3339("2024-02-29T00:00:00Z").has_value());
  EXPECT_TRUE(ParseRFC3339("2000-02-29T00:00:00Z").has_value());
  EXPECT_FALSE(ParseRFC3339("1900-02-29T00:00:00Z").has_value());
}

TEST(Time, CompactStamps) {
  // The 0.9 s fraction must not appear in the stamps or round the seconds up.
  const Time t = FromUnix(1797363000, 900000000);
  EXPECT_EQ(CompactStamp(t), "20261215T193000Z");
  EXPECT_EQ(DashStamp(t), "20261215-193000");
  EXPECT_EQ(CompactStamp(Time{}), "00010101T000000Z");
  EXPECT_EQ(DashStamp(FromUnix(1709251199)), "20240229-235959");
}

TEST(Time, AddSubAndNow) {
  const Time t = FromUnix(10, 200000000);
  // Taking 500 ms from 10.2 s borrows a second; the next case carries one, since 0.2 s + 1.8 s is
  // exactly 2 s and leaves no nanoseconds.
  EXPECT_EQ(Add(t, -500 * kMillisecond), FromUnix(9, 700000000));
  EXPECT_EQ(Add(t, 1800 * kMillisecond), FromUnix(12, 0));
  EXPECT_EQ(Sub(Add(t, 1500 * kMillisecond), t), 1500 * kMillisecond);
  EXPECT_EQ(Sub(FromUnix(9, 700000000), t), -500 * kMillisecond);
  // The zero time lies ~2000 years back, beyond what a Duration holds.
  const Time now = Now();
  // Both directions must stick at the Duration limits instead of wrapping round.
  EXPECT_EQ(Sub(now, Time{}).count(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(Sub(Time{}, now).count(), std::numeric_limits<int64_t>::min());
  EXPECT_FALSE(now.IsZero());
  // Assumes the machine's clock is set to 2024 or later.
  EXPECT_GE(ToCivil(now.UnixSec).Year, 2024);
  EXPECT_GE(now.Nanos, 0);
  EXPECT_LT(now.Nanos, 1000000000);
  EXPECT_LT(Time{}, now);
}

}  // namespace
}  // namespace tarnwick::base
