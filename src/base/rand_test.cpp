#include "base/rand.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::base {
namespace {

TEST(SplitMix64, ReferenceSequence) {
  // Outputs of the published SplitMix64 reference for these seeds.
  SplitMix64 a(1234567);
  for (uint64_t want : std::initializer_list<uint64_t>{6457827717110365317ULL, 3203168211198807973ULL, 9817491932198370423ULL,
                        4593380528125082431ULL, 16408922859458223821ULL}) {
    EXPECT_EQ(a.Next(), want);
  }
  SplitMix64 zero(0);
  EXPECT_EQ(zero.Next(), 0xe220a8397b1dcdafULL);
}

TEST(SplitMix64, BelowStaysInRangeAndIsEven) {
  SplitMix64 rng(99);
  for (uint64_t n : std::initializer_list<uint64_t>{1, 2, 3, 7, 10, (1ULL << 63) + 1, UINT64_MAX}) {
    for (int i = 0; i < 2000; ++i) ASSERT_LT(rng.Below(n), n) << n;
  }
  for (int i = 0; i < 100; ++i) EXPECT_EQ(rng.Below(1), 0u);

  // Every value of a small range appears about equally often (the seed is
  // fixed, so this cannot flake; a biased or off-by-one draw fails it).
  std::vector<int> counts(6, 0);
  const int draws = 60000;
  for (int i = 0; i < draws; ++i) ++counts[rng.Below(6)];
  for (int c : counts) {
    EXPECT_GT(c, draws / 6 * 95 / 100);
    EXPECT_LT(c, draws / 6 * 105 / 100);
  }
  // Values near the top of a huge range are reachable (no truncation to 32 bits).
  bool high = false;
  for (int i = 0; i < 64 && !high; ++i) high = rng.Below(UINT64_MAX) > (1ULL << 62);
  EXPECT_TRUE(high);
}

TEST(Shuffle, GoldenOrderForFixedSeeds) {
  std::vector<int> v(10);
  std::iota(v.begin(), v.end(), 0);
  Shuffle(v, 42);
  EXPECT_EQ(v, (std::vector<int>{8, 3, 6, 5, 4, 0, 9, 2, 1, 7}));

  std::iota(v.begin(), v.end(), 0);
  Shuffle(v, 1);
  EXPECT_EQ(v, (std::vector<int>{9, 0, 1, 4, 8, 2, 3, 7, 6, 5}));

  std::vector<std::string> s{"a", "b", "c", "d", "e", "f", "g", "h"};
  Shuffle(s, 7);
  EXPECT_EQ(s, (std::vector<std::string>{"h", "e", "g", "b", "c", "f", "a", "d"}));
}

TEST(Shuffle, DeterministicPermutation) {
  std::vector<int> base(257);
  std::iota(base.begin(), base.end(), 0);
  std::vector<int> a = base, b = base, c = base;
  Shuffle(a, 12345);
  Shuffle(b, 12345);
  Shuffle(c, 12346);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(a, base);
  std::vector<int> sorted = a;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, base);

  std::vector<int> empty, one{5};
  Shuffle(empty, 3);
  Shuffle(one, 3);
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(one, std::vector<int>{5});
}

}  // namespace
}  // namespace tarnwick::base
