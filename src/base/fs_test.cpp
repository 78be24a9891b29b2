/*
 * Runs the file helpers of base against a real file system and checks what they leave on disk:
 * content, mode bits, inodes, links and stray temporary files, along with the exact text and errno
 * of failures. A fixture gives each test a directory of its own; the test lays out files, links
 * and FIFOs there, often with raw system calls, calls a helper and looks at the result. A derived
 * fixture adds a fixed tree and records the visits of a walk as short strings. Some tests change
 * state that belongs to the whole process, such as the umask or the working directory, so the
 * order of setting, restoring and asserting matters there.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "support/file_size_limit.h"
#include "support/runner.h"
#include "support/scoped_env.h"

namespace tarnwick::base {
namespace {

// gtest makes a new fixture object for each test, so files never carry over between tests. The
// directory lives as long as tmp_: destroying the fixture removes it with whatever the test left
// inside.
class Fs : public ::testing::Test {
 protected:
  // The umask is fixed first because many expected modes depend on it: a file asked for with 0666
  // comes out as 0666 & ~022 = 0644. Under a different inherited umask those checks would fail.
  void SetUp() override {
    ::umask(022);
    auto t = TempDir::Create("fs-test-");
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an empty dir
    // and builds its paths outside the temporary directory.
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    // Moving hands over the duty to remove the directory: a moved-from TempDir has an empty path,
    // so the local going out of scope leaves the new directory in place.
    tmp_.emplace(std::move(*t));
    dir = tmp_->Path();
  }

  // Join also cleans the result, so dots and doubled slashes in rel do not survive. Tests that
  // need such spellings to reach the helper append them by hand.
  std::string P(std::string_view rel) const { return Join(dir, rel); }

  // Uses stat, not lstat, so for a link it reports the bits of the file behind it. The mask keeps
  // the setuid, setgid and sticky bits too, so a stray one would show up in a comparison.
  mode_t perm(const std::string& path) const {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  // Names in d that look like leftovers of an atomic write.
  std::vector<std::string> leftovers(const std::string& d) const {
    std::vector<std::string> out;
    auto names = ReadDirNames(d);
    EXPECT_TRUE(names.has_value());
    // Looks at one directory only, without descending. A test whose write could put its temporary
    // file in one of several directories has to ask about each of them.
    for (const auto& n : *names) {
      if (n.find(".tmp-") != std::string::npos) out.push_back(n);
    }
    return out;
  }

  // Optional because the directory can only be made in SetUp, where a failure can be reported, and
  // not while the fixture is being constructed.
  std::optional<TempDir> tmp_;
  std::string dir;
};

TEST_F(Fs, ReadFileAndLimit) {
  std::string data(200000, 'q');
  // A zero byte in the middle shows that content is carried by length: code that treated the data
  // as a C string would stop at 123456 of the 200000 bytes.
  data[123456] = '\0';
  ASSERT_TRUE(WriteFile(P("f"), data, 0644));
  EXPECT_EQ(*ReadFile(P("f")), data);
  // Here a limit cuts the content short and is no error, unlike ReadRegularFile below. A limit one
  // past the size returns the whole file, and a limit of 0 gives an empty string that still counts
  // as success.
  EXPECT_EQ(*ReadFileLimit(P("f"), 10), data.substr(0, 10));
  EXPECT_EQ(*ReadFileLimit(P("f"), data.size() + 1), data);
  EXPECT_EQ(*ReadFileLimit(P("f"), 0), "");
  ASSERT_TRUE(WriteFile(P("empty"), "", 0644));
  EXPECT_EQ(*ReadFile(P("empty")), "");
}

// The limit is inclusive: the ten bytes of doc pass with limit 10 and fail with limit 9. The
// special files are there because reading them carelessly would hang the test: a plain open of a
// FIFO for reading waits for a writer, and /dev/zero has no end.
TEST_F(Fs, ReadRegularFileRefusesSpecialFilesAndLargeOnes) {
  ASSERT_TRUE(WriteFile(P("doc"), "0123456789", 0644));
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", P("zero").c_str()), 0);
  ASSERT_EQ(::symlink("doc", P("link").c_str()), 0);
  ASSERT_TRUE(MkdirAll(P("sub"), 0755));
  struct Case {
    std::string path;
    size_t limit;
    std::string want;  // the content, or the error when err is set
    bool err;
    int errnum;
  };
  // The directory row has its own text, "is a directory" with EISDIR, while the FIFO and the
  // device share "not a regular file" with EINVAL.
  const Case cases[] = {
      {P("doc"), 10, "0123456789", false, 0},
      {P("link"), 100, "0123456789", false, 0},  // a link to a regular file is read
      {P("doc"), 9, "read " + P("doc") + ": file too large (limit 9 bytes)", true, EFBIG},
      // Neither blocks nor runs out of memory.
      {P("fifo"), 100, "read " + P("fifo") + ": not a regular file", true, EINVAL},
      {P("zero"), 1 << 30, "read " + P("zero") + ": not a regular file", true, EINVAL},
      {P("sub"), 100, "read " + P("sub") + ": is a directory", true, EISDIR},
      {P("missing"), 100, "open " + P("missing") + ": no such file or directory", true, ENOENT},
  };
  for (const auto& c : cases) {
    auto got = ReadRegularFile(c.path, c.limit);
    if (!c.err) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
      continue;
    }
    // The fatal form is needed before got.error() is used, since the error exists only when the
    // result holds no value. Text and errno are checked separately because callers may branch on
    // the errno alone.
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_TRUE(HasErrno(got.error(), c.errnum)) << c.path;
  }
}

// Truncated tells whether the file held more than was returned, not whether the limit was reached:
// ten bytes with limit 10 give false, with limit 4 they give "0123" and true. With limit 0 the
// data is empty, and the flag is then the one sign that the file has content.
TEST_F(Fs, ReadFilePrefixCutsAtTheLimitAndReadsOnlyRegularFiles) {
  ASSERT_TRUE(WriteFile(P("doc"), "0123456789", 0644));
  ASSERT_EQ(::symlink("doc", P("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0644), 0);
  struct Case {
    std::string path;
    size_t limit;
    FinalLink link;
    std::string want;  // the prefix, or the error when errnum is set
    bool truncated;
    int errnum;
  };
  // The two link rows differ only in FinalLink: Follow reads the target, Refuse fails with ELOOP
  // already at the open, which is why that message starts with "open" and the one for the FIFO
  // with "read".
  const Case cases[] = {
      {P("doc"), 4, FinalLink::Follow, "0123", true, 0},
      {P("doc"), 10, FinalLink::Follow, "0123456789", false, 0},
      {P("doc"), 11, FinalLink::Follow, "0123456789", false, 0},
      {P("doc"), 0, FinalLink::Follow, "", true, 0},
      {P("link"), 3, FinalLink::Follow, "012", true, 0},
      {P("link"), 3, FinalLink::Refuse, "open " + P("link") + ": too many levels of symbolic links", false, ELOOP},
      {P("fifo"), 3, FinalLink::Follow, "read " + P("fifo") + ": not a regular file", false, EINVAL},
      {P("missing"), 3, FinalLink::Follow, "open " + P("missing") + ": no such file or directory", false, ENOENT},
  };
  for (const auto& c : cases) {
    auto got = ReadFilePrefix(c.path, c.limit, c.link);
    // An errnum of 0 marks a row that succeeds, so want is then the data and otherwise the error
    // text.
    if (c.errnum == 0) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().Message();
      EXPECT_EQ(got->Data, c.want) << c.path << " " << c.limit;
      EXPECT_EQ(got->Truncated, c.truncated) << c.path << " " << c.limit;
      continue;
    }
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_TRUE(HasErrno(got.error(), c.errnum)) << c.path;
  }
}

TEST_F(Fs, ReadErrorsNameOperationAndPath) {
  auto missing = ReadFile(P("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "open " + P("nope") + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(missing.error()));
  // Linux lets a directory be opened read-only and fails only the read, with EISDIR. The message
  // therefore names "read" here, but "open" for the missing file above.
  auto isDir = ReadFile(dir);
  ASSERT_FALSE(isDir.has_value());
  EXPECT_EQ(isDir.error().Message(), "read " + dir + ": is a directory");
}

TEST_F(Fs, WriteFileModeAndTruncation) {
  ASSERT_TRUE(WriteFile(P("f"), "long content", 0666));
  EXPECT_EQ(perm(P("f")), 0644u);  // umask applies to a new file
  // The second text is shorter on purpose. Without truncation the file would hold "shortcontent",
  // the old tail behind the five new bytes. The 0600 is ignored because a mode counts only when
  // the file is created.
  ASSERT_TRUE(WriteFile(P("f"), "short", 0600));
  EXPECT_EQ(*ReadFile(P("f")), "short");
  EXPECT_EQ(perm(P("f")), 0644u);  // an existing file keeps its bits
  auto bad = WriteFile(P("missing-dir/f"), "x", 0644);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "open " + P("missing-dir/f") + ": no such file or directory");
}

TEST_F(Fs, WriteFileAtomicNewAndExisting) {
  ASSERT_TRUE(WriteFileAtomic(P("new.json"), "{}", 0600));
  EXPECT_EQ(*ReadFile(P("new.json")), "{}");
  EXPECT_EQ(perm(P("new.json")), 0600u);

  ASSERT_TRUE(WriteFile(P("old.json"), "old", 0644));
  // 0604 differs both from the 0644 the file was made with and from the 0600 passed below, so the
  // final check can tell which of them the replacement took.
  ASSERT_EQ(::chmod(P("old.json").c_str(), 0604), 0);
  ASSERT_TRUE(WriteFileAtomic(P("old.json"), "new content", 0600));
  EXPECT_EQ(*ReadFile(P("old.json")), "new content");
  EXPECT_EQ(perm(P("old.json")), 0604u);  // the existing mode is kept, not the given one
  EXPECT_TRUE(leftovers(dir).empty());
}

// The replacement has to happen at the end of the link chain. Renaming over the name given would
// turn the link into a plain file and leave real/settings.json with its old content.
TEST_F(Fs, WriteFileAtomicWritesThroughSymbolicLinks) {
  ASSERT_TRUE(MkdirAll(P("real"), 0755));
  ASSERT_TRUE(WriteFile(P("real/settings.json"), "old", 0644));
  ASSERT_EQ(::chmod(P("real/settings.json").c_str(), 0640), 0);
  // A chain with relative link texts: top -> sub/mid -> ../real/settings.json
  ASSERT_TRUE(MkdirAll(P("sub"), 0755));
  // A relative link text is resolved from the directory holding the link, so ../real here starts
  // at sub, not at the directory of top. Resolving it from the wrong place would miss the file.
  ASSERT_EQ(::symlink("../real/settings.json", P("sub/mid").c_str()), 0);
  ASSERT_EQ(::symlink("sub/mid", P("top").c_str()), 0);

  ASSERT_TRUE(WriteFileAtomic(P("top"), "new", 0600));
  EXPECT_TRUE(IsSymlink(P("top")));
  EXPECT_TRUE(IsSymlink(P("sub/mid")));
  EXPECT_EQ(*ReadFile(P("real/settings.json")), "new");
  EXPECT_EQ(perm(P("real/settings.json")), 0640u);
  // The directories of the first link, the second link and the target are each checked, since a
  // temporary file could have been left beside any step of the chain.
  EXPECT_TRUE(leftovers(dir).empty());
  EXPECT_TRUE(leftovers(P("sub")).empty());
  EXPECT_TRUE(leftovers(P("real")).empty());

  // A dangling link: its target is created and the link kept.
  ASSERT_EQ(::symlink("real/created.json", P("dangling").c_str()), 0);
  // No file exists at the end of this link, so there is no mode to keep and the 0600 passed in is
  // used. The directory real must exist already.
  ASSERT_TRUE(WriteFileAtomic(P("dangling"), "made", 0600));
  EXPECT_TRUE(IsSymlink(P("dangling")));
  EXPECT_EQ(*ReadFile(P("real/created.json")), "made");
  EXPECT_EQ(perm(P("real/created.json")), 0600u);
}

TEST_F(Fs, WriteFileAtomicFailureLeavesNoTempFile) {
  // Rename fails after the temporary file was written: a directory is in the way.
  ASSERT_TRUE(MkdirAll(P("target/child"), 0755));
  // rename cannot put a file over a directory, so the failure comes after the data has been
  // written. The error names the target rather than the temporary file, and the temporary file
  // must be gone.
  auto onDir = WriteFileAtomic(P("target"), "data", 0644);
  ASSERT_FALSE(onDir.has_value());
  EXPECT_EQ(onDir.error().Message(), "rename " + P("target") + ": is a directory");
  EXPECT_TRUE(leftovers(dir).empty());
  EXPECT_TRUE(IsDir(P("target/child")));

  // The temporary file cannot be made: the parent is a file.
  ASSERT_TRUE(WriteFile(P("plain"), "keep", 0644));
  // ENOTDIR comes from using a file as a directory in the path. The file standing in for the
  // parent has to keep its content.
  auto underFile = WriteFileAtomic(P("plain/x"), "data", 0644);
  ASSERT_FALSE(underFile.has_value());
  EXPECT_TRUE(HasErrno(underFile.error(), ENOTDIR)) << underFile.error().Message();
  EXPECT_EQ(*ReadFile(P("plain")), "keep");
  EXPECT_TRUE(leftovers(dir).empty());

  // A link loop cannot be followed; nothing is written.
  ASSERT_EQ(::symlink("loop2", P("loop1").c_str()), 0);
  ASSERT_EQ(::symlink("loop1", P("loop2").c_str()), 0);
  // The two links name each other, so following them never reaches a file. The helper has to give
  // up with ELOOP and must not replace loop1 itself, which is still a link afterwards.
  auto loop = WriteFileAtomic(P("loop1"), "data", 0644);
  ASSERT_FALSE(loop.has_value());
  EXPECT_TRUE(HasErrno(loop.error(), ELOOP)) << loop.error().Message();
  EXPECT_TRUE(IsSymlink(P("loop1")));
  EXPECT_TRUE(leftovers(dir).empty());
}

TEST_F(Fs, CreateExclusive) {
  ASSERT_TRUE(CreateExclusive(P("marker"), "pid 1\n", 0600));
  EXPECT_EQ(*ReadFile(P("marker")), "pid 1\n");
  EXPECT_EQ(perm(P("marker")), 0600u);

  // The second call must lose and change nothing: the marker still holds the first pid, so a
  // caller can tell from EEXIST that somebody else got there first.
  auto again = CreateExclusive(P("marker"), "pid 2\n", 0600);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(HasErrno(again.error(), EEXIST));
  EXPECT_EQ(again.error().Message(), "open " + P("marker") + ": file exists");
  EXPECT_EQ(*ReadFile(P("marker")), "pid 1\n");

  // A dangling link counts as present; its target is never created.
  ASSERT_EQ(::symlink("elsewhere", P("link").c_str()), 0);
  auto viaLink = CreateExclusive(P("link"), "x", 0600);
  ASSERT_FALSE(viaLink.has_value());
  EXPECT_TRUE(HasErrno(viaLink.error(), EEXIST));
  EXPECT_FALSE(Exists(P("elsewhere")));

  // Missing parents are not created. The result is a not-exist error, distinct from the EEXIST
  // that means the name is taken.
  auto noDir = CreateExclusive(P("missing/marker"), "x", 0600);
  ASSERT_FALSE(noDir.has_value());
  EXPECT_TRUE(IsNotExist(noDir.error()));
  EXPECT_TRUE(leftovers(dir).empty());
}

// The entry at the name is replaced, never opened for writing. Writing in place would change
// outside/victim through the link or the hard link, create outside/new through the dangling link,
// or block on the FIFO.
TEST_F(Fs, WriteFileAtomicNoFollowReplacesWhateverIsAtTheName) {
  ASSERT_TRUE(MkdirAll(P("outside"), 0755));
  ASSERT_TRUE(WriteFile(P("outside/victim"), "precious", 0600));
  ASSERT_TRUE(MkdirAll(P("loop"), 0755));
  ASSERT_EQ(::mkfifo(P("loop/fifo").c_str(), 0644), 0);
  ASSERT_TRUE(WriteFile(P("loop/plain"), "old", 0644));
  ASSERT_EQ(::chmod(P("loop/plain").c_str(), 0604), 0);
  // A file planted open to everyone, and (with privilege) owned by another
  // user: neither its bits nor its owner carry over to the file written.
  ASSERT_TRUE(WriteFile(P("loop/open"), "planted", 0644));
  ASSERT_EQ(::chmod(P("loop/open").c_str(), 0666), 0);
  // Giving a file to another user needs privilege, so without it the row for "open" checks the
  // mode bits only.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(P("loop/open").c_str(), 65534, 65534), 0);
  }
  // A hard link is the same inode under another name, so lstat shows a regular file and a check
  // for links alone would not notice it. Only making a new inode protects the other name.
  ASSERT_EQ(::link(P("outside/victim").c_str(), P("loop/hard").c_str()), 0);
  ASSERT_EQ(::symlink(P("outside/victim").c_str(), P("loop/link").c_str()), 0);
  ASSERT_EQ(::symlink(P("outside/new").c_str(), P("loop/dangling").c_str()), 0);
  // Whatever stands at the name, the file written is a new one of ours with
  // the mode asked for.
  for (const char* name : {"link", "dangling", "hard", "fifo", "plain", "open", "fresh"}) {
    const std::string path = P(std::string("loop/") + name);
    ASSERT_TRUE(WriteFileAtomicNoFollow(path, "ours", 0600)) << name;
    // Lstat looks at the entry itself. Stat would follow a link that was left in place and report
    // a regular file although nothing had been replaced.
    auto info = Lstat(path);
    ASSERT_TRUE(info) << name;
    EXPECT_TRUE(info->IsRegular()) << name;
    EXPECT_EQ(*ReadFile(path), "ours") << name;
    EXPECT_EQ(perm(path), 0600u) << name;
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid()) << name;
    // A link count of 1 proves that the file is a new inode and not the one shared with
    // outside/victim.
    EXPECT_EQ(st.st_nlink, 1u) << name;
  }
  // A file of our own, written again, also takes the mode asked for.
  ASSERT_TRUE(WriteFileAtomicNoFollow(P("loop/fresh"), "again", 0644));
  EXPECT_EQ(perm(P("loop/fresh")), 0644u);
  EXPECT_EQ(*ReadFile(P("outside/victim")), "precious");
  EXPECT_FALSE(Exists(P("outside/new")));
  EXPECT_TRUE(leftovers(P("loop")).empty());

  ASSERT_TRUE(MkdirAll(P("loop/dir/child"), 0755));
  // A directory is the one thing at the name that is not replaced: the rename fails with EISDIR
  // and the temporary file is removed.
  auto onDir = WriteFileAtomicNoFollow(P("loop/dir"), "x", 0600);
  ASSERT_FALSE(onDir);
  EXPECT_EQ(onDir.error().Message(), "rename " + P("loop/dir") + ": is a directory");
  EXPECT_TRUE(leftovers(P("loop")).empty());
}

TEST_F(Fs, AnUnsyncedReplaceKeepsTheLinkRule) {
  ASSERT_TRUE(WriteFile(P("victim"), "precious", 0600));
  ASSERT_EQ(::symlink(P("victim").c_str(), P("state").c_str()), 0);
  // The first write meets the link and the second the regular file that took its place, so both
  // kinds of replacement run without the flush.
  ASSERT_TRUE(WriteFileAtomicNoFollow(P("state"), "one", 0600, Durability::Unsynced));
  ASSERT_TRUE(WriteFileAtomicNoFollow(P("state"), "two", 0600, Durability::Unsynced));
  EXPECT_FALSE(IsSymlink(P("state")));
  EXPECT_EQ(*ReadFile(P("state")), "two");
  EXPECT_EQ(*ReadFile(P("victim")), "precious");
  EXPECT_TRUE(leftovers(dir).empty());
}

// Flushed or not, an exclusive create appears complete or not at all, never
// replaces what is there (a link included) and leaves no temporary file.
TEST_F(Fs, AnExclusiveCreateKeepsItsRulesWithEitherDurability) {
  ASSERT_TRUE(WriteFile(P("victim"), "precious", 0600));
  // Durability may change only what is flushed, so the same checks run for both values. The trace
  // adds the current value to any failure message.
  for (Durability d : {Durability::Synced, Durability::Unsynced}) {
    SCOPED_TRACE(d == Durability::Synced ? "synced" : "unsynced");
    // Clears what the previous round left. In the first round there is nothing at the name, which
    // RemoveAll counts as success.
    ASSERT_TRUE(RemoveAll(P("loop")));
    ASSERT_TRUE(MkdirAll(P("loop"), 0755));
    ASSERT_TRUE(CreateExclusive(P("loop/marker"), "1\n", 0640, d));
    EXPECT_EQ(*ReadFile(P("loop/marker")), "1\n");
    EXPECT_EQ(perm(P("loop/marker")), 0640u);
    auto again = CreateExclusive(P("loop/marker"), "2\n", 0644, d);
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(HasErrno(again.error(), EEXIST));
    EXPECT_EQ(*ReadFile(P("loop/marker")), "1\n");
    ASSERT_EQ(::symlink(P("victim").c_str(), P("loop/held").c_str()), 0);
    auto viaLink = CreateExclusive(P("loop/held"), "x", 0644, d);
    ASSERT_FALSE(viaLink.has_value());
    EXPECT_TRUE(HasErrno(viaLink.error(), EEXIST));
    EXPECT_TRUE(IsSymlink(P("loop/held")));
    EXPECT_TRUE(leftovers(P("loop")).empty());
  }
  EXPECT_EQ(*ReadFile(P("victim")), "precious");
}

TEST_F(Fs, WriteNewFileCreatesOnlyAFreeName) {
  // The umask applies here, 0666 becoming 0644, as for a file that WriteFile creates.
  ASSERT_TRUE(WriteNewFile(P("fresh"), "new", 0666));
  EXPECT_EQ(ReadFile(P("fresh")).value(), "new");
  EXPECT_EQ(perm(P("fresh")), 0644u);
  // Whatever is at the name is left alone, never written through.
  ASSERT_TRUE(WriteFile(P("outside"), "keep", 0644));
  ASSERT_EQ(::symlink(P("outside").c_str(), P("link").c_str()), 0);
  ASSERT_EQ(::symlink(P("missing").c_str(), P("dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0644), 0);
  // Each kind of entry counts as taken, a dangling link included: "missing" must not come into
  // being through it. The FIFO has to be refused with EEXIST at once and not waited on.
  for (const char* name : {"fresh", "link", "dangling", "fifo"}) {
    auto st = WriteNewFile(P(name), "planted over", 0666);
    ASSERT_FALSE(st) << name;
    EXPECT_TRUE(HasErrno(st.error(), EEXIST)) << name << ": " << st.error().Message();
  }
  EXPECT_EQ(ReadFile(P("fresh")).value(), "new");
  EXPECT_EQ(ReadFile(P("outside")).value(), "keep");
  EXPECT_FALSE(Exists(P("missing")));
}

TEST_F(Fs, AppendFileNeverBlocksNorFollowsALink) {
  ASSERT_TRUE(WriteFile(P("victim"), "precious", 0644));
  // Missing: made, and reported as made so the caller can write a header.
  {
    // The inner blocks end the life of each AppendFile before the next open, so the second one
    // finds an existing file, reports Created() as false and adds after the first line.
    auto f = AppendFile::Open(P("log"), 0640);
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_TRUE(f->Created());
    ASSERT_TRUE(f->Write("one\n"));
  }
  EXPECT_EQ(perm(P("log")), 0640u);
  {
    auto f = AppendFile::Open(P("log"), 0600);
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->Created());
    ASSERT_TRUE(f->Write("two\n"));
    ASSERT_TRUE(f->Close());
  }
  EXPECT_EQ(*ReadFile(P("log")), "one\ntwo\n");

  // A link (to a file, or dangling) is replaced by a new file of our own.
  for (const char* target : {"victim", "nowhere"}) {
    ASSERT_EQ(::symlink(P(target).c_str(), P("linked").c_str()), 0);
    auto f = AppendFile::Open(P("linked"), 0644);
    ASSERT_TRUE(f) << target;
    EXPECT_TRUE(f->Created()) << target;
    ASSERT_TRUE(f->Write("row\n"));
    EXPECT_FALSE(IsSymlink(P("linked"))) << target;
    // Read while f is still open, so this also shows that Write hands its bytes to the kernel and
    // does not hold them back until Close.
    EXPECT_EQ(*ReadFile(P("linked")), "row\n") << target;
    // Frees the name so that the next round can put its link there; symlink fails on a name that
    // exists.
    ASSERT_TRUE(Remove(P("linked")));
  }
  EXPECT_EQ(*ReadFile(P("victim")), "precious");
  EXPECT_FALSE(Exists(P("nowhere")));

  // A hard link to a file elsewhere is not appended through either: the name
  // gets a file of its own holding a copy of the content, and the other name
  // keeps what it held.
  ASSERT_EQ(::link(P("victim").c_str(), P("hard").c_str()), 0);
  {
    auto f = AppendFile::Open(P("hard"), 0644);
    ASSERT_TRUE(f) << f.error().Message();
    // The file at the name is new, yet Created() is false because it already holds the earlier
    // content. A caller that writes a header into created files would otherwise put one in the
    // middle.
    EXPECT_FALSE(f->Created());
    ASSERT_TRUE(f->Write("row\n"));
  }
  EXPECT_EQ(*ReadFile(P("hard")), "preciousrow\n");
  EXPECT_EQ(*ReadFile(P("victim")), "precious");
  EXPECT_NE(Lstat(P("victim"))->ino, Lstat(P("hard"))->ino);

  // A FIFO (nobody reading it) and a directory are refused at once.
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0644), 0);
  // A write-only open of a FIFO normally waits for a reader. Nobody reads here, so a blocking open
  // would hang the test instead of failing it.
  auto fifo = AppendFile::Open(P("fifo"), 0644);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().Message(), "open " + P("fifo") + ": not a regular file");
  ASSERT_TRUE(MkdirAll(P("dir"), 0755));
  auto dirOpen = AppendFile::Open(P("dir"), 0644);
  ASSERT_FALSE(dirOpen);
  EXPECT_TRUE(HasErrno(dirOpen.error(), EISDIR)) << dirOpen.error().Message();
  EXPECT_TRUE(IsDir(P("dir")));
}

// A log that a `cp -al` snapshot shares keeps its history at its name: the
// append goes to a copy, and the snapshot's name still holds the old content.
// The copy has the mode asked for, but never a bit more than the file had.
TEST_F(Fs, AppendFileToAHardLinkedLogCopiesItFirst) {
  // The expected mode is the bits that both sides allow, had & asked: 0600 & 0644 = 0600 keeps a
  // private file private, and 0666 & 0644 = 0644 drops the write bits nobody asked for.
  struct Case {
    const char* name;
    mode_t had, asked, want;
  };
  const std::vector<Case> cases = {
      {"a log of the usual mode", 0644, 0644, 0644},
      {"a private file stays private", 0600, 0644, 0600},
      {"a planted open file gets no more than asked", 0666, 0644, 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(MkdirAll(P("skill"), 0755));
    ASSERT_TRUE(MkdirAll(P("snapshot"), 0755));
    ASSERT_TRUE(WriteFile(P("skill/events.jsonl"), "{\"n\":1}\n{\"n\":2}\n", 0644));
    // Set with chmod because the umask would have cut 0666 to 0644 while the file was being
    // created.
    ASSERT_EQ(::chmod(P("skill/events.jsonl").c_str(), c.had), 0);
    ASSERT_EQ(::link(P("skill/events.jsonl").c_str(), P("snapshot/events.jsonl").c_str()), 0);
    // Remembered before the append so that the checks below can tell which name kept the old inode
    // and which one got the copy.
    const uint64_t snapIno = Lstat(P("snapshot/events.jsonl"))->ino;

    auto f = AppendFile::Open(P("skill/events.jsonl"), c.asked);
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_FALSE(f->Created());
    ASSERT_TRUE(f->Write("{\"n\":3}\n"));
    ASSERT_TRUE(f->Close());

    EXPECT_EQ(*ReadFile(P("skill/events.jsonl")), "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n");
    EXPECT_EQ(*ReadFile(P("snapshot/events.jsonl")), "{\"n\":1}\n{\"n\":2}\n");
    auto snap = Lstat(P("snapshot/events.jsonl"));
    EXPECT_EQ(snap->ino, snapIno);
    EXPECT_EQ(snap->perm, c.had);
    EXPECT_NE(Lstat(P("skill/events.jsonl"))->ino, snapIno);
    EXPECT_EQ(perm(P("skill/events.jsonl")), c.want);
    struct stat st;
    ASSERT_EQ(::stat(P("snapshot/events.jsonl").c_str(), &st), 0);
    // The count was 2 while both names shared the inode. It falls to 1 once the log's name points
    // to its own copy.
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_TRUE(leftovers(P("skill")).empty());
    ASSERT_TRUE(RemoveAll(P("skill")));
    ASSERT_TRUE(RemoveAll(P("snapshot")));
  }
}

// A full disk, stood in for by a file size limit: an append that does not
// fit leaves the file at its last whole line, whether the write stopped at
// once or part of the way, and the file takes whole lines again later.
TEST_F(Fs, AFailedAppendLeavesTheFileAtItsLastWholeLine) {
  const std::string first = "{\"event\":\"start\"}\n";
  const std::string line = "{\"event\":\"failed\",\"message\":\"no space left on device\"}\n";
  struct Case {
    const char* name;
    size_t room;  // bytes the limit allows beyond the first line
  };
  // The first line is 18 bytes long, so the limits are 18 and 35. With 18 the write fails before
  // storing a byte; with 35 the kernel takes 17 bytes of the line and refuses the rest, and those
  // 17 have to be cut off again.
  for (const Case& c : std::vector<Case>{{"no room at all", 0}, {"room for part of the line", 17}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFile(P("run.jsonl"), first, 0600));
    auto f = AppendFile::Open(P("run.jsonl"), 0600);
    ASSERT_TRUE(f) << f.error().Message();
    {
      // The limit applies only inside this block. The second Write of the same line comes after it
      // and must succeed through the same open AppendFile, which shows that a failure does not
      // spoil the object.
      testsupport::FileSizeLimit limit(first.size() + c.room);
      auto st = f->Write(line);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), "write " + P("run.jsonl") + ": file too large");
      EXPECT_TRUE(HasErrno(st.error(), EFBIG));
    }
    EXPECT_EQ(*ReadFile(P("run.jsonl")), first);
    ASSERT_TRUE(f->Write(line));
    EXPECT_EQ(*ReadFile(P("run.jsonl")), first + line);
    ASSERT_TRUE(Remove(P("run.jsonl")));
  }
}

TEST_F(Fs, AppendFileRefusesAFifoThatHasAReader) {
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0644), 0);
  // With a reader present, even a non-blocking open for writing succeeds, so the refusal has to
  // come from looking at the file type. O_NONBLOCK here lets the reading end open without waiting
  // for a writer.
  int reader = ::open(P("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto f = AppendFile::Open(P("fifo"), 0644);
  ::close(reader);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "open " + P("fifo") + ": not a regular file");
}

// Links are accepted in the root given by the caller and refused in each element below it, so a
// link planted inside the tree cannot lead the creation somewhere else.
TEST_F(Fs, MkdirAllNoFollowTrustsTheRootOnly) {
  ASSERT_TRUE(MkdirAll(P("real-root"), 0755));
  ASSERT_EQ(::symlink(P("real-root").c_str(), P("root").c_str()), 0);
  // The root may be a link; everything below it is made as real directories.
  ASSERT_TRUE(MkdirAllNoFollow(P("root"), "a/b//c/", 0750));
  EXPECT_TRUE(IsDir(P("real-root/a/b/c")));
  EXPECT_EQ(perm(P("real-root/a/b")), 0750u);
  EXPECT_TRUE(MkdirAllNoFollow(P("root"), "a/b", 0755));  // already there

  ASSERT_TRUE(MkdirAll(P("outside"), 0755));
  ASSERT_EQ(::symlink(P("outside").c_str(), P("real-root/a/link").c_str()), 0);
  ASSERT_TRUE(WriteFile(P("real-root/a/file"), "x", 0644));
  struct Case {
    const char* rel;
    std::string message;
  };
  // Each message names the element where the creation stopped, not the full path asked for:
  // a/link/deeper reports a/link. In the last row "/.." is added after P, which would otherwise
  // clean it away and give the root.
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
  // The failed calls must not have made "deeper" behind the link, nor "escape" beside the root.
  EXPECT_TRUE(ReadDirNames(P("outside"))->empty());
  EXPECT_FALSE(Exists(P("escape")));
}

TEST(TempFileWriter, NamesCarryTheTargetAndTheWritersPid) {
  struct Case {
    std::string name;
    std::optional<int64_t> writer;
  };
  // The accepted form is the target, ".tmp-", a decimal pid, a dash and twelve lower-case letters
  // or digits. The rejected rows each break one part: the tail is too short or in upper case, the
  // pid is missing, has a letter or is too long, or the target is another one.
  const Case cases[] = {
      {"state.json.tmp-123-abcdefghij01", 123},
      {"state.json.tmp-0-000000000000", 0},
      {".state.json.tmp-abcdefghij01", std::nullopt},  // the older form, no pid
      {"state.json.tmp-123-abcdefghij0", std::nullopt},
      {"state.json.tmp-123-ABCDEFGHIJ01", std::nullopt},
      {"state.json.tmp--abcdefghij01", std::nullopt},
      {"state.json.tmp-12a-abcdefghij01", std::nullopt},
      {"state.json.tmp-12345678901-abcdefghij01", std::nullopt},
      {"heartbeat.json.tmp-123-abcdefghij01", std::nullopt},
      {"state.json", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(TempFileWriter(c.name, "state.json"), c.writer) << c.name;
  // A long target name is kept to its first 200 bytes.
  const std::string longName(240, 'n');
  // The name holds 200 of the 240 bytes, so the target has to be cut the same way before
  // comparing. Comparing the whole target would never match, and such files would not be
  // recognised.
  EXPECT_EQ(TempFileWriter(longName.substr(0, 200) + ".tmp-7-abcdefghij01", longName), 7);
}

TEST(TempFileNames, FormerAtomicNamesHaveNoPid) {
  struct Case {
    std::string name;
    bool former;
  };
  const Case cases[] = {
      {".settings.json.tmp-abcdef012345", true},
      {"..claude.json.tmp-0123456789ab", true},
      {"settings.json.tmp-123-abcdef012345", false},  // today's form, with the writer's pid
      {".settings.json.tmp-short", false},
      {".settings.json.tmp-abcdef0123456", false},
      {".settings.json.tmp-ABCDEF012345", false},
      {".notes.json.tmp-abcdef012345", false},
      {"settings.json", false},
  };
  for (const Case& c : cases) {
    // The former name is a dot, the target and the tail, so two leading dots mean that the target
    // itself starts with one: "..claude.json.tmp-" belongs to ".claude.json".
    const std::string target = c.name.starts_with("..") ? ".claude.json" : "settings.json";
    EXPECT_EQ(IsFormerTempFile(c.name, target), c.former) << c.name;
  }
}

TEST_F(Fs, TempFileKnowsTheNamesItMakes) {
  auto made = TempFile::Create(".keep-", ".tmp", dir);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_TRUE(TempFile::IsNamed(Base(made->Path()), ".keep-", ".tmp")) << made->Path();
  EXPECT_TRUE(TempFile::IsNamed(".keep-Ab3xY9.tmp", ".keep-", ".tmp"));
  // The middle must be exactly six letters or digits, of either case. The names here have five,
  // seven, a dash among them, a cut suffix, a missing leading dot or text after the suffix.
  for (const char* other : {".keep-Ab3xY.tmp", ".keep-Ab3xY90.tmp", ".keep-Ab3x-9.tmp", ".keep-Ab3xY9.tm",
                            "keep-Ab3xY9.tmp", ".keep-Ab3xY9.tmp.x"}) {
    EXPECT_FALSE(TempFile::IsNamed(other, ".keep-", ".tmp")) << other;
  }
}

TEST_F(Fs, PidStampedTempNamesTellTheirMaker) {
  const int64_t self = ::getpid();
  auto file = TempFile::Create(PidTempPrefix("cap-"), ".txt", dir);
  ASSERT_TRUE(file.has_value()) << file.error().Message();
  auto made = TempDir::Create(PidTempPrefix("probe-"), dir);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  // Makes real names and reads them back, so the code that builds a name and the code that parses
  // it cannot drift apart. The directory is checked with an empty suffix.
  EXPECT_EQ(PidTempMaker(Base(file->Path()), "cap-", ".txt"), self) << file->Path();
  EXPECT_EQ(PidTempMaker(Base(made->Path()), "probe-", ""), self) << made->Path();
  EXPECT_EQ(PidTempMaker("cap-4194304-Ab3xY9.txt", "cap-", ".txt"), 4194304);
  // The pid must be written the one way a number is printed: no leading zero, no sign, not empty
  // and not too long. The dash after it is required too, or the digits could run into the random
  // part.
  for (const char* other : {"cap-Ab3xY9.txt", "cap-12-Ab3xY.txt", "cap-12-Ab3xY90.txt", "cap-12-Ab3x-9.txt",
                            "cap-12-Ab3xY9.log", "cap-12Ab3xY9.txt", "cap--Ab3xY9.txt", "cap-012-Ab3xY9.txt",
                            "cap-+12-Ab3xY9.txt", "cap-12345678901-Ab3xY9.txt", "cop-12-Ab3xY9.txt",
                            "xcap-12-Ab3xY9.txt"}) {
    EXPECT_EQ(PidTempMaker(other, "cap-", ".txt"), std::nullopt) << other;
  }
}

TEST_F(Fs, PidStampedTempsOfDeadMakersAreRemovedOnlyThose) {
  // The names are built by hand with a pid that has no running process and with the test's own
  // pid, so dead and live makers can be compared without starting any.
  const std::string dead = std::to_string(testsupport::DeadPid()), self = std::to_string(::getpid());
  ASSERT_TRUE(MkdirAll(P("shared"), 0755));
  const std::string shared = P("shared");
  auto in = [&](const std::string& name) { return Join(shared, name); };
  // What the links point at, outside the swept directory.
  ASSERT_TRUE(WriteFile(P("outside.txt"), "keep", 0600));
  ASSERT_TRUE(MkdirAll(P("outside/sub"), 0755));
  ASSERT_TRUE(WriteFile(P("outside/sub/f"), "keep", 0600));

  // Only entries that match prefix, suffix, pattern and type and whose maker is dead may go. Each
  // kept name below misses one of these conditions.
  const std::vector<std::string> goneFiles = {"cap-" + dead + "-Ab3xY9.txt"};
  const std::vector<std::string> goneDirs = {"probe-" + dead + "-Zz09aB"};
  const std::vector<std::string> keptFiles = {
      "cap-" + self + "-Ab3xY9.txt",    // a live maker
      "cap-" + dead + "-Ab3xY9.log",    // another suffix
      "other-" + dead + "-Ab3xY9.txt",  // another prefix
      "cap-" + dead + "-Ab3xY.txt",     // not the pattern
      "probe-" + dead + "-File12",      // a file where directories are swept
  };
  const std::vector<std::string> keptDirs = {"probe-" + self + "-Zz09aB", "cap-" + dead + "-Dir123.txt"};
  for (const auto& n : goneFiles) ASSERT_TRUE(WriteFile(in(n), "x", 0600));
  for (const auto& n : keptFiles) ASSERT_TRUE(WriteFile(in(n), "x", 0600));
  for (const auto& n : goneDirs) {
    // Filled with a nested directory and a file so that the sweep has to remove a whole tree, not
    // just an empty directory.
    ASSERT_TRUE(MkdirAll(in(n + "/deep"), 0700));
    ASSERT_TRUE(WriteFile(in(n + "/deep/f"), "x", 0600));
  }
  for (const auto& n : keptDirs) ASSERT_TRUE(MkdirAll(in(n), 0700));
  // Both names fit the pattern and carry the dead pid, so it is their type that saves them: a link
  // is neither a regular file nor a directory when it is not followed.
  const std::string fileLink = "cap-" + dead + "-Link12.txt", dirLink = "probe-" + dead + "-Link12";
  ASSERT_EQ(::symlink(P("outside.txt").c_str(), in(fileLink).c_str()), 0);
  ASSERT_EQ(::symlink(P("outside").c_str(), in(dirLink).c_str()), 0);

  // Each sweep names the type it may remove. The first therefore leaves the directory
  // cap-...-Dir123.txt alone, and the second leaves the file probe-...-File12.
  RemoveStalePidTemps("cap-", ".txt", FileType::Regular, shared);
  RemoveStalePidTemps("probe-", "", FileType::Directory, shared);

  for (const auto& n : goneFiles) EXPECT_FALSE(Exists(in(n))) << n;
  for (const auto& n : goneDirs) EXPECT_FALSE(Exists(in(n))) << n;
  for (const auto& n : keptFiles) EXPECT_TRUE(IsRegular(in(n))) << n;
  for (const auto& n : keptDirs) EXPECT_TRUE(IsDir(in(n))) << n;
  // Lstat is used because the links themselves must remain. Exists follows a link and would answer
  // for the target.
  for (const auto& n : {fileLink, dirLink}) EXPECT_TRUE(Lstat(in(n)).has_value()) << n;
  EXPECT_EQ(ReadFile(P("outside.txt")).value_or(""), "keep");
  EXPECT_EQ(ReadFile(P("outside/sub/f")).value_or(""), "keep");

  // TMPDIR is the directory swept by default.
  testsupport::ScopedEnv tmpdir("TMPDIR", shared);
  // The first sweep removed this file, so it is made again for the call that leaves out the
  // directory.
  ASSERT_TRUE(WriteFile(in(goneFiles[0]), "x", 0600));
  RemoveStalePidTemps("cap-", ".txt", FileType::Regular);
  EXPECT_FALSE(Exists(in(goneFiles[0])));
}

TEST_F(Fs, AWriterKilledMidWriteLeavesATempFileTheNextWriterRemoves) {
  // The child dies of SIGXFSZ inside the write: the temporary file stays, as
  // after a kill -9 at that moment.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The file size limit of 16 bytes stops the 4096-byte write part of the way, and the signal
    // then kills the child before it can clean up. The core limit of 0 keeps a core dump from
    // landing on disk.
    struct rlimit core = {0, 0}, size = {16, 16};
    ::setrlimit(RLIMIT_CORE, &core);
    ::setrlimit(RLIMIT_FSIZE, &size);
    (void)WriteFileAtomicNoFollow(P("state.json"), std::string(4096, 'x'), 0600);
    ::_exit(0);
  }
  int status = 0;
  // Waiting also reaps the child. Until then it would remain as a zombie whose pid still exists,
  // and its temporary file could look like that of a live writer.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // If the write had returned, the child would have left through _exit(0) and this check would
  // fail, instead of the test going on with no temporary file to look at.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  std::vector<std::string> left = leftovers(dir);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(TempFileWriter(left[0], "state.json"), pid) << left[0];

  // Beside it: a temporary file of a live writer (this process), one of
  // another target, a directory with a temporary name and an unrelated file.
  const std::string live = "state.json.tmp-" + std::to_string(::getpid()) + "-abcdefghij01";
  const std::string other = "notes.md.tmp-" + std::to_string(testsupport::DeadPid()) + "-abcdefghij01";
  const std::string asDir = "heartbeat.json.tmp-" + std::to_string(testsupport::DeadPid()) + "-abcdefghij01";
  const std::string dead = "heartbeat.json.tmp-" + std::to_string(testsupport::DeadPid()) + "-abcdefghij02";
  for (const auto& n : {live, other, dead, std::string("state.json.bak")}) ASSERT_TRUE(WriteFile(P(n), "x", 0600));
  ASSERT_TRUE(MkdirAll(P(asDir), 0755));
  // Both targets are swept in one call. The file of notes.md stays because that target is not in
  // the list, although its writer is dead as well.
  RemoveStaleTempFiles(dir, {"state.json", "heartbeat.json"});
  EXPECT_FALSE(Exists(P(left[0])));
  EXPECT_FALSE(Exists(P(dead)));
  for (const auto& n : {live, other, asDir, std::string("state.json.bak")}) EXPECT_TRUE(Exists(P(n))) << n;
}

TEST_F(Fs, MkdirAll) {
  ASSERT_TRUE(MkdirAll(P("a/b/c/"), 0750));
  EXPECT_TRUE(IsDir(P("a/b/c")));
  EXPECT_EQ(perm(P("a/b")), 0750u);
  EXPECT_TRUE(MkdirAll(P("a/b"), 0700));  // already there
  EXPECT_TRUE(MkdirAll(P("a//b///d"), 0755));
  EXPECT_TRUE(IsDir(P("a/b/d")));

  ASSERT_TRUE(WriteFile(P("file"), "x", 0644));
  auto onFile = MkdirAll(P("file"), 0755);
  ASSERT_FALSE(onFile.has_value());
  EXPECT_EQ(onFile.error().Message(), "mkdir " + P("file") + ": not a directory");
  // Two levels below a file: the error has to come back as ENOTDIR although the direct parent,
  // file/sub, does not exist either.
  auto underFile = MkdirAll(P("file/sub/deeper"), 0755);
  ASSERT_FALSE(underFile.has_value());
  EXPECT_TRUE(HasErrno(underFile.error(), ENOTDIR)) << underFile.error().Message();
}

TEST_F(Fs, StatHelpers) {
  ASSERT_TRUE(WriteFile(P("f"), "12345", 0644));
  ASSERT_TRUE(MkdirAll(P("d"), 0755));
  ASSERT_EQ(::symlink("f", P("lf").c_str()), 0);
  ASSERT_EQ(::symlink("gone", P("dangling").c_str()), 0);

  EXPECT_TRUE(IsRegular(P("f")));
  EXPECT_TRUE(IsRegular(P("lf")));  // followed
  EXPECT_FALSE(IsSymlink(P("f")));
  EXPECT_TRUE(IsSymlink(P("lf")));
  EXPECT_TRUE(IsSymlink(P("dangling")));
  // Exists follows links, so a dangling link does not exist for it, while IsSymlink looks at the
  // entry itself. Code that asks whether a name is free needs both questions.
  EXPECT_FALSE(Exists(P("dangling")));
  EXPECT_TRUE(IsDir(P("d")));
  EXPECT_FALSE(IsDir(P("f")));
  EXPECT_FALSE(Exists(P("none")));

  auto st = Stat(P("lf"));
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->IsRegular());
  // Five is the size of the target's content. The link's own size would be 1, the length of its
  // text "f".
  EXPECT_EQ(st->size, 5u);
  EXPECT_EQ(st->perm, 0644u);
  auto lst = Lstat(P("lf"));
  ASSERT_TRUE(lst.has_value());
  EXPECT_TRUE(lst->IsSymlink());
  EXPECT_NE(lst->ino, st->ino);
  auto none = Stat(P("none"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "stat " + P("none") + ": no such file or directory");
}

TEST_F(Fs, ReadDirNamesSortedByBytes) {
  for (const char* n : {"b", "a", "B", "api-design", "api", "\xc3\xa9", ".hidden", "api.md", "_x"}) {
    ASSERT_TRUE(WriteFile(P(n), "", 0644));
  }
  auto names = ReadDirNames(dir);
  ASSERT_TRUE(names.has_value());
  // Plain byte order, independent of the locale: '.' (0x2E), 'B' (0x42), '_' (0x5F), 'a' (0x61)
  // and last the byte 0xC3. A name comes before longer names that begin with it, and "api-design"
  // before "api.md" because '-' is 0x2D.
  EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "B", "_x", "a", "api", "api-design", "api.md", "b",
                                              "\xc3\xa9"}));
  auto bad = ReadDirNames(P("b"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(HasErrno(bad.error(), ENOTDIR));
}

// Adds a tree in which api, api-design and api.md stand side by side, to pin the visiting order,
// and a link to a directory outside the tree, to show when a walk or a removal follows it.
class WalkTest : public Fs {
 protected:
  void SetUp() override {
    // The base step has to come first: it sets the directory that P builds on.
    Fs::SetUp();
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
    // Reached only for a value outside the enumerators; it gives each path through the function a
    // return.
    return '?';
  }

  // Walks root and records "<type> <path relative to root>" per visit.
  std::vector<std::string> walk(const std::string& from,
                                std::function<WalkAction(const std::string&)> decide = nullptr,
                                Status* result = nullptr) {
    std::vector<std::string> seen;
    Status st = Walk(from, [&](const std::string& path, FileType type) -> Result<WalkAction> {
      // Turns a visited path into one relative to root by cutting root and the slash after it.
      // This holds only for paths at or below root, so a walk that starts elsewhere and has visits
      // cannot use this helper.
      std::string rel = path == root ? "." : path.substr(root.size() + 1);
      // Recorded before the decision is made, so an entry on which the walk skips or stops still
      // appears in the list.
      seen.push_back(std::string(1, letter(type)) + " " + rel);
      return decide ? decide(rel) : WalkAction::Continue;
    });
    // With a result pointer the caller judges the outcome; without one the walk is expected to
    // succeed.
    if (result) *result = st;
    else EXPECT_TRUE(st.has_value()) << st.error().Message();
    return seen;
  }

  std::string root;
};

TEST_F(WalkTest, DepthFirstInPerDirectoryOrderWithoutFollowingLinks) {
  // The order is per directory, not that of the full paths. Sorted as whole strings, "api-design"
  // would come before "api/x", since '-' (0x2D) is below '/' (0x2F); here the content of api
  // follows directly after it.
  EXPECT_EQ(walk(root), (std::vector<std::string>{"d .", "d api", "f api/x", "d api-design", "f api-design/y",
                                                  "f api.md", "d b", "d b/c", "f b/c/d", "f b/e", "l link",
                                                  "f z.txt"}));
}

TEST_F(WalkTest, RootThatIsALinkIsNotFollowed) {
  ASSERT_EQ(::symlink(root.c_str(), P("root-link").c_str()), 0);
  std::vector<std::pair<std::string, FileType>> seen;
  ASSERT_TRUE(Walk(P("root-link"), [&](const std::string& p, FileType t) -> Result<WalkAction> {
    seen.emplace_back(p, t);
    return WalkAction::Continue;
  }));
  // One visit, reported as a link, and none of the tree behind it.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, P("root-link"));
  EXPECT_EQ(seen[0].second, FileType::Symlink);
}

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
  // z.txt, and nothing is left above to go on with.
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
  // The visits are the root, api, api/x, api-design and api-design/y. The failing entry is the
  // last, so nothing was visited after the error.
  EXPECT_EQ(seen.size(), 5u);

  Status missing;
  // The lstat of the start fails before the first visit, so the callback is not called and the
  // path outside root does no harm here.
  walk(P("nope"), nullptr, &missing);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "lstat " + P("nope") + ": no such file or directory");
}

TEST_F(WalkTest, RemoveAllDoesNotFollowLinks) {
  ASSERT_TRUE(RemoveAll(root));
  EXPECT_FALSE(Exists(root));
  // Exists follows links and would also be false for a dangling one, so the second check is needed
  // to show that the name itself is gone.
  EXPECT_FALSE(IsSymlink(root));
  EXPECT_TRUE(IsRegular(P("elsewhere/hidden")));
  // A path with nothing at it is already in the wanted state and counts as success, and so does an
  // empty path.
  EXPECT_TRUE(RemoveAll(P("never-was")));
  EXPECT_TRUE(RemoveAll(""));
  // A single file and a link to a directory.
  ASSERT_EQ(::symlink(P("elsewhere").c_str(), P("dirlink").c_str()), 0);
  ASSERT_TRUE(RemoveAll(P("dirlink")));
  EXPECT_FALSE(IsSymlink(P("dirlink")));
  EXPECT_TRUE(IsRegular(P("elsewhere/hidden")));
  ASSERT_TRUE(RemoveAll(P("elsewhere/hidden")));
  EXPECT_FALSE(Exists(P("elsewhere/hidden")));
}

TEST_F(WalkTest, RemoveAllRefusesDotSpellings) {
  // Each names an existing directory whose content must survive.
  ASSERT_TRUE(WriteFile(P("elsewhere/keep"), "x", 0644));
  auto wd = Getwd();
  ASSERT_TRUE(wd.has_value());
  // Makes "." and "./" name a directory with files in it and ".." its parent, so a removal that
  // went ahead would have something to destroy.
  ASSERT_EQ(::chdir(P("elsewhere").c_str()), 0);
  // Spelled out by hand: P() would clean the dots away.
  const std::string e = dir + "/elsewhere";
  // The refusal depends on the last element as written, after trailing slashes. EINVAL for the
  // sub/.. row shows this, since sub was never made and a lookup would have reported it missing.
  const std::string cases[] = {".", "./", e + "/.", e + "/sub/..", e + "/.//", ".."};
  for (const std::string& c : cases) {
    auto st = RemoveAll(c);
    ASSERT_FALSE(st.has_value()) << c;
    EXPECT_TRUE(HasErrno(st.error(), EINVAL)) << c << ": " << st.error().Message();
    EXPECT_EQ(st.error().Message(), "remove " + c + ": invalid argument");
  }
  // Goes back before the remaining checks. The fixture removes the temporary directory at the end,
  // and the process must not be left standing in it.
  ASSERT_EQ(::chdir(wd->c_str()), 0);
  EXPECT_TRUE(IsRegular(P("elsewhere/keep")));
  EXPECT_TRUE(IsRegular(P("elsewhere/hidden")));
  // Names that merely begin with dots are ordinary.
  ASSERT_TRUE(MkdirAll(P("elsewhere/..data"), 0755));
  EXPECT_TRUE(RemoveAll(P("elsewhere/..data")));
  EXPECT_FALSE(Exists(P("elsewhere/..data")));
}

// An immutable file cannot be unlinked (EPERM, as in a sticky directory of
// someone else); the error says so instead of "not a directory".
TEST_F(WalkTest, RemoveAllReportsAFileItMayNotRemove) {
  ASSERT_TRUE(MkdirAll(P("tree/sub"), 0755));
  ASSERT_TRUE(WriteFile(P("tree/sub/locked"), "x", 0644));
  int fd = ::open(P("tree/sub/locked").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int flags = 0;
  // True only when the flags could be read and then also set with the immutable bit added. If the
  // first call fails, the && keeps the second from running.
  bool immutable = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                   (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  ::close(fd);
  if (!immutable) GTEST_SKIP() << "this file system or user cannot make a file immutable";
  auto st = RemoveAll(P("tree"));
  // Undo before asserting, so the fixture can clean up.
  fd = ::open(P("tree/sub/locked").c_str(), O_RDONLY | O_CLOEXEC);
  // flags still holds the file's original flags plus the added bit, so clearing that one bit
  // restores what was there before.
  flags &= ~FS_IMMUTABLE_FL;
  if (fd >= 0) {
    (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    ::close(fd);
  }
  ASSERT_FALSE(st);
  // The path in the message is that of the file that could not be removed, deep in the tree, and
  // not the tree passed in.
  EXPECT_EQ(st.error().Message(), "unlinkat " + P("tree/sub/locked") + ": operation not permitted");
  EXPECT_TRUE(HasErrno(st.error(), EPERM));
}

TEST_F(Fs, RemoveAndRename) {
  ASSERT_TRUE(WriteFile(P("f"), "x", 0644));
  ASSERT_TRUE(MkdirAll(P("d/sub"), 0755));
  ASSERT_TRUE(Rename(P("f"), P("g")));
  EXPECT_FALSE(Exists(P("f")));
  EXPECT_EQ(*ReadFile(P("g")), "x");
  EXPECT_TRUE(Remove(P("g")));
  EXPECT_FALSE(Exists(P("g")));
  // Remove takes a file or an empty directory but never descends. Here d still holds sub, so it
  // fails, and removing sub itself works.
  auto notEmpty = Remove(P("d"));
  ASSERT_FALSE(notEmpty.has_value());
  EXPECT_EQ(notEmpty.error().Message(), "remove " + P("d") + ": directory not empty");
  EXPECT_TRUE(Remove(P("d/sub")));
  auto missing = Remove(P("none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error()));
}

TEST_F(Fs, CopyFileKeepsContentAndMode) {
  std::string data(300000, '\0');
  // Seven is odd, so i * 7 taken modulo 256 runs through each byte value once in every 256 bytes;
  // i = 37 gives 259, stored as 3. Lost, doubled or shifted blocks would therefore tend to show in
  // the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(WriteFile(P("src"), data, 0644));
  ASSERT_EQ(::chmod(P("src").c_str(), 0751), 0);
  ASSERT_TRUE(CopyFile(P("src"), P("dst")));
  EXPECT_EQ(*ReadFile(P("dst")), data);
  EXPECT_EQ(perm(P("dst")), 0751u);

  // Over an existing longer file: truncated, mode taken from the source.
  ASSERT_TRUE(WriteFile(P("small"), "abc", 0600));
  // Longer than the source, so a copy that did not truncate would leave a tail of 'z' behind
  // "abc".
  ASSERT_TRUE(WriteFile(P("dst2"), std::string(400000, 'z'), 0644));
  ASSERT_TRUE(CopyFile(P("small"), P("dst2")));
  EXPECT_EQ(*ReadFile(P("dst2")), "abc");
  EXPECT_EQ(perm(P("dst2")), 0600u);

  // Copying a file onto itself (here through a link) must not empty it.
  ASSERT_EQ(::symlink("src", P("alias").c_str()), 0);
  // The alias names the same file as the source. Opening it for writing with truncation would
  // empty the source before a byte was read, so the copy has to notice this and fail first.
  EXPECT_FALSE(CopyFile(P("src"), P("alias")).has_value());
  EXPECT_EQ(*ReadFile(P("src")), data);

  auto fromDir = CopyFile(dir, P("x"));
  ASSERT_FALSE(fromDir.has_value());
  EXPECT_EQ(fromDir.error().Message(), "read " + dir + ": is a directory");
  // The source is judged before the destination is made, so a refused copy leaves no empty file.
  EXPECT_FALSE(Exists(P("x")));
  EXPECT_TRUE(IsNotExist(CopyFile(P("none"), P("y")).error()));
}

TEST_F(Fs, CopyNewFileTakesOnlyAFreeNameAndTheExactMode) {
  // Through a link at the source: what it names is copied.
  ASSERT_TRUE(WriteFile(P("real"), "user data\n", 0644));
  ASSERT_EQ(::chmod(P("real").c_str(), 0670), 0);  // bits the umask would cut
  ASSERT_EQ(::symlink("real", P("src").c_str()), 0);
  ASSERT_TRUE(CopyNewFile(P("src"), P("copy")));
  EXPECT_EQ(*ReadFile(P("copy")), "user data\n");
  // The umask would have turned 0670 into 0650. Keeping 0670 shows that the mode is set explicitly
  // and not just passed to open.
  EXPECT_EQ(perm(P("copy")), 0670u);
  EXPECT_FALSE(IsSymlink(P("copy")));

  // Anything at the name stays as it is: a file, a link (dangling or not).
  ASSERT_TRUE(WriteFile(P("taken"), "keep", 0644));
  ASSERT_EQ(::symlink("elsewhere", P("dangling").c_str()), 0);
  ASSERT_EQ(::symlink("taken", P("link").c_str()), 0);
  // "copy" was made by the successful call above, so a second copy to the same name must fail too.
  for (const char* name : {"taken", "dangling", "link", "copy"}) {
    auto r = CopyNewFile(P("src"), P(name));
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_TRUE(HasErrno(r.error(), EEXIST)) << r.error().Message();
  }
  EXPECT_EQ(*ReadFile(P("taken")), "keep");
  EXPECT_FALSE(Exists(P("elsewhere")));

  // A source that is no regular file leaves nothing behind.
  EXPECT_FALSE(CopyNewFile(dir, P("fromdir")).has_value());
  // Both questions are needed, because Exists alone would miss a dangling link left at the name.
  EXPECT_FALSE(IsSymlink(P("fromdir")) || Exists(P("fromdir")));
}

TEST(TempDir, CreatedPrivateAndRemoved) {
  std::string path;
  {
    auto t = TempDir::Create("tw-unit-");
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    path = t->Path();
    EXPECT_TRUE(Base(path).starts_with("tw-unit-"));
    // SystemTempDir gives TMPDIR as it is set, perhaps with a trailing slash, so it is cleaned
    // before being compared with the parent.
    EXPECT_EQ(Dir(path), Clean(SystemTempDir()));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_TRUE(MkdirAll(path + "/a/b", 0755));
    ASSERT_TRUE(WriteFile(path + "/a/b/f", "x", 0644));
    // After the move only the new object owns the directory, and the old one reports an empty
    // path. The directory must survive the move and go when the block ends.
    TempDir moved = std::move(*t);
    EXPECT_EQ(moved.Path(), path);
    EXPECT_TRUE(t->Path().empty());
  }
  EXPECT_FALSE(Exists(path));

  std::string kept;
  {
    auto t = TempDir::Create();
    ASSERT_TRUE(t.has_value());
    // Release gives the directory to the caller: the object no longer removes it, so the test has
    // to do that itself below.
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
    // The random part is six characters, so the whole name is as long as the pattern written here.
    EXPECT_EQ(Base(path).size(), std::string("tw-unit-XXXXXX.json").size());
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(f->Write("hello"));
    ASSERT_TRUE(f->Close());
    // Close gives up the descriptor but not the file: the content can still be read by its path,
    // and the file goes only when the object does.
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

TEST(Env, HomeDirAndTempDirFromEnvironment) {
  testsupport::ScopedEnv env;
  env.Set("HOME", "/home/someone");
  EXPECT_EQ(HomeDir(), "/home/someone");
  env.Unset("HOME");
  EXPECT_EQ(HomeDir(), "");

  env.Set("TMPDIR", "/var/scratch");
  EXPECT_EQ(SystemTempDir(), "/var/scratch");
  env.Set("TMPDIR", "");
  // An empty TMPDIR counts as unset and falls back to /tmp. Taken literally, it would put
  // temporary files in the working directory.
  EXPECT_EQ(SystemTempDir(), "/tmp");
}

TEST(Env, ClaudeDirIsTheOneClaudeCodeReads) {
  auto t = TempDir::Create("tw-claude-dir-");
  ASSERT_TRUE(t.has_value());
  // Getwd returns the path with links resolved, while the temporary directory may be reached
  // through a link. Without resolving it here, the row with a relative value could compare two
  // spellings of one directory.
  const std::string root = *CanonicalPath(t->Path());
  auto before = Getwd();
  ASSERT_TRUE(before.has_value());
  ASSERT_EQ(::chdir(root.c_str()), 0);
  struct Case {
    const char* given;
    std::optional<std::string> home;       // nullopt: unset
    std::optional<std::string> configDir;  // nullopt: unset
    std::string want;
    bool configDirSet;
  } cases[] = {
      {"", "/home/u", std::nullopt, "/home/u/.claude", false},
      {"", "/home/u", "", "/home/u/.claude", false},
      {"", "/home/u", "/srv/claude cfg", "/srv/claude cfg", true},
      {"", "/home/u", "/srv/cfg/", "/srv/cfg", true},
      // A relative value is pinned to the directory it was given in.
      {"", "/home/u", "cfg/../rel", root + "/rel", true},
      {"", std::nullopt, "/srv/cfg", "/srv/cfg", true},
      {"", std::nullopt, std::nullopt, "", false},
      {"", "", "", "", false},
      // A directory given on the command line wins, as given.
      {"flag dir", "/home/u", "/srv/cfg", "flag dir", true},
      {"/given", std::nullopt, std::nullopt, "/given", false},
  };
  for (const auto& c : cases) {
    testsupport::ScopedEnv env({{"HOME", c.home}, {"CLAUDE_CONFIG_DIR", c.configDir}});
    EXPECT_EQ(ClaudeDir(c.given), c.want) << c.given << " " << c.home.value_or("(unset)") << " "
                                          << c.configDir.value_or("(unset)");
    // Depends on the environment alone: it is true for the "flag dir" row, where the variable is
    // set but not used, and false for "/given". A variable set to an empty string counts as not
    // set.
    EXPECT_EQ(ClaudeConfigDirSet(), c.configDirSet) << c.configDir.value_or("(unset)");
  }
  ASSERT_EQ(::chdir(before->c_str()), 0);
}

TEST(Env, Getwd) {
  auto t = TempDir::Create("tw-wd-");
  ASSERT_TRUE(t.has_value());
  auto before = Getwd();
  ASSERT_TRUE(before.has_value());
  ASSERT_EQ(::chdir(t->Path().c_str()), 0);
  auto inside = Getwd();
  // Goes back before the result is asserted, because a failed ASSERT would return at once and
  // leave later tests in a directory that is about to be removed.
  ASSERT_EQ(::chdir(before->c_str()), 0);
  ASSERT_TRUE(inside.has_value());
  EXPECT_EQ(*inside, *CanonicalPath(t->Path()));
}

}  // namespace
}  // namespace tarnwick::base
