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
#include "base/test_support.h"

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
    EXPECT_EQ(ReadFile(path).value_or("<unreadable>"), "hello");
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

class DirClaims : public fstest::Fs {};

// A claim holds only what its own fill wrote: let go unfilled (the fill
// failed half-way) it goes with all of it; declared filled, it stays with its
// content, whether or not its holder is the one who says so; and a directory
// that was there before is never claimed, so never removed.
TEST_F(DirClaims, GoWithTheirContentUnlessFilled) {
  auto fill = [&](const std::string& d) {
    ASSERT_EQ(::mkdir(Join(d, "scripts").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(Join(d, "scripts/run.py"), "print()\n", 0644));
    ASSERT_TRUE(WriteFile(Join(d, "SKILL.md"), "cut sho", 0644));
  };
  {
    auto claim = DirClaim::Make(P("failed"), 0755);
    ASSERT_TRUE(claim) << claim.error().Message();
    EXPECT_EQ(claim->Path(), P("failed"));
    fill(P("failed"));
  }
  EXPECT_FALSE(Lstat(P("failed")).has_value());
  {
    auto claim = DirClaim::Make(P("empty"), 0755);
    ASSERT_TRUE(claim);
  }
  EXPECT_FALSE(Lstat(P("empty")).has_value());

  // A claim moved from keeps nothing of its own; the one moved to removes.
  {
    auto first = DirClaim::Make(P("moved"), 0755);
    ASSERT_TRUE(first);
    DirClaim second = std::move(*first);
    fill(P("moved"));
    { DirClaim gone = std::move(*first); }
    EXPECT_TRUE(IsDir(P("moved")));
  }
  EXPECT_FALSE(Lstat(P("moved")).has_value());

  for (bool emptied : {false, true}) {
    SCOPED_TRACE(emptied ? "filled, then emptied" : "filled");
    const std::string d = P(emptied ? "emptied" : "filled");
    {
      auto claim = DirClaim::Make(d, 0755);
      ASSERT_TRUE(claim);
      fill(d);
      DirClaim::Filled(d);
      if (emptied) {
        ASSERT_TRUE(RemoveAll(Join(d, "scripts")) && Remove(Join(d, "SKILL.md")));
      }
    }
    // A filled claim that ended up empty is removed as an unused one is.
    EXPECT_EQ(IsDir(d), !emptied);
    if (!emptied) {
      EXPECT_EQ(ReadFile(Join(d, "SKILL.md")).value_or(""), "cut sho");
    }
  }

  ASSERT_TRUE(MkdirAll(P("theirs/sub"), 0755));
  ASSERT_TRUE(WriteFile(P("theirs/sub/f"), "mine", 0644));
  auto taken = DirClaim::Make(P("theirs"), 0755);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(HasErrno(taken.error(), EEXIST)) << taken.error().Message();
  EXPECT_EQ(taken.error().Message(), "mkdir " + P("theirs") + ": file exists");
  EXPECT_EQ(ReadFile(P("theirs/sub/f")).value_or(""), "mine");
}

}  // namespace
}  // namespace tarnwick::base
