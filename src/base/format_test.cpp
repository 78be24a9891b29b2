/*
 * Checks Quote, Sprintf and Errorf against exact expected text that follows Go's formatting
 * conventions. The quoting table stores inputs and formats them in its loop, while the Sprintf
 * tables make their calls as the array is built, so their loops only compare finished strings.
 * Other tests follow Error values: the message text, and the chain of causes that Errorf builds
 * and Is searches. The literals hold non-ASCII text, so source and execution character sets must
 * both be UTF-8.
 */
#include "base/format.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace tarnwick::base {
namespace {

TEST(Format, QuoteLikeAGoStringLiteral) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The explicit length 4 is needed because the first byte is NUL, which would end a plain C
  // string at once. "a\xFF" "b..." is split in two because b is a hex digit and would otherwise
  // join the escape. \xE4\xB8 starts a three-byte UTF-8 sequence that never ends, so both bytes
  // come out as \x escapes.
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"技能 ✓", "\"技能 ✓\""},                        // printable Unicode kept
      {"a\xFF" "b\xE4\xB8", R"("a\xffb\xe4\xb8")"},    // invalid bytes, one by one
      {"\u2028\u00A0\u3000\u200B\uFEFF", R"("\u2028\u00a0\u3000\u200b\ufeff")"},
      {"\u0085", R"("\u0085")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},           // a genuine U+FFFD is printable
      {"\U0010FFFD", R"("\U0010fffd")"},               // private use
      {"'", R"("'")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
    // %q must agree with Quote, so one table pins both.
    EXPECT_EQ(Sprintf("%q", c.in), c.want);
  }
}

TEST(Format, Verbs) {
  // The space inside "b c" matters: %v prints [a b c], which looks like three elements, and only
  // %q or %#v shows there are two.
  const std::vector<std::string> list{"a", "b c"};
  const std::vector<std::string> empty;
  struct Case {
    std::string got;
    std::string want;
  };
  // Widths and precisions count characters, not bytes: 中文 is six bytes but two characters, so %10s
  // adds eight spaces. 2.25, 2.5 and 0.25 are exact in binary, so they are true ties and round to
  // the even digit: 2.2, 2 and +0.2.
  const Case cases[] = {
      {Sprintf("%s=%d", "n", 42), "n=42"},
      {Sprintf("%v|%v|%v|%v", "x", -7, true, 2.5), "x|-7|true|2.5"},
      {Sprintf("%-10s|", "中文"), "中文        |"},  // padded by characters
      {Sprintf("%10s|", "中文"), "        中文|"},
      {Sprintf("%-5s|%5s|", "toolong", "ab"), "toolong|   ab|"},
      {Sprintf("%.2s", "技能生成"), "技能"},
      {Sprintf("%5.2f|%.1f|%.0f|%f", 3.14159, 2.25, 2.5, 1.0), " 3.14|2.2|2|1.000000"},
      {Sprintf("%+.1f|%+.1f|%+.4f", 0.25, -1.0, 0.0), "+0.2|-1.0|+0.0000"},
      {Sprintf("%08.3f|%-8.2f|", -3.5, 1.0), "-003.500|1.00    |"},
      {Sprintf("%x|%X|%#x|%o|%#o|%b", 255, 255, 255, 8, 8, 5), "ff|FF|0xff|10|010|101"},
      {Sprintf("%x", "hi"), "6869"},
      {Sprintf("%c%c%c", 'A', 0x4E2D, 0x1F600), "A中😀"},
      {Sprintf("%t|%t", true, false), "true|false"},
      {Sprintf("%02d:%04d|%5d|%-5d|%+d|%05d", 7, 42, -3, 3, 3, -42), "07:0042|   -3|3    |+3|-0042"},
      {Sprintf("%d|%d", std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max()),
       "-9223372036854775808|18446744073709551615"},
      {Sprintf("%v|%v|%s", list, empty, list), "[a b c]|[]|[a b c]"},
      {Sprintf("%q", list), R"(["a" "b c"])"},
      {Sprintf("%#v|%#v|%#v", "a\"b", 42, true), R"("a\"b"|42|true)"},
      {Sprintf("%#v|%#v|%#v|%#v", 1.0, 0.59, 1e6, 1e-7), "1|0.59|1e+06|1e-07"},
      {Sprintf("%#v", list), R"([]string{"a", "b c"})"},
      {Sprintf("%v|%v|%v|%v", 100000.0, 0.0001, 1.0 / 3.0, -0.0),
       "100000|0.0001|0.3333333333333333|-0"},
      {Sprintf("%v|%.2f|%v", std::numeric_limits<double>::infinity(),
               -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()),
       "+Inf|-Inf|NaN"},
      {Sprintf("100%% of %d", 3), "100% of 3"},
      {Sprintf("%q|%c", 'x', -1), "'x'|\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, MismatchesPrintMarkersAndNeverThrow) {
  const std::vector<std::string> list{"a"};
  struct Case {
    std::string got;
    std::string want;
  };
  // A marker carries the verb, the argument's type and its value. In a list the marker applies per
  // element, inside the brackets. A rejected width still lets the verb use its argument, hence the
  // 1 after BADWIDTH.
  const Case cases[] = {
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%s", 1.5), "%!s(float64=1.5)"},
      {Sprintf("%t", 1), "%!t(int=1)"},
      {Sprintf("%f", 2), "%!f(int=2)"},
      {Sprintf("%d", list), "[%!d(string=a)]"},
      {Sprintf("%d", Error("boom")), "%!d(error=boom)"},
      {Sprintf("%w", "x"), "%!w(string=x)"},
      {Sprintf("%z", true), "%!z(bool=true)"},
      {Sprintf("%d and %s", 1), "1 and %!s(MISSING)"},
      {Sprintf("%d", 1, "x", 2.5), "1%!(EXTRA string=x, float64=2.5)"},
      {Sprintf("end %"), "end %!(NOVERB)"},
      {Sprintf("%-"), "%!(NOVERB)"},
      {Sprintf("%99999999999d", 1), "%!(BADWIDTH)1"},
      {Sprintf("no verbs"), "no verbs"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, ErrorsPrintTheirMessage) {
  const Error err("open /x: no such file or directory");
  EXPECT_EQ(Sprintf("%v|%s|%w|%q", err, err, err, err),
            "open /x: no such file or directory|open /x: no such file or directory|"
            "open /x: no such file or directory|\"open /x: no such file or directory\"");
}

TEST(Format, ErrorfKeepsTheFirstWrappedCause) {
  static const Error kStopped = Error::Sentinel("loop is stopped");
  const Error other("other");

  const Error e = Errorf("tick %q: %w", "id-1", kStopped);
  EXPECT_EQ(e.Message(), "tick \"id-1\": loop is stopped");
  // ASSERT ends the test here on a null cause, since the checks below would only repeat the
  // failure.
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_TRUE(Is(e, kStopped));
  // Two levels deep: Is has to pass through e to reach kStopped.
  EXPECT_TRUE(Is(Errorf("run: %w", e), kStopped));

  // %v prints the message but wraps nothing; the first %w wins.
  EXPECT_FALSE(Is(Errorf("run: %v", kStopped), kStopped));
  EXPECT_EQ(Errorf("run: %v", kStopped).Cause(), nullptr);
  // The error under %v comes first and a second %w comes last, so the cause must be chosen by
  // verb, not by argument position.
  const Error two = Errorf("%v, %w, %w", other, kStopped, other);
  EXPECT_EQ(two.Message(), "other, loop is stopped, other");
  EXPECT_TRUE(Is(two, kStopped));
  EXPECT_EQ(two.Cause()->Message(), "loop is stopped");

  const Error noCause = Errorf("bad value %d", 3);
  EXPECT_EQ(noCause.Message(), "bad value 3");
  EXPECT_EQ(noCause.Cause(), nullptr);
  // A %w bound to a non-error is a marker, not a cause.
  const Error bad = Errorf("x: %w", "text");
  EXPECT_EQ(bad.Message(), "x: %!w(string=text)");
  EXPECT_EQ(bad.Cause(), nullptr);
}

TEST(Format, UserTextIsNeverAFormat) {
  const std::string user = "100% %s %d";
  // Were the inserted text scanned again, its %s and %d would turn into MISSING markers.
  EXPECT_EQ(Sprintf("got %s", user), "got 100% %s %d");
}

}  // namespace
}  // namespace tarnwick::base
