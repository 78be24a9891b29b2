#include "base/text.h"

#include <gtest/gtest.h>

#include <random>

namespace tarnwick::base {
namespace {

TEST(Text, CharCountCountsCodePointsAndInvalidBytes) {
  struct Case {
    std::string in;
    size_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"技能生成", 4},
      {"a\xE4\xB8\xADz", 3},       // a 中 z
      {"\xFF\xFE", 2},             // two invalid bytes
      {"\xE4\xB8", 2},             // truncated sequence: each byte counts
      {"\xC0\xAF", 2},             // overlong '/' is invalid
      {"\xED\xA0\x80", 3},         // encoded surrogate is invalid
      {"\xF0\x9F\x98\x80!", 2},    // emoji + '!'
  };
  for (const auto& c : cases) EXPECT_EQ(CharCount(c.in), c.want) << c.in;
}

TEST(Text, CutCharsKeepsLimitLessThreePlusEllipsis) {
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  };
  const Case cases[] = {
      {"hello", 5, "hello"},                      // exactly the limit: untouched
      {"hello!", 5, "he..."},
      {"", 5, ""},
      {"一二三四五六七八", 6, "一二三..."},       // counted by characters, not bytes
      {"一二三四五六", 6, "一二三四五六"},
      {"ab\xFF\xFE" "cdef", 6, "ab\xFF..."},      // invalid bytes count one each, kept intact
      {"abcdef", 2, "ab"},                        // too short for an ellipsis
      {"abcdef", 3, "..."},
      {"abcdef", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CutChars(c.in, c.n), c.want) << c.in << " / " << c.n;
    EXPECT_LE(CharCount(CutChars(c.in, c.n)), c.n);
  }
  EXPECT_EQ(FirstChars("一二三四", 2), "一二");
  EXPECT_EQ(FirstChars("ab", 5), "ab");
}

TEST(Text, CutBytesNeverSplitsACharacter) {
  // "中" is three bytes; a limit inside it backs off to the previous boundary.
  EXPECT_EQ(CutBytes("a中b", 2, "…"), "a…");
  EXPECT_EQ(CutBytes("a中b", 3, ""), "a");
  EXPECT_EQ(CutBytes("a中b", 4, ""), "a中");
  EXPECT_EQ(CutBytes("a中b", 5, "..."), "a中b");  // nothing cut, no suffix
  EXPECT_EQ(CutBytes("ab\xFF\xFF", 3, ""), "ab\xFF");
  EXPECT_EQ(CutBytes("abc", 0, "~"), "~");
}

TEST(Text, PadCountsCharacters) {
  EXPECT_EQ(PadRight("中文", 5), "中文   ");
  EXPECT_EQ(PadLeft("中文", 5), "   中文");
  EXPECT_EQ(PadRight("toolong", 3), "toolong");
}

TEST(Text, TrimSpaceUsesTheFixedSet) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"  a b \t\n", "a b"},
      {"\u3000技能\u3000", "技能"},
      {"\u00A0x\u00A0", "x"},
      {"\u2028\u2029\u202F\u205F\u1680\u0085\u2000\u200Ax\v\f\r", "x"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space is not white space
      {"\xFF ", "\xFF"},                    // invalid byte is content
      {" \u3000 ", ""},
      {"", ""},
      // Trailing bytes that only look like white space from the end: a
      // continuation byte of a longer rune, or a sequence cut short.
      {"x\xE2\x80\xA8", "x"},
      {"x\xE2\xE2\x80\xA8", "x\xE2"},
      {"x\xC2\xC2\xA0", "x\xC2"},
      {"x\xE2\x80", "x\xE2\x80"},
      {"x\xA0", "x\xA0"},
      {"x\x80\x80", "x\x80\x80"},
      {"x\xF0\x9F\x98\x80 ", "x\xF0\x9F\x98\x80"},
      {"\xE3\x80\x80", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
    std::string inPlace = c.in;
    TrimSpaceInPlace(inPlace);
    EXPECT_EQ(inPlace, c.want) << c.in;
  }
}

// Against the plain reading: decode every rune from the front and keep the
// stretch between the first and the last one that is not white space.
TEST(Text, TrimSpaceAgreesWithAForwardScan) {
  auto forward = [](std::string_view s) {
    size_t begin = std::string_view::npos, end = 0;
    for (size_t i = 0; i < s.size();) {
      size_t len = 0;
      const char32_t r = DecodeRune(s, i, &len);
      if (!IsSpaceRune(r)) {
        if (begin == std::string_view::npos) begin = i;
        end = i + len;
      }
      i += len;
    }
    return begin == std::string_view::npos ? std::string_view() : s.substr(begin, end - begin);
  };
  // Bytes of white space runes, their leads and continuations, and others.
  const unsigned char alphabet[] = {' ', '\n', 'a', 0xC2, 0x85, 0xA0, 0xE1, 0x9A, 0x80, 0xE2, 0x81, 0x9F,
                                    0xA8, 0xE3, 0xF0, 0xFF};
  std::mt19937 gen(7);
  for (int n = 0; n < 200000; ++n) {
    std::string s(gen() % 9, ' ');
    for (char& c : s) c = static_cast<char>(alphabet[gen() % sizeof(alphabet)]);
    ASSERT_EQ(TrimSpace(s), forward(s)) << testing::PrintToString(s);
  }
}

TEST(Text, FieldsAndSplit) {
  EXPECT_EQ(Fields("  a\u3000b\t\tc  "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(Fields(" \n ").empty());
  EXPECT_EQ(Split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(Split("a中", ""), (std::vector<std::string>{"a", "中"}));
  EXPECT_EQ(Join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(Join({}, ","), "");
}

TEST(Text, ReplaceAllAndCase) {
  EXPECT_EQ(ReplaceAll("a-b-c", "-", "--"), "a--b--c");
  EXPECT_EQ(ReplaceAll("aaa", "aa", "b"), "ba");
  EXPECT_EQ(ReplaceAll("ab", "", "-"), "-a-b-");
  EXPECT_EQ(ToLowerASCII("ÄBC-Xy"), "Äbc-xy");  // only ASCII letters change
  EXPECT_EQ(ToUpperASCII("abc-é"), "ABC-é");
}

TEST(Text, DecodeAndAppendRuneRoundTrip) {
  for (char32_t r : {U'a', U'\u00E9', U'\u4E2D', U'\U0001F600', U'\U0010FFFF'}) {
    std::string s;
    AppendRune(s, r);
    size_t len = 0;
    EXPECT_EQ(DecodeRune(s, 0, &len), r);
    EXPECT_EQ(len, s.size());
    EXPECT_TRUE(ValidUTF8(s));
  }
  size_t len = 0;
  EXPECT_EQ(DecodeRune("\xF4\x90\x80\x80", 0, &len), U'\uFFFD');  // past U+10FFFF
  EXPECT_EQ(len, 1u);
  EXPECT_FALSE(ValidUTF8("ok\xE4\xB8"));
  EXPECT_TRUE(ValidUTF8("\xEF\xBF\xBD"));  // a real U+FFFD is valid
}

}  // namespace
}  // namespace tarnwick::base
