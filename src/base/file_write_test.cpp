#include "base/file_write.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_read.h"
#include "base/test_support.h"
#include "support/file_size_limit.h"
#include "support/runner.h"

namespace tarnwick::base {
namespace {

class FileWrite : public fstest::Fs {};

// The size limit of the logs appended to here, ample for every one of them.
constexpr size_t kLogLimit = 1 << 20;

TEST_F(FileWrite, WriteFileModeAndTruncation) {
  ASSERT_TRUE(WriteFile(P("f"), "long content", 0666));
  EXPECT_EQ(perm(P("f")), 0644u);  // umask applies to a new file
  ASSERT_TRUE(WriteFile(P("f"), "short", 0600));
  EXPECT_EQ(ReadFile(P("f")).value_or("<unreadable>"), "short");
  EXPECT_EQ(perm(P("f")), 0644u);  // an existing file keeps its bits
  auto bad = WriteFile(P("missing-dir/f"), "x", 0644);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "open " + P("missing-dir/f") + ": no such file or directory");
}

TEST_F(FileWrite, WriteFileAtomicNewAndExisting) {
  ASSERT_TRUE(WriteFileAtomic(P("new.json"), "{}", 0600));
  EXPECT_EQ(ReadFile(P("new.json")).value_or("<unreadable>"), "{}");
  EXPECT_EQ(perm(P("new.json")), 0600u);

  ASSERT_TRUE(WriteFile(P("old.json"), "old", 0644));
  ASSERT_EQ(::chmod(P("old.json").c_str(), 0604), 0);
  ASSERT_TRUE(WriteFileAtomic(P("old.json"), "new content", 0600));
  EXPECT_EQ(ReadFile(P("old.json")).value_or("<unreadable>"), "new content");
  EXPECT_EQ(perm(P("old.json")), 0604u);  // the existing mode is kept, not the given one
  EXPECT_TRUE(leftovers(dir).empty());
}

TEST_F(FileWrite, WriteFileAtomicWritesThroughSymbolicLinks) {
  ASSERT_TRUE(MkdirAll(P("real"), 0755));
  ASSERT_TRUE(WriteFile(P("real/settings.json"), "old", 0644));
  ASSERT_EQ(::chmod(P("real/settings.json").c_str(), 0640), 0);
  // A chain with relative link texts: top -> sub/mid -> ../real/settings.json
  ASSERT_TRUE(MkdirAll(P("sub"), 0755));
  ASSERT_EQ(::symlink("../real/settings.json", P("sub/mid").c_str()), 0);
  ASSERT_EQ(::symlink("sub/mid", P("top").c_str()), 0);

  ASSERT_TRUE(WriteFileAtomic(P("top"), "new", 0600));
  EXPECT_TRUE(IsSymlink(P("top")));
  EXPECT_TRUE(IsSymlink(P("sub/mid")));
  EXPECT_EQ(ReadFile(P("real/settings.json")).value_or("<unreadable>"), "new");
  EXPECT_EQ(perm(P("real/settings.json")), 0640u);
  EXPECT_TRUE(leftovers(dir).empty());
  EXPECT_TRUE(leftovers(P("sub")).empty());
  EXPECT_TRUE(leftovers(P("real")).empty());

  // A dangling link: its target is created and the link kept.
  ASSERT_EQ(::symlink("real/created.json", P("dangling").c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(P("dangling"), "made", 0600));
  EXPECT_TRUE(IsSymlink(P("dangling")));
  EXPECT_EQ(ReadFile(P("real/created.json")).value_or("<unreadable>"), "made");
  EXPECT_EQ(perm(P("real/created.json")), 0600u);
}

TEST_F(FileWrite, WriteFileAtomicFailureLeavesNoTempFile) {
  // Rename fails after the temporary file was written: a directory is in the way.
  ASSERT_TRUE(MkdirAll(P("target/child"), 0755));
  auto onDir = WriteFileAtomic(P("target"), "data", 0644);
  ASSERT_FALSE(onDir.has_value());
  EXPECT_EQ(onDir.error().Message(), "rename " + P("target") + ": is a directory");
  EXPECT_TRUE(leftovers(dir).empty());
  EXPECT_TRUE(IsDir(P("target/child")));

  // The temporary file cannot be made: the parent is a file.
  ASSERT_TRUE(WriteFile(P("plain"), "keep", 0644));
  auto underFile = WriteFileAtomic(P("plain/x"), "data", 0644);
  ASSERT_FALSE(underFile.has_value());
  EXPECT_TRUE(HasErrno(underFile.error(), ENOTDIR)) << underFile.error().Message();
  EXPECT_EQ(ReadFile(P("plain")).value_or("<unreadable>"), "keep");
  EXPECT_TRUE(leftovers(dir).empty());

  // A link loop cannot be followed; nothing is written.
  ASSERT_EQ(::symlink("loop2", P("loop1").c_str()), 0);
  ASSERT_EQ(::symlink("loop1", P("loop2").c_str()), 0);
  auto loop = WriteFileAtomic(P("loop1"), "data", 0644);
  ASSERT_FALSE(loop.has_value());
  EXPECT_TRUE(HasErrno(loop.error(), ELOOP)) << loop.error().Message();
  EXPECT_TRUE(IsSymlink(P("loop1")));
  EXPECT_TRUE(leftovers(dir).empty());
}

TEST_F(FileWrite, CreateExclusive) {
  ASSERT_TRUE(CreateExclusive(P("marker"), "pid 1\n", 0600));
  EXPECT_EQ(ReadFile(P("marker")).value_or("<unreadable>"), "pid 1\n");
  EXPECT_EQ(perm(P("marker")), 0600u);

  auto again = CreateExclusive(P("marker"), "pid 2\n", 0600);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(HasErrno(again.error(), EEXIST));
  EXPECT_EQ(again.error().Message(), "open " + P("marker") + ": file exists");
  EXPECT_EQ(ReadFile(P("marker")).value_or("<unreadable>"), "pid 1\n");

  // A dangling link counts as present; its target is never created.
  ASSERT_EQ(::symlink("elsewhere", P("link").c_str()), 0);
  auto viaLink = CreateExclusive(P("link"), "x", 0600);
  ASSERT_FALSE(viaLink.has_value());
  EXPECT_TRUE(HasErrno(viaLink.error(), EEXIST));
  EXPECT_FALSE(Exists(P("elsewhere")));

  auto noDir = CreateExclusive(P("missing/marker"), "x", 0600);
  ASSERT_FALSE(noDir.has_value());
  EXPECT_TRUE(IsNotExist(noDir.error()));
  EXPECT_TRUE(leftovers(dir).empty());
}

TEST_F(FileWrite, WriteFileAtomicNoFollowReplacesWhateverIsAtTheName) {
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
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(P("loop/open").c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::link(P("outside/victim").c_str(), P("loop/hard").c_str()), 0);
  ASSERT_EQ(::symlink(P("outside/victim").c_str(), P("loop/link").c_str()), 0);
  ASSERT_EQ(::symlink(P("outside/new").c_str(), P("loop/dangling").c_str()), 0);
  // Whatever stands at the name, the file written is a new one of ours with
  // the mode asked for.
  for (const char* name : {"link", "dangling", "hard", "fifo", "plain", "open", "fresh"}) {
    const std::string path = P(std::string("loop/") + name);
    ASSERT_TRUE(WriteFileAtomicNoFollow(path, "ours", 0600)) << name;
    auto info = Lstat(path);
    ASSERT_TRUE(info) << name;
    EXPECT_TRUE(info->IsRegular()) << name;
    EXPECT_EQ(ReadFile(path).value_or("<unreadable>"), "ours") << name;
    EXPECT_EQ(perm(path), 0600u) << name;
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid()) << name;
    EXPECT_EQ(st.st_nlink, 1u) << name;
  }
  // A file of our own, written again, also takes the mode asked for.
  ASSERT_TRUE(WriteFileAtomicNoFollow(P("loop/fresh"), "again", 0644));
  EXPECT_EQ(perm(P("loop/fresh")), 0644u);
  EXPECT_EQ(ReadFile(P("outside/victim")).value_or("<unreadable>"), "precious");
  EXPECT_FALSE(Exists(P("outside/new")));
  EXPECT_TRUE(leftovers(P("loop")).empty());

  ASSERT_TRUE(MkdirAll(P("loop/dir/child"), 0755));
  auto onDir = WriteFileAtomicNoFollow(P("loop/dir"), "x", 0600);
  ASSERT_FALSE(onDir);
  EXPECT_EQ(onDir.error().Message(), "rename " + P("loop/dir") + ": is a directory");
  EXPECT_TRUE(leftovers(P("loop")).empty());
}

TEST_F(FileWrite, AnUnsyncedReplaceKeepsTheLinkRule) {
  ASSERT_TRUE(WriteFile(P("victim"), "precious", 0600));
  ASSERT_EQ(::symlink(P("victim").c_str(), P("state").c_str()), 0);
  ASSERT_TRUE(WriteFileAtomicNoFollow(P("state"), "one", 0600, Durability::Unsynced));
  ASSERT_TRUE(WriteFileAtomicNoFollow(P("state"), "two", 0600, Durability::Unsynced));
  EXPECT_FALSE(IsSymlink(P("state")));
  EXPECT_EQ(ReadFile(P("state")).value_or("<unreadable>"), "two");
  EXPECT_EQ(ReadFile(P("victim")).value_or("<unreadable>"), "precious");
  EXPECT_TRUE(leftovers(dir).empty());
}

// Flushed or not, an exclusive create appears complete or not at all, never
// replaces what is there (a link included) and leaves no temporary file.
TEST_F(FileWrite, AnExclusiveCreateKeepsItsRulesWithEitherDurability) {
  ASSERT_TRUE(WriteFile(P("victim"), "precious", 0600));
  for (Durability d : {Durability::Synced, Durability::Unsynced}) {
    SCOPED_TRACE(d == Durability::Synced ? "synced" : "unsynced");
    ASSERT_TRUE(RemoveAll(P("loop")));
    ASSERT_TRUE(MkdirAll(P("loop"), 0755));
    ASSERT_TRUE(CreateExclusive(P("loop/marker"), "1\n", 0640, d));
    EXPECT_EQ(ReadFile(P("loop/marker")).value_or("<unreadable>"), "1\n");
    EXPECT_EQ(perm(P("loop/marker")), 0640u);
    auto again = CreateExclusive(P("loop/marker"), "2\n", 0644, d);
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(HasErrno(again.error(), EEXIST));
    EXPECT_EQ(ReadFile(P("loop/marker")).value_or("<unreadable>"), "1\n");
    ASSERT_EQ(::symlink(P("victim").c_str(), P("loop/held").c_str()), 0);
    auto viaLink = CreateExclusive(P("loop/held"), "x", 0644, d);
    ASSERT_FALSE(viaLink.has_value());
    EXPECT_TRUE(HasErrno(viaLink.error(), EEXIST));
    EXPECT_TRUE(IsSymlink(P("loop/held")));
    EXPECT_TRUE(leftovers(P("loop")).empty());
  }
  EXPECT_EQ(ReadFile(P("victim")).value_or("<unreadable>"), "precious");
}

TEST_F(FileWrite, WriteNewFileCreatesOnlyAFreeName) {
  ASSERT_TRUE(WriteNewFile(P("fresh"), "new", 0666));
  EXPECT_EQ(ReadFile(P("fresh")).value(), "new");
  EXPECT_EQ(perm(P("fresh")), 0644u);
  // Whatever is at the name is left alone, never written through.
  ASSERT_TRUE(WriteFile(P("outside"), "keep", 0644));
  ASSERT_EQ(::symlink(P("outside").c_str(), P("link").c_str()), 0);
  ASSERT_EQ(::symlink(P("missing").c_str(), P("dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0644), 0);
  for (const char* name : {"fresh", "link", "dangling", "fifo"}) {
    auto st = WriteNewFile(P(name), "planted over", 0666);
    ASSERT_FALSE(st) << name;
    EXPECT_TRUE(HasErrno(st.error(), EEXIST)) << name << ": " << st.error().Message();
  }
  EXPECT_EQ(ReadFile(P("fresh")).value(), "new");
  EXPECT_EQ(ReadFile(P("outside")).value(), "keep");
  EXPECT_FALSE(Exists(P("missing")));
}

TEST_F(FileWrite, AppendFileNeverBlocksNorFollowsALink) {
  ASSERT_TRUE(WriteFile(P("victim"), "precious", 0644));
  // Missing: made, and reported as made so the caller can write a header.
  {
    auto f = AppendFile::Open(P("log"), 0640, kLogLimit);
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_TRUE(f->Created());
    ASSERT_TRUE(f->Write("one\n"));
  }
  EXPECT_EQ(perm(P("log")), 0640u);
  {
    auto f = AppendFile::Open(P("log"), 0600, kLogLimit);
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->Created());
    ASSERT_TRUE(f->Write("two\n"));
    ASSERT_TRUE(f->Close());
  }
  EXPECT_EQ(ReadFile(P("log")).value_or("<unreadable>"), "one\ntwo\n");

  // A link (to a file, or dangling) is replaced by a new file of our own.
  for (const char* target : {"victim", "nowhere"}) {
    ASSERT_EQ(::symlink(P(target).c_str(), P("linked").c_str()), 0);
    auto f = AppendFile::Open(P("linked"), 0644, kLogLimit);
    ASSERT_TRUE(f) << target;
    EXPECT_TRUE(f->Created()) << target;
    ASSERT_TRUE(f->Write("row\n"));
    EXPECT_FALSE(IsSymlink(P("linked"))) << target;
    EXPECT_EQ(ReadFile(P("linked")).value_or("<unreadable>"), "row\n") << target;
    ASSERT_TRUE(Remove(P("linked")));
  }
  EXPECT_EQ(ReadFile(P("victim")).value_or("<unreadable>"), "precious");
  EXPECT_FALSE(Exists(P("nowhere")));

  // A hard link to a file elsewhere is not appended through either: the name
  // gets a file of its own holding a copy of the content, and the other name
  // keeps what it held.
  ASSERT_EQ(::link(P("victim").c_str(), P("hard").c_str()), 0);
  {
    auto f = AppendFile::Open(P("hard"), 0644, kLogLimit);
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_FALSE(f->Created());
    ASSERT_TRUE(f->Write("row\n"));
  }
  EXPECT_EQ(ReadFile(P("hard")).value_or("<unreadable>"), "preciousrow\n");
  EXPECT_EQ(ReadFile(P("victim")).value_or("<unreadable>"), "precious");
  ASSERT_TRUE(Lstat(P("victim")));
  ASSERT_TRUE(Lstat(P("hard")));
  EXPECT_NE(Lstat(P("victim"))->ino, Lstat(P("hard"))->ino);

  // A FIFO (nobody reading it) and a directory are refused at once.
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0644), 0);
  auto fifo = AppendFile::Open(P("fifo"), 0644, kLogLimit);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().Message(), "open " + P("fifo") + ": not a regular file");
  ASSERT_TRUE(MkdirAll(P("dir"), 0755));
  auto dirOpen = AppendFile::Open(P("dir"), 0644, kLogLimit);
  ASSERT_FALSE(dirOpen);
  EXPECT_TRUE(HasErrno(dirOpen.error(), EISDIR)) << dirOpen.error().Message();
  EXPECT_TRUE(IsDir(P("dir")));
}

// A log that a `cp -al` snapshot shares keeps its history at its name: the
// append goes to a copy, and the snapshot's name still holds the old content.
// The copy has the mode asked for, but never a bit more than the file had.
TEST_F(FileWrite, AppendFileToAHardLinkedLogCopiesItFirst) {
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
    ASSERT_EQ(::chmod(P("skill/events.jsonl").c_str(), c.had), 0);
    ASSERT_EQ(::link(P("skill/events.jsonl").c_str(), P("snapshot/events.jsonl").c_str()), 0);
    ASSERT_TRUE(Lstat(P("snapshot/events.jsonl")));
    const uint64_t snapIno = Lstat(P("snapshot/events.jsonl"))->ino;

    auto f = AppendFile::Open(P("skill/events.jsonl"), c.asked, kLogLimit);
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_FALSE(f->Created());
    ASSERT_TRUE(f->Write("{\"n\":3}\n"));
    ASSERT_TRUE(f->Close());

    EXPECT_EQ(ReadFile(P("skill/events.jsonl")).value_or("<unreadable>"), "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n");
    EXPECT_EQ(ReadFile(P("snapshot/events.jsonl")).value_or("<unreadable>"), "{\"n\":1}\n{\"n\":2}\n");
    auto snap = Lstat(P("snapshot/events.jsonl"));
    EXPECT_EQ(snap->ino, snapIno);
    EXPECT_EQ(snap->perm, c.had);
    ASSERT_TRUE(Lstat(P("skill/events.jsonl")));
    EXPECT_NE(Lstat(P("skill/events.jsonl"))->ino, snapIno);
    EXPECT_EQ(perm(P("skill/events.jsonl")), c.want);
    struct stat st;
    ASSERT_EQ(::stat(P("snapshot/events.jsonl").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_TRUE(leftovers(P("skill")).empty());
    ASSERT_TRUE(RemoveAll(P("skill")));
    ASSERT_TRUE(RemoveAll(P("snapshot")));
  }
}

// The copy reads the log under the limit its kind has: one larger is refused
// before it is read, and both names keep the one file as it was.
TEST_F(FileWrite, AppendFileRefusesToCopyAHardLinkedLogOverItsLimit) {
  const std::string content = "{\"n\":1}\n{\"n\":2}\n";
  ASSERT_TRUE(WriteFile(P("events.jsonl"), content, 0644));
  ASSERT_EQ(::link(P("events.jsonl").c_str(), P("snapshot.jsonl").c_str()), 0);
  ASSERT_TRUE(Lstat(P("events.jsonl")));
  const uint64_t ino = Lstat(P("events.jsonl"))->ino;
  struct Case {
    size_t limit;
    bool copied;
  };
  for (const Case& c : std::vector<Case>{{content.size() - 1, false}, {content.size(), true}}) {
    SCOPED_TRACE(c.limit);
    auto f = AppendFile::Open(P("events.jsonl"), 0644, c.limit);
    if (!c.copied) {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().Message(), "read " + P("events.jsonl") + ": file too large (limit " +
                                         std::to_string(c.limit) + " bytes)");
      EXPECT_TRUE(HasErrno(f.error(), EFBIG));
      auto still = Lstat(P("events.jsonl"));
      ASSERT_TRUE(still);
      EXPECT_EQ(still->ino, ino);
      EXPECT_EQ(ReadFile(P("snapshot.jsonl")).value_or(""), content);
      EXPECT_TRUE(leftovers(dir).empty());
      continue;
    }
    ASSERT_TRUE(f) << f.error().Message();
    ASSERT_TRUE(f->Write("{\"n\":3}\n"));
    EXPECT_EQ(ReadFile(P("events.jsonl")).value_or(""), content + "{\"n\":3}\n");
    EXPECT_EQ(ReadFile(P("snapshot.jsonl")).value_or(""), content);
  }
}

// A full disk, stood in for by a file size limit: an append that does not
// fit leaves the file at its last whole line, whether the write stopped at
// once or part of the way, and the file takes whole lines again later.
TEST_F(FileWrite, AFailedAppendLeavesTheFileAtItsLastWholeLine) {
  const std::string first = "{\"event\":\"start\"}\n";
  const std::string line = "{\"event\":\"failed\",\"message\":\"no space left on device\"}\n";
  struct Case {
    const char* name;
    size_t room;  // bytes the limit allows beyond the first line
  };
  for (const Case& c : std::vector<Case>{{"no room at all", 0}, {"room for part of the line", 17}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFile(P("run.jsonl"), first, 0600));
    auto f = AppendFile::Open(P("run.jsonl"), 0600, kLogLimit);
    ASSERT_TRUE(f) << f.error().Message();
    {
      testsupport::FileSizeLimit limit(first.size() + c.room);
      auto st = f->Write(line);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), "write " + P("run.jsonl") + ": file too large");
      EXPECT_TRUE(HasErrno(st.error(), EFBIG));
    }
    EXPECT_EQ(ReadFile(P("run.jsonl")).value_or("<unreadable>"), first);
    ASSERT_TRUE(f->Write(line));
    EXPECT_EQ(ReadFile(P("run.jsonl")).value_or("<unreadable>"), first + line);
    ASSERT_TRUE(Remove(P("run.jsonl")));
  }
}

TEST_F(FileWrite, AppendFileRefusesAFifoThatHasAReader) {
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0644), 0);
  int reader = ::open(P("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto f = AppendFile::Open(P("fifo"), 0644, kLogLimit);
  ::close(reader);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "open " + P("fifo") + ": not a regular file");
}


TEST_F(FileWrite, CopyFileKeepsContentAndMode) {
  std::string data(300000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(WriteFile(P("src"), data, 0644));
  ASSERT_EQ(::chmod(P("src").c_str(), 0751), 0);
  ASSERT_TRUE(CopyFile(P("src"), P("dst")));
  EXPECT_EQ(ReadFile(P("dst")).value_or("<unreadable>"), data);
  EXPECT_EQ(perm(P("dst")), 0751u);

  // Over an existing longer file: truncated, mode taken from the source.
  ASSERT_TRUE(WriteFile(P("small"), "abc", 0600));
  ASSERT_TRUE(WriteFile(P("dst2"), std::string(400000, 'z'), 0644));
  ASSERT_TRUE(CopyFile(P("small"), P("dst2")));
  EXPECT_EQ(ReadFile(P("dst2")).value_or("<unreadable>"), "abc");
  EXPECT_EQ(perm(P("dst2")), 0600u);

  // Copying a file onto itself (here through a link) must not empty it.
  ASSERT_EQ(::symlink("src", P("alias").c_str()), 0);
  EXPECT_FALSE(CopyFile(P("src"), P("alias")).has_value());
  EXPECT_EQ(ReadFile(P("src")).value_or("<unreadable>"), data);

  auto fromDir = CopyFile(dir, P("x"));
  ASSERT_FALSE(fromDir.has_value());
  EXPECT_EQ(fromDir.error().Message(), "read " + dir + ": is a directory");
  EXPECT_FALSE(Exists(P("x")));
  EXPECT_TRUE(IsNotExist(CopyFile(P("none"), P("y")).error()));
}

std::atomic<int> interrupts{0};
void countInterrupt(int) { interrupts.fetch_add(1); }

// Waits until fd (a pipe's read end) holds want bytes; false when the
// writer is done first.
bool waitUntilHolds(int fd, int want, const std::atomic<bool>& writerDone) {
  for (;;) {
    int n = 0;
    if (::ioctl(fd, FIONREAD, &n) != 0) return false;
    if (n >= want) return true;
    if (writerDone.load()) return false;
    std::this_thread::yield();
  }
}

TEST(WriteAll, GoesOnAfterAWriteTakesPartOfItsData) {
  // A signal that reaches a writer blocked on a full pipe ends its write(2)
  // early: with what it wrote so far, or with EINTR when that was nothing
  // (the handler is installed without SA_RESTART).
  struct sigaction act{}, old{};
  act.sa_handler = countInterrupt;
  sigemptyset(&act.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &act, &old), 0);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const int room = ::fcntl(p[1], F_GETPIPE_SZ);
  ASSERT_GT(room, 0);
  std::string data;
  for (int i = 0; static_cast<int>(data.size()) < 4 * room + 123; ++i) data += std::to_string(i) + ",";
  int result = -1;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    result = WriteAll(p[1], data);
    ::close(p[1]);
    done.store(true);
  });
  std::string got;
  std::string buf(static_cast<size_t>(room), '\0');
  const int rounds = 3;
  for (int round = 0; round < rounds; ++round) {
    // Full: the writer is inside its write with part of it done.
    if (!waitUntilHolds(p[0], room, done)) break;  // it gave up: the data is short below
    const int before = interrupts.load();
    if (::pthread_kill(writer.native_handle(), SIGUSR1) != 0) break;
    while (interrupts.load() == before) std::this_thread::yield();
    ssize_t n = ::read(p[0], buf.data(), buf.size());
    if (n <= 0) break;
    got.append(buf.data(), static_cast<size_t>(n));
  }
  for (;;) {
    ssize_t n = ::read(p[0], buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf.data(), static_cast<size_t>(n));
  }
  writer.join();
  ::close(p[0]);
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST(WriteAll, TellsTheErrnoOfAFailingWrite) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  EXPECT_EQ(WriteAll(full, "data"), ENOSPC);
  EXPECT_EQ(WriteAll(full, ""), 0);  // nothing to write writes nothing
  ::close(full);
  EXPECT_EQ(WriteAll(-1, "data"), EBADF);
}

}  // namespace
}  // namespace tarnwick::base
