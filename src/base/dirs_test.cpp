/*
 * Runs the directory functions on real trees and checks what is left on disk, the exact messages
 * and the errno values. P() turns a relative name into a path under the fixture's directory. The
 * WalkTest cases share one tree, built afresh by SetUp, which contains a link to a sibling
 * directory with a file in it; following that link would show up as an extra visit or a lost file.
 * Tests that change the current directory save it first and go back afterwards.
 */
#include "base/dirs.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_info.h"
#include "base/file_read.h"
#include "base/file_write.h"
#include "base/paths.h"
#include "base/tempdir.h"
#include "base/test_support.h"
#include "support/runner.h"
#include "support/scoped_env.h"

namespace tarnwick::base {
namespace {

class Dirs : public fstest::Fs {};

TEST_F(Dirs, MkdirAllNoFollowTrustsTheRootOnly) {
  ASSERT_TRUE(MkdirAll(P("real-root"), 0755));
  // The results are checked through real-root, which shows that the link at the root was followed
  // rather than replaced.
  ASSERT_EQ(::symlink(P("real-root").c_str(), P("root").c_str()), 0);
  // The root may be a link; everything below it is made as real directories.
  ASSERT_TRUE(MkdirAllNoFollow(P("root"), "a/b//c/", 0750));
  EXPECT_TRUE(IsDir(P("real-root/a/b/c")));
  // 0750 loses no bits to the common umask 022, so the mode arrives unchanged.
  EXPECT_EQ(perm(P("real-root/a/b")), 0750u);
  EXPECT_TRUE(MkdirAllNoFollow(P("root"), "a/b", 0755));  // already there

  ASSERT_TRUE(MkdirAll(P("outside"), 0755));
  ASSERT_EQ(::symlink(P("outside").c_str(), P("real-root/a/link").c_str()), 0);
  ASSERT_TRUE(WriteFile(P("real-root/a/file"), "x", 0644));
  struct Case {
    const char* rel;
    std::string message;
  };
  // Each message names the path only as far as the element that stopped the work: a/link/deeper
  // fails at root/a/link. In the last case "/.." is added by hand because MkdirAllNoFollow reports
  // the path uncleaned, while P() would resolve the dots.
  const Case cases[] = {
      {"a/link", "mkdir " + P("root/a/link") + ": is a symbolic link"},
      {"a/link/deeper", "mkdir " + P("root/a/link") + ": is a symbolic link"},
      {"a/file/deeper", "mkdir " + P("root/a/file") + ": not a directory"},
      {"a/../escape", "mkdir " + P("root/a") + "/..: invalid argument"},
  };
  for (const Case& c : cases) {
    auto st = MkdirAllNoFollow(P("root"), c.rel, 0755);
    ASSERT_FALSE(st) << c.rel;
    EXPECT_EQ(st.error().Message(), c.message) << c.rel;
  }
  ASSERT_TRUE(ReadDirNames(P("outside")));
  // Had a/link/deeper been followed, a directory named deeper would now stand here.
  EXPECT_TRUE(ReadDirNames(P("outside"))->empty());
  EXPECT_FALSE(Exists(P("escape")));
}

TEST_F(Dirs, MkdirAll) {
  ASSERT_TRUE(MkdirAll(P("a/b/c/"), 0750));
  EXPECT_TRUE(IsDir(P("a/b/c")));
  // Missing parents are made with the same mode as the last element.
  EXPECT_EQ(perm(P("a/b")), 0750u);
  // An existing directory returns before any mkdir, so the 0700 asked for here is not applied to
  // it.
  EXPECT_TRUE(MkdirAll(P("a/b"), 0700));  // already there
  EXPECT_TRUE(MkdirAll(P("a//b///d"), 0755));
  EXPECT_TRUE(IsDir(P("a/b/d")));

  ASSERT_TRUE(WriteFile(P("file"), "x", 0644));
  auto onFile = MkdirAll(P("file"), 0755);
  ASSERT_FALSE(onFile.has_value());
  EXPECT_EQ(onFile.error().Message(), "mkdir " + P("file") + ": not a directory");
  // The recursion climbs from file/sub/deeper to file, finds a regular file there, and that
  // ENOTDIR is handed back up unchanged.
  auto underFile = MkdirAll(P("file/sub/deeper"), 0755);
  ASSERT_FALSE(underFile.has_value());
  EXPECT_TRUE(HasErrno(underFile.error(), ENOTDIR)) << underFile.error().Message();
}

TEST_F(Dirs, ReadDirNamesSortedByBytes) {
  // The names tell byte order from dictionary order: "B" and "_" sort before "a", "-" (0x2d)
  // before "." (0x2e), and the bytes of the accented letter, above 0x7f, come last.
  for (const char* n : {"b", "a", "B", "api-design", "api", "\xc3\xa9", ".hidden", "api.md", "_x"}) {
    ASSERT_TRUE(WriteFile(P(n), "", 0644));
  }
  auto names = ReadDirNames(dir);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "B", "_x", "a", "api", "api-design", "api.md", "b",
                                              "\xc3\xa9"}));
  // The directory is opened with O_DIRECTORY, so a regular file fails at the open with ENOTDIR.
  auto bad = ReadDirNames(P("b"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(HasErrno(bad.error(), ENOTDIR));
}

class WalkTest : public fstest::Fs {
 protected:
  // The names api, api-design and api.md are chosen for their order. Sorting whole paths would put
  // "api-design" before "api/x", since "-" (0x2d) is less than "/" (0x2f); sorting within each
  // directory keeps api and its content together.
  void SetUp() override {
    fstest::Fs::SetUp();
    ASSERT_TRUE(MkdirAll(P("root/api"), 0755));
    ASSERT_TRUE(MkdirAll(P("root/api-design"), 0755));
    ASSERT_TRUE(MkdirAll(P("root/b/c"), 0755));
    ASSERT_TRUE(MkdirAll(P("elsewhere"), 0755));
    ASSERT_TRUE(WriteFile(P("root/api/x"), "", 0644));
    ASSERT_TRUE(WriteFile(P("root/api-design/y"), "", 0644));
    ASSERT_TRUE(WriteFile(P("root/api.md"), "", 0644));
    ASSERT_TRUE(WriteFile(P("root/b/c/d"), "", 0644));
    ASSERT_TRUE(WriteFile(P("root/b/e"), "", 0644));
    ASSERT_TRUE(WriteFile(P("root/z.txt"), "", 0644));
    ASSERT_TRUE(WriteFile(P("elsewhere/hidden"), "", 0644));
    ASSERT_EQ(::symlink(P("elsewhere").c_str(), P("root/link").c_str()), 0);
    root = P("root");
  }

  static char letter(FileType t) {
    switch (t) {
      case FileType::Regular: return 'f';
      case FileType::Directory: return 'd';
      case FileType::Symlink: return 'l';
      case FileType::Other: return '?';
    }
    // Reached only for a value outside the enumerators; without it the function could end without
    // returning.
    return '?';
  }

  // Walks root and records "<type> <path relative to root>" per visit.
  std::vector<std::string> walk(const std::string& from,
                                std::function<WalkAction(const std::string&)> decide = nullptr,
                                Status* result = nullptr) {
    std::vector<std::string> seen;
    Status st = Walk(from, [&](const std::string& path, FileType type) -> Result<WalkAction> {
      // Cuts off the root and its slash, so <root>/api/x becomes api/x. This holds only for paths
      // at or below root, so a walk that visits entries must start there.
      std::string rel = path == root ? "." : path.substr(root.size() + 1);
      seen.push_back(std::string(1, letter(type)) + " " + rel);
      return decide ? decide(rel) : WalkAction::Continue;
    });
    // A caller that passes result judges the status itself; without it, any failure of the walk
    // fails the test.
    if (result) *result = st;
    else EXPECT_TRUE(st.has_value()) << st.error().Message();
    return seen;
  }

  std::string root;
};

TEST_F(WalkTest, DepthFirstInPerDirectoryOrderWithoutFollowingLinks) {
  // The link appears once as "l link", and elsewhere/hidden is absent because the walk does not
  // enter it.
  EXPECT_EQ(walk(root), (std::vector<std::string>{"d .", "d api", "f api/x", "d api-design", "f api-design/y",
                                                  "f api.md", "d b", "d b/c", "f b/c/d", "f b/e", "l link",
                                                  "f z.txt"}));
}

TEST_F(WalkTest, RootThatIsALinkIsNotFollowed) {
  // Walk examines its root with lstat, so it sees the link itself, reports it once and does not
  // descend.
  ASSERT_EQ(::symlink(root.c_str(), P("root-link").c_str()), 0);
  std::vector<std::pair<std::string, FileType>> seen;
  ASSERT_TRUE(Walk(P("root-link"), [&](const std::string& p, FileType t) -> Result<WalkAction> {
    seen.emplace_back(p, t);
    return WalkAction::Continue;
  }));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, P("root-link"));
  EXPECT_EQ(seen[0].second, FileType::Symlink);
}

// The callback runs before its action takes effect, so the entry that triggers a skip or a stop is
// itself in the expected list. Only what would have followed it is missing.
TEST_F(WalkTest, SkipDirStopAndErrors) {
  // SkipDir on a directory skips its content only.
  EXPECT_EQ(walk(root, [](const std::string& rel) { return rel == "api" || rel == "b" ? WalkAction::SkipDir
                                                                                     : WalkAction::Continue; }),
            (std::vector<std::string>{"d .", "d api", "d api-design", "f api-design/y", "f api.md", "d b",
                                      "l link", "f z.txt"}));
  // SkipDir on a file skips the rest of its directory, and the walk goes on above.
  EXPECT_EQ(walk(root, [](const std::string& rel) { return rel == "b/c/d" ? WalkAction::SkipDir
                                                                         : WalkAction::Continue; }),
            (std::vector<std::string>{"d .", "d api", "f api/x", "d api-design", "f api-design/y", "f api.md",
                                      "d b", "d b/c", "f b/c/d", "f b/e", "l link", "f z.txt"}));
  // api.md lies directly in the root, so skipping the rest of its directory drops b, link and
  // z.txt. The walk then ends, still with success.
  EXPECT_EQ(walk(root, [](const std::string& rel) { return rel == "api.md" ? WalkAction::SkipDir
                                                                          : WalkAction::Continue; }),
            (std::vector<std::string>{"d .", "d api", "f api/x", "d api-design", "f api-design/y", "f api.md"}));
  // Stop ends the walk with success, also from deep inside.
  EXPECT_EQ(walk(root, [](const std::string& rel) { return rel == "b/c" ? WalkAction::Stop
                                                                       : WalkAction::Continue; }),
            (std::vector<std::string>{"d .", "d api", "f api/x", "d api-design", "f api-design/y", "f api.md",
                                      "d b", "d b/c"}));
  // A callback error ends the walk and is returned.
  std::vector<std::string> seen;
  Status st = Walk(root, [&](const std::string& path, FileType) -> Result<WalkAction> {
    seen.push_back(path);
    if (path == Join(root, "api-design/y")) return Fail("bad file");
    return WalkAction::Continue;
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "bad file");
  EXPECT_EQ(seen.back(), Join(root, "api-design/y"));
  // The five are the root, api, api/x, api-design and api-design/y; nothing is visited after the
  // error.
  EXPECT_EQ(seen.size(), 5u);

  Status missing;
  // The lstat fails before any callback, so the helper never has to shorten a path outside root.
  walk(P("nope"), nullptr, &missing);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "lstat " + P("nope") + ": no such file or directory");
}

TEST_F(WalkTest, RemoveAllDoesNotFollowLinks) {
  ASSERT_TRUE(RemoveAll(root));
  EXPECT_FALSE(Exists(root));
  EXPECT_FALSE(IsSymlink(root));
  // The link inside the tree was unlinked as an entry of its own; entering it would have deleted
  // this file.
  EXPECT_TRUE(IsRegular(P("elsewhere/hidden")));
  EXPECT_TRUE(RemoveAll(P("never-was")));
  // An empty path succeeds without touching the file system.
  EXPECT_TRUE(RemoveAll(""));
  // A single file and a link to a directory.
  ASSERT_EQ(::symlink(P("elsewhere").c_str(), P("dirlink").c_str()), 0);
  // The first unlinkat removes the link itself, so the directory behind it is never opened.
  ASSERT_TRUE(RemoveAll(P("dirlink")));
  EXPECT_FALSE(IsSymlink(P("dirlink")));
  EXPECT_TRUE(IsRegular(P("elsewhere/hidden")));
  ASSERT_TRUE(RemoveAll(P("elsewhere/hidden")));
  EXPECT_FALSE(Exists(P("elsewhere/hidden")));
}

TEST_F(WalkTest, RemoveAllRefusesDotSpellings) {
  // Each names an existing directory whose content must survive.
  ASSERT_TRUE(WriteFile(P("elsewhere/keep"), "x", 0644));
  // Saved because the relative cases need elsewhere as the current directory.
  auto wd = Getwd();
  ASSERT_TRUE(wd.has_value());
  ASSERT_EQ(::chdir(P("elsewhere").c_str()), 0);
  // Spelled out by hand: P() would clean the dots away.
  const std::string e = dir + "/elsewhere";
  // The refusal looks only at the text of the last element once trailing slashes are gone: "/.//"
  // is reduced to "/." and ends in ".", and "/sub/.." is refused although no sub was made.
  const std::string cases[] = {".", "./", e + "/.", e + "/sub/..", e + "/.//", ".."};
  for (const std::string& c : cases) {
    auto st = RemoveAll(c);
    ASSERT_FALSE(st.has_value()) << c;
    EXPECT_TRUE(HasErrno(st.error(), EINVAL)) << c << ": " << st.error().Message();
    EXPECT_EQ(st.error().Message(), "remove " + c + ": invalid argument");
  }
  ASSERT_EQ(::chdir(wd->c_str()), 0);
  EXPECT_TRUE(IsRegular(P("elsewhere/keep")));
  EXPECT_TRUE(IsRegular(P("elsewhere/hidden")));
  // Names that merely begin with dots are ordinary.
  ASSERT_TRUE(MkdirAll(P("elsewhere/..data"), 0755));
  // The last element is compared whole, so "..data" does not match "..".
  EXPECT_TRUE(RemoveAll(P("elsewhere/..data")));
  EXPECT_FALSE(Exists(P("elsewhere/..data")));
}

// An immutable file cannot be unlinked (EPERM, as in a sticky directory of
// someone else); the error says so instead of "not a directory".
TEST_F(WalkTest, RemoveAllReportsAFileItMayNotRemove) {
  // The locked file lies two levels down, so its error has to survive the return through sub and
  // tree.
  ASSERT_TRUE(MkdirAll(P("tree/sub"), 0755));
  ASSERT_TRUE(WriteFile(P("tree/sub/locked"), "x", 0644));
  int fd = ::open(P("tree/sub/locked").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int flags = 0;
  // Reads the flags, adds the immutable bit and writes them back. If the read fails, && stops
  // before the write; the comma expression yields the result of the write alone. Either failure
  // leaves immutable false and the test is skipped.
  bool immutable = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                   (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  ::close(fd);
  if (!immutable) GTEST_SKIP() << "this file system or user cannot make a file immutable";
  auto st = RemoveAll(P("tree"));
  // Undo before asserting, so the fixture can clean up.
  fd = ::open(P("tree/sub/locked").c_str(), O_RDONLY | O_CLOEXEC);
  // Clears just the one bit and keeps the other flags as they were read.
  flags &= ~FS_IMMUTABLE_FL;
  if (fd >= 0) {
    (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    ::close(fd);
  }
  ASSERT_FALSE(st);
  // unlinkat gives EPERM, which might also mean a directory, so removeAt tries to open the name as
  // one. That gives ENOTDIR, and the first refusal is reported. sub and tree then cannot be
  // removed either, but the earlier error is kept.
  EXPECT_EQ(st.error().Message(), "unlinkat " + P("tree/sub/locked") + ": operation not permitted");
  EXPECT_TRUE(HasErrno(st.error(), EPERM));
}

TEST_F(Dirs, RemoveAndRename) {
  ASSERT_TRUE(WriteFile(P("f"), "x", 0644));
  ASSERT_TRUE(MkdirAll(P("d/sub"), 0755));
  ASSERT_TRUE(Rename(P("f"), P("g")));
  EXPECT_FALSE(Exists(P("f")));
  EXPECT_EQ(ReadFile(P("g")).value_or("<unreadable>"), "x");
  EXPECT_TRUE(Remove(P("g")));
  EXPECT_FALSE(Exists(P("g")));
  // unlink refuses the directory, then rmdir says ENOTEMPTY; as that is not ENOTDIR, it replaces
  // unlink's error in the message.
  auto notEmpty = Remove(P("d"));
  ASSERT_FALSE(notEmpty.has_value());
  EXPECT_EQ(notEmpty.error().Message(), "remove " + P("d") + ": directory not empty");
  EXPECT_TRUE(Remove(P("d/sub")));
  auto missing = Remove(P("none"));
  ASSERT_FALSE(missing.has_value());
  // unlink and rmdir both say ENOENT here. Unlike RemoveAll, Remove treats a missing path as a
  // failure.
  EXPECT_TRUE(IsNotExist(missing.error()));
}


TEST(Env, HomeDirAndTempDirFromEnvironment) {
  testsupport::ScopedEnv env;
  env.Set("HOME", "/home/someone");
  EXPECT_EQ(HomeDir(), "/home/someone");
  env.Unset("HOME");
  // getenv returns null for an unset variable, and HomeDir turns that into an empty string.
  EXPECT_EQ(HomeDir(), "");

  env.Set("TMPDIR", "/var/scratch");
  EXPECT_EQ(SystemTempDir(), "/var/scratch");
  // An empty TMPDIR does not count as a directory; the fallback is /tmp.
  env.Set("TMPDIR", "");
  EXPECT_EQ(SystemTempDir(), "/tmp");
}

TEST(Env, Getwd) {
  auto t = TempDir::Create("tw-wd-");
  ASSERT_TRUE(t.has_value());
  auto before = Getwd();
  ASSERT_TRUE(before.has_value());
  ASSERT_EQ(::chdir(t->Path().c_str()), 0);
  auto inside = Getwd();
  // Goes back before the assertions, so a failed one cannot leave later tests inside the temporary
  // directory.
  ASSERT_EQ(::chdir(before->c_str()), 0);
  ASSERT_TRUE(inside.has_value());
  // getcwd reports a path with symbolic links resolved, so the temporary path must be made
  // canonical before the two are compared.
  EXPECT_EQ(*inside, CanonicalPath(t->Path()).value_or("<unreadable>"));
}


}  // namespace
}  // namespace tarnwick::base
