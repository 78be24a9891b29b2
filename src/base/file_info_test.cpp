/*
 * Checks the status helpers on a file, a directory, a working link and a dangling one, to pin down
 * which calls follow links.
 */
#include "base/file_info.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/dirs.h"
#include "base/file_write.h"
#include "base/test_support.h"

namespace tarnwick::base {
namespace {

class FileInfoTest : public fstest::Fs {};

TEST_F(FileInfoTest, StatHelpers) {
  ASSERT_TRUE(WriteFile(P("f"), "12345", 0644));
  ASSERT_TRUE(MkdirAll(P("d"), 0755));
  // The relative target resolves in the link's own directory, so "f" means the file written above.
  ASSERT_EQ(::symlink("f", P("lf").c_str()), 0);
  ASSERT_EQ(::symlink("gone", P("dangling").c_str()), 0);

  EXPECT_TRUE(IsRegular(P("f")));
  EXPECT_TRUE(IsRegular(P("lf")));  // followed
  EXPECT_FALSE(IsSymlink(P("f")));
  EXPECT_TRUE(IsSymlink(P("lf")));
  EXPECT_TRUE(IsSymlink(P("dangling")));
  // stat fails on the absent target, although the link itself is there.
  EXPECT_FALSE(Exists(P("dangling")));
  EXPECT_TRUE(IsDir(P("d")));
  EXPECT_FALSE(IsDir(P("f")));
  EXPECT_FALSE(Exists(P("none")));

  auto st = Stat(P("lf"));
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->IsRegular());
  // Five bytes belong to the target; the link's own size would be 1, the length of "f".
  EXPECT_EQ(st->size, 5u);
  EXPECT_EQ(st->perm, 0644u);
  auto lst = Lstat(P("lf"));
  ASSERT_TRUE(lst.has_value());
  EXPECT_TRUE(lst->IsSymlink());
  // A link has its own inode, which shows that Lstat did not follow it.
  EXPECT_NE(lst->ino, st->ino);
  auto none = Stat(P("none"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "stat " + P("none") + ": no such file or directory");
}

}  // namespace
}  // namespace tarnwick::base
