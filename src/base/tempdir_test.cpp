#include "base/tempdir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_write.h"
#include "base/paths.h"
#include "base/file_read.h"

namespace tarnwick::base {
namespace {

TEST(TempDir, CreatedPrivateAndRemoved) {
  std::string path;
  {
    auto t = TempDir::Create("tw-unit-");
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    path = t->Path();
    EXPECT_TRUE(Base(path).starts_with("tw-unit-"));
    EXPECT_EQ(Dir(path), Clean(SystemTempDir()));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_TRUE(MkdirAll(path + "/a/b", 0755));
    ASSERT_TRUE(WriteFile(path + "/a/b/f", "x", 0644));
    TempDir moved = std::move(*t);
    EXPECT_EQ(moved.Path(), path);
    EXPECT_TRUE(t->Path().empty());
  }
  EXPECT_FALSE(Exists(path));

  std::string kept;
  {
    auto t = TempDir::Create();
    ASSERT_TRUE(t.has_value());
    kept = t->Release();
  }
  EXPECT_TRUE(IsDir(kept));
  EXPECT_TRUE(RemoveAll(kept));

  auto bad = TempDir::Create("x-", "/nonexistent-parent-dir");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(IsNotExist(bad.error()));
}

TEST(TempFile, CreatedPrivateAndRemoved) {
  std::string path;
  {
    auto f = TempFile::Create("tw-unit-", ".json");
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    path = f->Path();
    EXPECT_TRUE(Base(path).starts_with("tw-unit-"));
    EXPECT_TRUE(path.ends_with(".json"));
    EXPECT_EQ(Base(path).size(), std::string("tw-unit-XXXXXX.json").size());
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(f->Write("hello"));
    ASSERT_TRUE(f->Close());
    EXPECT_EQ(f->Fd(), -1);
    EXPECT_EQ(*ReadFile(path), "hello");
  }
  EXPECT_FALSE(Exists(path));

  std::string kept;
  {
    auto f = TempFile::Create();
    ASSERT_TRUE(f.has_value());
    kept = f->Release();
  }
  EXPECT_TRUE(IsRegular(kept));
  EXPECT_TRUE(Remove(kept));
}

}  // namespace
}  // namespace tarnwick::base
