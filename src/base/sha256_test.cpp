/*
 * Checks the hasher against known digests in one call, in pieces and through a file. The three
 * tests share one table of inputs and digests. The file test also pins the messages for a missing
 * path and a directory.
 */
#include "base/sha256.h"

#include <string>

#include <gtest/gtest.h>

#include "base/file_write.h"
#include "base/tempdir.h"

namespace tarnwick::base {
namespace {

// Digests from the FIPS 180-2 examples.
const struct {
  // Tests pick entries by position, 1 for "abc" and 3 for the million letters, so the order
  // matters.
  std::string input;
  std::string digest;
} kKnown[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, KnownDigests) {
  for (const auto& k : kKnown) EXPECT_EQ(Sha256Hex(k.input), k.digest) << k.input.substr(0, 20);
}

TEST(Sha256, StreamingMatchesOneShotAndRestarts) {
  for (const auto& k : kKnown) {
    Sha256 h;
    // Uneven pieces that cross the 64-byte block boundary.
    size_t step = 1;
    // The steps run 1, 4, 13, 40, 24, so the fifth piece covers bytes 58 to 81 and crosses offset
    // 64. The +1 keeps the step from reaching zero, which would loop forever.
    for (size_t i = 0; i < k.input.size(); i += step, step = step * 3 % 97 + 1) {
      h.Update(std::string_view(k.input).substr(i, step));
    }
    EXPECT_EQ(h.Final(), k.digest);
    h.Update("abc");
    EXPECT_EQ(h.Final(), kKnown[1].digest);  // Final starts over
  }
}

TEST(Sha256, File) {
  auto t = TempDir::Create("sha-");
  ASSERT_TRUE(t.has_value());
  std::string path = t->Path() + "/big";
  std::string data(1000000, 'a');
  ASSERT_TRUE(WriteFile(path, data, 0644));
  EXPECT_EQ(*Sha256File(path), kKnown[3].digest);
  auto missing = Sha256File(t->Path() + "/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "open " + t->Path() + "/none: no such file or directory");
  // A directory opens read-only without error; it is the read that fails.
  auto dir = Sha256File(t->Path());
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().Message(), "read " + t->Path() + ": is a directory");
}

}  // namespace
}  // namespace tarnwick::base
