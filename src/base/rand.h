// A seeded pseudo-random generator whose sequence is fixed by this code alone,
// so a seed selects the same items on every platform and library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tarnwick::base {

// SplitMix64: a 64-bit state advanced by a fixed odd constant and mixed.
class SplitMix64 {
 public:
  explicit SplitMix64(uint64_t seed) : state_(seed) {}

  uint64_t Next();

  // A uniform value in [0, n); n must be above 0. Unbiased (Lemire's
  // multiply-and-reject method).
  uint64_t Below(uint64_t n);

 private:
  uint64_t state_;
};

// Fisher-Yates: for i from the last index down to 1, exchange item i with an
// item j drawn uniformly from [0, i].
template <typename T>
void Shuffle(std::vector<T>& items, uint64_t seed) {
  if (items.size() < 2) return;
  SplitMix64 rng(seed);
  for (size_t i = items.size() - 1; i > 0; --i) {
    size_t j = static_cast<size_t>(rng.Below(static_cast<uint64_t>(i) + 1));
    using std::swap;
    swap(items[i], items[j]);
  }
}

}  // namespace tarnwick::base
