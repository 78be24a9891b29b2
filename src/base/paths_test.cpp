#include "base/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/dirs.h"
#include "base/file_write.h"
#include "base/tempdir.h"

namespace tarnwick::base {
namespace {

struct Case {
  std::string in;
  std::string want;
};

TEST(Paths, Clean) {
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"/", "/"},
      {"abc", "abc"},
      {"a/b/c", "a/b/c"},
      {"abc/", "abc"},
      {"./", "."},
      {"../", ".."},
      {"../../", "../.."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc//", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"/..", "/"},
      {"/../x", "/x"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/./../def", "def"},
      {"abc/../../././../def", "../../def"},
      // Names that merely begin with dots are ordinary names.
      {"..data", "..data"},
      {"a/..b/...", "a/..b/..."},
      {"a/.hidden/.", "a/.hidden"},
      // A backslash is an ordinary character on this system.
      {"a\\..\\b", "a\\..\\b"},
  };
  for (const Case& c : cases) EXPECT_EQ(Clean(c.in), c.want) << "Clean(\"" << c.in << "\")";
}

TEST(Paths, JoinNeverLetsAnAbsoluteRightSideReplaceTheLeft) {
  EXPECT_EQ(Join("/a", "/b"), "/a/b");
  EXPECT_EQ(Join("/home/u/.config", "/etc/passwd"), "/home/u/.config/etc/passwd");
  EXPECT_EQ(Join("a", "/b", "c"), "a/b/c");
  EXPECT_EQ(Join("a", "b"), "a/b");
  EXPECT_EQ(Join("a/", "b/"), "a/b");
  EXPECT_EQ(Join("/", "a"), "/a");
  EXPECT_EQ(Join("/", ""), "/");
  EXPECT_EQ(Join("a", ""), "a");
  EXPECT_EQ(Join("", "b"), "b");
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join(std::string("x"), std::string_view("y"), "z"), "x/y/z");
  // ".." is resolved lexically: Join alone is no containment check.
  EXPECT_EQ(Join("/root/skills", "../../etc"), "/etc");
  EXPECT_EQ(Join("/a", "b/../../c"), "/c");
  EXPECT_EQ(Join("/a", "..data"), "/a/..data");
}

TEST(Paths, DirBaseExt) {
  const struct {
    std::string in, dir, base, ext;
  } cases[] = {
      {"", ".", ".", ""},
      {"/", "/", "/", ""},
      {"a", ".", "a", ""},
      {"/a", "/", "a", ""},
      {"a/b", "a", "b", ""},
      {"a/b/", "a/b", "b", ""},
      {"/a//b.txt", "/a", "b.txt", ".txt"},
      {"x/archive.tar.gz", "x", "archive.tar.gz", ".gz"},
      {"dir.d/file", "dir.d", "file", ""},
      {".bashrc", ".", ".bashrc", ".bashrc"},
      {"a/../b/c.md", "b", "c.md", ".md"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Dir(c.in), c.dir) << "Dir(\"" << c.in << "\")";
    EXPECT_EQ(Base(c.in), c.base) << "Base(\"" << c.in << "\")";
    EXPECT_EQ(Ext(c.in), c.ext) << "Ext(\"" << c.in << "\")";
  }
}

// The spelled forms keep what the kernel resolves: a ".." after a linked
// directory is not Dir's to fold away.
TEST(Paths, SpelledDirAndJoin) {
  const struct {
    std::string in, dir;
  } cases[] = {
      {"a", "."},
      {"/a", "/"},
      {"/a/b", "/a"},
      {"/a/link/../b", "/a/link/.."},
      {"a//b", "a/"},
  };
  for (const auto& c : cases) EXPECT_EQ(SpelledDir(c.in), c.dir) << "SpelledDir(\"" << c.in << "\")";
  EXPECT_EQ(SpelledJoin("/", "x"), "/x");
  EXPECT_EQ(SpelledJoin("/a/link/..", "x"), "/a/link/../x");
  EXPECT_EQ(SpelledJoin("a", "b"), "a/b");
}

TEST(Paths, Rel) {
  const struct {
    std::string base, target, want;
  } ok[] = {
      {"/a", "/a", "."},
      {"/a/", "/a/./", "."},
      {"/a", "/a/b/c", "b/c"},
      {"/a/b", "/a", ".."},
      {"/a/b/c", "/a/x", "../../x"},
      {"/a", "/ab", "../ab"},
      {"/a", "/a/..data", "..data"},
      {"/", "/a/b", "a/b"},
      {"/a/b", "/", "../.."},
      {"a", "a/b", "b"},
      {".", "a", "a"},
      {"a/b", "c", "../../c"},
  };
  for (const auto& c : ok) {
    auto r = Rel(c.base, c.target);
    ASSERT_TRUE(r.has_value()) << c.base << " -> " << c.target << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.base << " -> " << c.target;
  }
  EXPECT_FALSE(Rel("/a", "b").has_value());
  EXPECT_FALSE(Rel("a", "/b").has_value());
  EXPECT_FALSE(Rel("..", "a").has_value());
}

TEST(Paths, AbsUsesTheCurrentDirectory) {
  auto wd = Getwd();
  ASSERT_TRUE(wd.has_value());
  EXPECT_EQ(*Abs("/a/./b/../c"), "/a/c");
  EXPECT_EQ(*Abs("x/../y"), Join(*wd, "y"));
  EXPECT_EQ(*Abs(""), Clean(*wd));
  EXPECT_TRUE(IsAbs("/x"));
  EXPECT_FALSE(IsAbs("x"));
  EXPECT_FALSE(IsAbs(""));
}

TEST(Paths, ValidComponentName) {
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"my-skill", true},
      {"skill_1.2", true},
      {"..data", true},
      {"...", true},
      {".hidden", true},
      {"技能", true},
      {"a b", true},
      {"", false},
      {".", false},
      {"..", false},
      {"/abs", false},
      {"a/b", false},
      {"a/", false},
      {"../x", false},
      {"a\\b", false},
      {"\\", false},
      {std::string("a\0b", 3), false},
      {std::string(1, '\0'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidComponentName(c.name), c.valid) << "\"" << c.name << "\"";
}

// A real directory tree for the containment rule:
//   root/inside/file.txt, root/..data/x, root/file.txt
//   root/out      -> <outside>            (symbolic link leaving the root)
//   root/in-link  -> inside               (symbolic link staying inside)
//   root/dangling -> <outside>/missing
//   root/loop-a   -> loop-b -> loop-a
//   <outside>/secret.txt
class Containment : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = TempDir::Create("paths-root-");
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    rootDir_.emplace(std::move(*r));
    auto o = TempDir::Create("paths-outside-");
    ASSERT_TRUE(o.has_value()) << o.error().Message();
    outDir_.emplace(std::move(*o));
    // Compare against resolved forms so a symbolic-linked TMPDIR does not matter.
    auto rootPath = CanonicalPath(rootDir_->Path());
    auto outsidePath = CanonicalPath(outDir_->Path());
    ASSERT_TRUE(rootPath && outsidePath);
    root = *rootPath;
    outside = *outsidePath;

    ASSERT_TRUE(MkdirAll(root + "/inside", 0755));
    ASSERT_TRUE(MkdirAll(root + "/..data", 0755));
    ASSERT_TRUE(WriteFile(root + "/inside/file.txt", "x", 0644));
    ASSERT_TRUE(WriteFile(root + "/..data/x", "x", 0644));
    ASSERT_TRUE(WriteFile(root + "/file.txt", "x", 0644));
    ASSERT_TRUE(WriteFile(outside + "/secret.txt", "x", 0644));
    ASSERT_EQ(::symlink(outside.c_str(), (root + "/out").c_str()), 0);
    ASSERT_EQ(::symlink("inside", (root + "/in-link").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/missing").c_str(), (root + "/dangling").c_str()), 0);
    ASSERT_EQ(::symlink("loop-b", (root + "/loop-a").c_str()), 0);
    ASSERT_EQ(::symlink("loop-a", (root + "/loop-b").c_str()), 0);
  }

  std::optional<TempDir> rootDir_, outDir_;
  std::string root, outside;
};

TEST_F(Containment, CanonicalPath) {
  // An existing path has its links resolved.
  EXPECT_EQ(CanonicalPath(root + "/in-link/file.txt").value_or("<unreadable>"), root + "/inside/file.txt");
  EXPECT_EQ(CanonicalPath(root + "/out/secret.txt").value_or("<unreadable>"), outside + "/secret.txt");
  EXPECT_EQ(CanonicalPath(root + "/inside/./../file.txt").value_or("<unreadable>"), root + "/file.txt");
  // A missing path, or one under a missing parent, keeps its absolute form
  // unchanged: the links along it are not resolved.
  EXPECT_EQ(CanonicalPath(root + "/nope").value_or("<unreadable>"), root + "/nope");
  EXPECT_EQ(CanonicalPath(root + "/out/nope/deeper").value_or("<unreadable>"), root + "/out/nope/deeper");
  EXPECT_EQ(CanonicalPath(root + "/dangling").value_or("<unreadable>"), root + "/dangling");
  EXPECT_EQ(CanonicalPath(root + "//nope/../x/").value_or("<unreadable>"), root + "/x");
  // Other failures are errors.
  auto underFile = CanonicalPath(root + "/file.txt/x");
  ASSERT_FALSE(underFile.has_value());
  EXPECT_TRUE(HasErrno(underFile.error(), ENOTDIR)) << underFile.error().Message();
  auto loop = CanonicalPath(root + "/loop-a");
  ASSERT_FALSE(loop.has_value());
  EXPECT_TRUE(HasErrno(loop.error(), ELOOP)) << loop.error().Message();
}

TEST_F(Containment, CanonicalPathMakesRelativePathsAbsolute) {
  auto wd = Getwd();
  ASSERT_TRUE(wd.has_value());
  ASSERT_EQ(::chdir(root.c_str()), 0);
  auto inLink = CanonicalPath("in-link");
  auto missing = CanonicalPath("missing/./x");
  ASSERT_EQ(::chdir(wd->c_str()), 0);
  ASSERT_TRUE(inLink && missing);
  EXPECT_EQ(*inLink, root + "/inside");
  EXPECT_EQ(*missing, root + "/missing/x");
}

TEST_F(Containment, IsWithinRoot) {
  const struct {
    std::string target;
    bool within;
  } cases[] = {
      {"", true},  // the root itself
      {"/", true},
      {"/inside", true},
      {"/inside/file.txt", true},
      {"/inside/missing/deeper", true},
      {"/..data", true},
      {"/..data/x", true},
      {"/..missing-but-dotted", true},
      {"/in-link/file.txt", true},
      {"/inside/../file.txt", true},
      {"/..", false},
      {"/../x", false},
      {"/inside/../../x", false},
      {"/out", false},
      {"/out/secret.txt", false},
      {"/loop-a", false},          // cannot be canonicalised
      {"/file.txt/x", false},      // cannot be canonicalised
      // Missing paths are compared in their unresolved absolute form, so a
      // missing name below a link is judged by where it is written.
      {"/out/missing", true},
      {"/dangling", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsWithinRoot(root, root + c.target), c.within) << "root" << c.target;
  }
  EXPECT_FALSE(IsWithinRoot(root, outside));
  EXPECT_FALSE(IsWithinRoot(root, outside + "/missing"));
  EXPECT_FALSE(IsWithinRoot(root, root + "-sibling"));
  EXPECT_FALSE(IsWithinRoot(root + "/file.txt/x", root));  // a root that fails counts as outside
}

TEST_F(Containment, RootGivenThroughASymbolicLink) {
  // outside/alias -> root: existing targets resolve to the real root...
  std::string alias = outside + "/alias";
  ASSERT_EQ(::symlink(root.c_str(), alias.c_str()), 0);
  EXPECT_TRUE(IsWithinRoot(alias, alias + "/inside/file.txt"));
  EXPECT_TRUE(IsWithinRoot(alias, root + "/inside"));
  EXPECT_FALSE(IsWithinRoot(alias, alias + "/out/secret.txt"));
  // ...while a missing target keeps the alias spelling, which is not below
  // the resolved root. Callers join relative names to the canonical root.
  EXPECT_FALSE(IsWithinRoot(alias, alias + "/new-file"));
  EXPECT_TRUE(IsWithinRoot(alias, root + "/new-file"));
}

}  // namespace
}  // namespace tarnwick::base
