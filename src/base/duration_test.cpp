/*
 * Checks parsing, formatting and the whole-unit helpers against tables of inputs and expected
 * results. Many rows sit at the edge of the signed 64-bit range, whose negative side reaches one
 * nanosecond further than the positive one. Formatted text is also parsed back, which ties the two
 * directions together.
 */
#include "base/duration.h"

#include <limits>

#include <gtest/gtest.h>

namespace tarnwick::base {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The long "h" fraction keeps 19 of its digits; times 3.6e12 ns that falls just short of
// 1200000000000, and the division cuts it to 1199999999999.
TEST(Duration, ParsesValidTexts) {
  struct Case {
    std::string in;
    int64_t wantNs;
  };
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"30s", 30 * kSecond.count()},
      {"1m30s", 90 * kSecond.count()},
      {"1.5h", 90 * kMinute.count()},
      {"500ms", 500 * kMillisecond.count()},
      {"-1.5s", -1500 * kMillisecond.count()},
      {"+2m", 2 * kMinute.count()},
      {".5s", 500 * kMillisecond.count()},
      {"1.s", kSecond.count()},
      {"0s", 0},
      {"1h2m3s4ms5us6ns", 3723004005006},
      {"3\u00B5s", 3000},
      {"3\u03BCs", 3000},
      {"1.000000001s", 1000000001},
      {"0.3333333333333333333333333h", 1199999999999},  // long fractions are truncated, exact
      {"2562047h47m16.854775807s", kMax},
      {"-2562047h47m16.854775808s", kMin},
      {"9223372036854775807ns", kMax},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    // ASSERT leaves the test at the first bad row, so the lines after it never read a value from a
    // result that holds an error.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got->count(), c.wantNs) << c.in;
  }
}

// Messages are compared in full. A unit runs up to the next digit or dot, so "1e3s" reports "e"
// and "5 s" reports " s" with its space. Only one sign is stripped, which makes "--1s" invalid.
// "9223372036854775808ns" passes the digit loop, since 2^63 is still allowed there, and fails only
// once it proves to be positive.
TEST(Duration, RefusesBadTextsWithFixedMessages) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"(invalid duration "")"},
      {"90", R"(missing unit in duration "90")"},
      {"3d", R"(unknown unit "d" in duration "3d")"},
      {"1m30", R"(missing unit in duration "1m30")"},
      {"5 s", R"(unknown unit " s" in duration "5 s")"},
      {"x", R"(invalid duration "x")"},
      {"-", R"(invalid duration "-")"},
      {".s", R"(invalid duration ".s")"},
      {"s", R"(invalid duration "s")"},
      {"--1s", R"(invalid duration "--1s")"},
      {"1e3s", R"(unknown unit "e" in duration "1e3s")"},
      {"9223372036854775808ns", R"(invalid duration "9223372036854775808ns")"},
      {"2562048h", R"(invalid duration "2562048h")"},
      {"2562047h47m16.854775808s", R"(invalid duration "2562047h47m16.854775808s")"},
      {"99999999999999999999s", R"(invalid duration "99999999999999999999s")"},
      {"1\ns", "unknown unit \"\\ns\" in duration \"1\\ns\""},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in << " parsed as " << got->count();
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(Duration, FormatsAndRoundTrips) {
  struct Case {
    int64_t ns;
    std::string want;
  };
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1µs"},
      {1500, "1.5µs"},
      {500 * kMillisecond.count(), "500ms"},
      {1500 * kMillisecond.count(), "1.5s"},
      {-1500 * kMillisecond.count(), "-1.5s"},
      {2 * kMinute.count(), "2m0s"},
      {90 * kSecond.count(), "1m30s"},
      {kHour.count(), "1h0m0s"},
      {kHour.count() + 1, "1h0m0.000000001s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    const std::string text = FormatDuration(Duration{c.ns});
    EXPECT_EQ(text, c.want);
    // Parsing back shows that no nanosecond is lost, even for kMin, whose magnitude fits only as a
    // negative duration.
    auto back = ParseDuration(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back->count(), c.ns) << text;
  }
}

TEST(Duration, WholeUnitHelpersSaturate) {
  EXPECT_EQ(Minutes(30), 30 * kMinute);
  EXPECT_EQ(Seconds(-5), -5 * kSecond);
  EXPECT_EQ(Milliseconds(250), 250 * kMillisecond);
  EXPECT_EQ(Minutes(kMax).count(), kMax);
  EXPECT_EQ(Minutes(kMin).count(), kMin);
  // Dividing by 1000 is not enough to fit: a second is 10^9 ns, so the product is still about a
  // million times kMax.
  EXPECT_EQ(Seconds(kMax / 1000).count(), kMax);
  EXPECT_EQ(Minutes(153722867).count(), 153722867 * kMinute.count());  // largest that fits
  // One minute more makes 9223372080000000000 ns, above the limit of 9223372036854775807, so the
  // result clamps.
  EXPECT_EQ(Minutes(153722868).count(), kMax);
}

}  // namespace
}  // namespace tarnwick::base
