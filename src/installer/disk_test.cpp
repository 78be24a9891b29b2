// The disk layer on its own: what the real disk makes durable, the steps a
// fault can land between, and the crash disk that forgets what was not
// synced.

#include "installer/disk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_read.h"
#include "base/file_write.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/sha256.h"
#include "base/tempdir.h"
#include "base/tempname.h"
#include "base/text.h"
#include "installer/disk_steps.h"
#include "installer/fault_disk.h"

namespace tarnwick::installer {
namespace {

using Mode = FaultDisk::Mode;

// What a directory holds, each path below it with its kind and content.
using Tree = std::map<std::string, std::string>;

class DiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    auto t = base::TempDir::Create("disk-test-");
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    tmp_ = std::make_unique<base::TempDir>(std::move(*t));
    root = tmp_->Path();
  }

  std::string P(std::string_view rel) const { return base::Join(root, rel); }

  void Put(std::string_view rel, const std::string& data, mode_t mode = 0644) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(P(rel)), 0755).has_value());
    ASSERT_TRUE(base::WriteFile(P(rel), data, mode).has_value());
    ASSERT_EQ(::chmod(P(rel).c_str(), mode), 0);
  }

  Tree Snap(const std::string& rel = "") const {
    Tree out;
    snap(rel, out);
    return out;
  }

  // A fresh directory for the next case, everything of the last one gone.
  void Clear() {
    auto names = base::ReadDirNames(root);
    ASSERT_TRUE(names.has_value());
    for (const auto& n : *names) ASSERT_TRUE(base::RemoveAll(P(n)).has_value());
  }

  std::string root;

 private:
  void snap(const std::string& rel, Tree& out) const {
    auto names = base::ReadDirNames(rel.empty() ? root : P(rel));
    ASSERT_TRUE(names.has_value()) << rel;
    for (const auto& n : *names) {
      const std::string r = rel.empty() ? n : rel + "/" + n;
      struct stat st;
      ASSERT_EQ(::lstat(P(r).c_str(), &st), 0) << r;
      if (S_ISLNK(st.st_mode)) {
        char buf[4096];
        const ssize_t len = ::readlink(P(r).c_str(), buf, sizeof buf);
        ASSERT_GE(len, 0);
        out[r] = "link:" + std::string(buf, static_cast<size_t>(len));
      } else if (S_ISDIR(st.st_mode)) {
        out[r] = base::Sprintf("dir %o", st.st_mode & 07777);
        snap(r, out);
      } else {
        auto data = base::ReadFile(P(r));
        ASSERT_TRUE(data.has_value()) << r;
        out[r] = base::Sprintf("file %o:", st.st_mode & 07777) + *data;
      }
    }
  }

  std::unique_ptr<base::TempDir> tmp_;
};

std::string File(const std::string& data, mode_t mode = 0644) { return base::Sprintf("file %o:", mode) + data; }

// The names in tree (of one directory) that are temporary files of target
// made by this process.
std::vector<std::string> TempsOf(const Tree& tree, const std::string& target) {
  std::vector<std::string> out;
  for (const auto& [path, what] : tree) {
    if (base::TempFileWriter(base::Base(path), target) == ::getpid()) out.push_back(path);
  }
  return out;
}

// ---- the real disk

TEST_F(DiskTest, MakeDirsTellsWhetherTheDirectoryWasThere) {
  auto disk = NewRealDisk();
  for (bool below : {false, true}) {
    Clear();
    for (bool synced : {false, true}) {
      const std::string dir = P(synced ? "x/y" : "a/b/c");
      auto make = [&]() -> base::Result<bool> {
        const Root r(*disk, root);
        if (below) return synced ? r.MakeDirsSynced(dir, 0755) : r.MakeDirs(dir, 0755);
        return synced ? disk->MakeDirsSyncedFollowing(dir, 0755) : disk->MakeDirsFollowing(dir, 0755);
      };
      auto first = make();
      ASSERT_TRUE(first.has_value()) << first.error().Message();
      EXPECT_FALSE(*first) << dir;
      auto again = make();
      ASSERT_TRUE(again.has_value());
      EXPECT_TRUE(*again) << dir;
      EXPECT_TRUE(base::IsDir(dir));
    }
  }
  // Below a root no link is followed on the way.
  ASSERT_EQ(::symlink(P("a").c_str(), P("lnk").c_str()), 0);
  auto through = Root(*disk, root).MakeDirsSynced(P("lnk/new"), 0755);
  ASSERT_FALSE(through.has_value());
  EXPECT_EQ(through.error().Errno(), ELOOP) << through.error().Message();
  EXPECT_FALSE(base::Exists(P("a/new")));
}

TEST_F(DiskTest, SyncDirOpensBelowARootWithoutFollowingALink) {
  auto disk = NewRealDisk();
  ASSERT_TRUE(base::MkdirAll(P("d"), 0755).has_value());
  ASSERT_EQ(::symlink(P("d").c_str(), P("lnk").c_str()), 0);
  EXPECT_TRUE(Root(*disk, root).SyncDir(root).has_value());
  EXPECT_TRUE(Root(*disk, root).SyncDir(P("d")).has_value());
  EXPECT_TRUE(disk->SyncDirFollowing(P("lnk")).has_value());  // no root: the kernel follows it
  auto refused = Root(*disk, root).SyncDir(P("lnk"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Errno(), ELOOP);
  auto missing = Root(*disk, root).SyncDir(P("none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Errno(), ENOENT);
}

// A Root without a directory never falls back to the kernel's resolution:
// every call fails and the link on the way stays untouched.
TEST_F(DiskTest, ARootWithoutADirectoryRefusesEveryCall) {
  auto disk = NewRealDisk();
  Put("real/f", "mine");
  ASSERT_EQ(::symlink(P("real").c_str(), P("lnk").c_str()), 0);
  {
    const std::string dir;
    const Root r(*disk, dir);
    const std::string f = P("lnk/f");
    std::vector<std::pair<std::string, base::Status>> calls;
    auto status = [](const auto& result) -> base::Status {
      if (result) return {};
      return base::Fail(result.error());
    };
    calls.emplace_back("Look", status(r.Look(f)));
    calls.emplace_back("Read", status(r.Read(f, 100)));
    calls.emplace_back("MakeDirs", status(r.MakeDirs(P("lnk/new"), 0755)));
    calls.emplace_back("MakeDirsSynced", status(r.MakeDirsSynced(P("lnk/new2"), 0755)));
    calls.emplace_back("Copy", r.Copy(P("real/f"), P("lnk/copy")));
    calls.emplace_back("SyncDir", r.SyncDir(P("lnk")));
    calls.emplace_back("List", status(r.List(P("lnk"))));
    calls.emplace_back("Remove", r.Remove(f));
    calls.emplace_back("RemoveDir", r.RemoveDir(P("lnk")));
    for (const auto& [name, s] : calls) {
      ASSERT_FALSE(s.has_value()) << name << " below \"" << dir << "\"";
      EXPECT_EQ(s.error().Errno(), EINVAL) << name << ": " << s.error().Message();
    }
  }
  EXPECT_EQ(Snap(), (Tree{{"lnk", "link:" + P("real")}, {"real", "dir 755"}, {"real/f", "file 644:mine"}}));
}

// Below a root every call refuses a link on the way, whether it is relative
// or absolute, at the first element or deeper, and leads back inside the root
// or not; the same calls by the real path do their work.
TEST_F(DiskTest, EveryCallBelowARootRefusesALinkOnTheWayWhereverItLeads) {
  auto disk = NewRealDisk();
  Put("real/f", "mine");
  Put("real/sub/g", "more");
  ASSERT_TRUE(base::MkdirAll(P("real/sub/empty"), 0755).has_value());
  ASSERT_TRUE(base::MkdirAll(P("deep/x"), 0755).has_value());
  ASSERT_EQ(::symlink("real", P("rel").c_str()), 0);
  ASSERT_EQ(::symlink("../../real", P("deep/x/up").c_str()), 0);
  ASSERT_EQ(::symlink(P("real").c_str(), P("abs").c_str()), 0);
  const Tree before = Snap();
  const Root r(*disk, root);
  auto status = [](const auto& result) -> base::Status {
    if (result) return {};
    return base::Fail(result.error());
  };
  auto calls = [&](const std::string& via) {
    std::vector<std::pair<std::string, base::Status>> out;
    out.emplace_back("Look", status(r.Look(P(via + "/sub/g"))));
    out.emplace_back("Read", status(r.Read(P(via + "/f"), 100)));
    out.emplace_back("MakeDirs", status(r.MakeDirs(P(via + "/new"), 0755)));
    out.emplace_back("MakeDirsSynced", status(r.MakeDirsSynced(P(via + "/sub/new2"), 0755)));
    out.emplace_back("Copy", r.Copy(P("real/f"), P(via + "/sub/copy")));
    out.emplace_back("SyncDir", r.SyncDir(P(via + "/sub")));
    out.emplace_back("List", status(r.List(P(via + "/sub"))));
    out.emplace_back("Remove", r.Remove(P(via + "/sub/g")));
    out.emplace_back("RemoveDir", r.RemoveDir(P(via + "/sub/empty")));
    return out;
  };
  for (const std::string via : {"rel", "deep/x/up", "abs"}) {
    for (const auto& [name, s] : calls(via)) {
      ASSERT_FALSE(s.has_value()) << name << " through " << via;
      EXPECT_EQ(s.error().Errno(), ELOOP) << name << " through " << via << ": " << s.error().Message();
    }
    EXPECT_EQ(Snap(), before) << "through " << via;
  }
  for (const auto& [name, s] : calls("real")) EXPECT_TRUE(s.has_value()) << name << ": " << s.error().Message();
  const Tree after = Snap("real");
  EXPECT_EQ(after.count("real/sub/g"), 0u);
  EXPECT_EQ(after.count("real/sub/empty"), 0u);
  EXPECT_EQ(after.at("real/sub/copy"), File("mine"));
  EXPECT_EQ(after.at("real/new"), "dir 755");
  EXPECT_EQ(after.at("real/sub/new2"), "dir 755");
}

TEST_F(DiskTest, ReadAndCopyKeepTheirLimitsAndRefuseWhatIsNotAFile) {
  auto disk = NewRealDisk();
  Put("doc", "0123456789", 0640);
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0644), 0);
  EXPECT_EQ(disk->ReadFollowing(P("doc"), 10).value_or("?"), "0123456789");
  auto big = Root(*disk, root).Read(P("doc"), 9);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Errno(), EFBIG);
  auto fifo = disk->ReadFollowing(P("fifo"), 10);  // never blocks on a FIFO
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().Errno(), EINVAL);
  // A copy makes its parents, keeps the mode and never replaces.
  ASSERT_TRUE(Root(*disk, root).Copy(P("doc"), P("b/c/doc")).has_value());
  EXPECT_EQ(Snap("b")["b/c/doc"], File("0123456789", 0640));
  auto again = Root(*disk, root).Copy(P("doc"), P("b/c/doc"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Errno(), EEXIST);
  EXPECT_EQ(TempsOf(Snap("b/c"), "doc"), std::vector<std::string>{});
  EXPECT_FALSE(Root(*disk, root).Copy(P("fifo"), P("b/fifo")).has_value());
}

// ---- steps: a fault inside a call

// Counts the steps op takes on a fresh FaultDisk that never fails.
uint64_t StepsOf(const std::function<void(Disk&)>& op, Mode mode = Mode::Kill) {
  FaultDisk counting(0, mode, FaultDisk::Options{.steps = true});
  op(counting);
  return counting.Calls();
}

TEST_F(DiskTest, WithoutStepsACallCountsOnce) {
  // What a crash test over calls counts stays as it was.
  FaultDisk disk(0, Mode::Kill);
  ASSERT_TRUE(disk.WriteFollowing(P("a"), "a", 0644, WriteOptions{.sync = true}).has_value());
  ASSERT_TRUE(Root(disk, root).Copy(P("a"), P("x/y/a")).has_value());
  ASSERT_TRUE(Root(disk, root).Remove(P("a")).has_value());
  EXPECT_EQ(disk.Calls(), 3u);
  // With steps each of them takes several.
  Clear();
  const uint64_t steps = StepsOf([&](Disk& d) {
    ASSERT_TRUE(d.WriteFollowing(P("a"), "a", 0644, WriteOptions{.sync = true}).has_value());
  });
  EXPECT_GE(steps, 5u);  // start, create, data, sync, link or rename, directory sync
}

TEST_F(DiskTest, AKillBetweenTheStepsOfAWriteLeavesOldOrNewAndAtMostItsTemporaryFile) {
  for (bool sync : {false, true}) {
    for (bool existing : {false, true}) {
      auto setup = [&] {
        Clear();
        Put("keep", "other");
        if (existing) Put("f", "old content");
      };
      auto op = [&](Disk& d) { (void)d.WriteFollowing(P("f"), "new content", 0644, WriteOptions{.sync = sync}); };
      setup();
      const uint64_t total = StepsOf(op);
      for (uint64_t n = 1; n <= total + 1; ++n) {
        SCOPED_TRACE(base::Sprintf("sync %t, existing %t, step %d of %d", sync, existing, n, total));
        setup();
        FaultDisk disk(n, Mode::Kill, FaultDisk::Options{.steps = true});
        auto w = disk.WriteFollowing(P("f"), "new content", 0644, WriteOptions{.sync = sync});
        EXPECT_EQ(w.has_value(), n > total);
        EXPECT_EQ(disk.Fired(), n <= total);
        Tree got = Snap();
        EXPECT_EQ(got["keep"], File("other"));
        if (w) {
          EXPECT_EQ(got["f"], File("new content"));
        }
        const std::string f = got.contains("f") ? got["f"] : "missing";
        EXPECT_TRUE(f == File("new content") || f == (existing ? File("old content") : "missing")) << f;
        got.erase("keep");
        got.erase("f");
        EXPECT_LE(got.size(), 1u);
        EXPECT_EQ(TempsOf(got, "f").size(), got.size());
      }
    }
  }
}

TEST_F(DiskTest, AStoppedWriteNamesItsTemporaryFileWithTheWriterGivenSoASweepRemovesIt) {
  // Above any system's largest process id: a writer that is gone.
  constexpr int64_t kGone = (int64_t{1} << 22) + 1;
  auto op = [&](Disk& d) { (void)d.WriteFollowing(P("f"), "new content", 0644, WriteOptions{.sync = true}); };
  Put("f", "old content");
  const uint64_t total = StepsOf(op);
  for (int64_t writer : {int64_t{0}, kGone}) {
    SCOPED_TRACE(writer);
    // The fault lands on the rename: the temporary file is whole.
    Clear();
    Put("f", "old content");
    FaultDisk disk(total - 1, Mode::Kill, FaultDisk::Options{.steps = true, .writerPid = writer});
    op(disk);
    Tree got = Snap();
    ASSERT_EQ(got.size(), 2u);
    got.erase("f");
    const std::string temp = got.begin()->first;
    EXPECT_EQ(got.begin()->second, File("new content"));
    EXPECT_EQ(base::TempFileWriter(temp, "f"), writer == 0 ? ::getpid() : kGone);
    base::RemoveStaleTempFiles(root, {"f"});
    EXPECT_EQ(base::Exists(P(temp)), writer == 0) << "a live writer's stays, a gone one's goes";
    EXPECT_EQ(Snap()["f"], File("old content"));
  }
}

TEST_F(DiskTest, AFullDiskInsideAWriteRemovesItsTemporaryFile) {
  Put("f", "old content");
  const uint64_t total = StepsOf([&](Disk& d) { (void)d.WriteFollowing(P("f"), "new", 0644, WriteOptions{.sync = true}); });
  uint64_t failed = 0;
  for (uint64_t n = 1; n <= total; ++n) {
    SCOPED_TRACE(base::Sprintf("step %d", n));
    Clear();
    Put("f", "old content");
    FaultDisk disk(n, Mode::Full, FaultDisk::Options{.steps = true});
    auto w = disk.WriteFollowing(P("f"), "new", 0644, WriteOptions{.sync = true});
    if (!w) {
      ++failed;
      EXPECT_EQ(w.error().Errno(), ENOSPC);
      // Removals still work: the temporary file goes, the old content stays.
      EXPECT_EQ(Snap(), (Tree{{"f", File("old content")}}));
    }
  }
  EXPECT_GE(failed, 3u);  // the start, the temporary file, its data, its sync
}

// ---- the crash that forgets what was not synced

TEST_F(DiskTest, AWriteNotSyncedIsForgotten) {
  Put("old", "old content");
  FaultDisk disk(0, Mode::Crash);
  ASSERT_TRUE(disk.WriteFollowing(P("new"), "new content", 0644, WriteOptions{}).has_value());
  ASSERT_TRUE(disk.WriteFollowing(P("old"), "replaced", 0644, WriteOptions{}).has_value());
  EXPECT_EQ(Snap(), (Tree{{"new", File("new content")}, {"old", File("replaced")}}));
  ASSERT_TRUE(disk.Forget().has_value());
  EXPECT_EQ(Snap(), (Tree{{"old", File("old content")}}));
  // Nothing more to forget.
  ASSERT_TRUE(disk.Forget().has_value());
  EXPECT_EQ(Snap(), (Tree{{"old", File("old content")}}));
}

TEST_F(DiskTest, DataNotSyncedIsForgottenWhereTheNameWasSynced) {
  FaultDisk disk(0, Mode::Crash);
  ASSERT_TRUE(disk.WriteFollowing(P("f"), "unsynced data", 0600, WriteOptions{.exactMode = true}).has_value());
  ASSERT_TRUE(Root(disk, root).SyncDir(root).has_value());
  ASSERT_TRUE(disk.Forget().has_value());
  EXPECT_EQ(Snap(), (Tree{{"f", File("", 0600)}}));
}

TEST_F(DiskTest, ASyncedWriteWhoseDirectoryWasNotSyncedLosesItsName) {
  auto op = [&](Disk& d) { (void)d.WriteFollowing(P("f"), "synced", 0644, WriteOptions{.sync = true}); };
  const uint64_t total = StepsOf(op, Mode::Crash);
  Clear();
  // The last step is the directory's sync: the file is whole and named,
  // and the crash forgets the name.
  FaultDisk disk(total, Mode::Crash);
  op(disk);
  ASSERT_TRUE(disk.Fired());
  EXPECT_EQ(Snap(), (Tree{{"f", File("synced")}}));
  ASSERT_TRUE(disk.Forget().has_value());
  EXPECT_EQ(Snap(), Tree{});
}

TEST_F(DiskTest, ARenameNotFollowedByADirectorySyncReverts) {
  Put("f", "old content", 0600);
  auto op = [&](Disk& d) { (void)d.WriteFollowing(P("f"), "new content", 0644, WriteOptions{.sync = true}); };
  const uint64_t total = StepsOf(op, Mode::Crash);
  Clear();
  Put("f", "old content", 0600);
  FaultDisk disk(total, Mode::Crash);
  op(disk);
  EXPECT_EQ(Snap(), (Tree{{"f", File("new content", 0600)}}));
  ASSERT_TRUE(disk.Forget().has_value());
  EXPECT_EQ(Snap(), (Tree{{"f", File("old content", 0600)}}));
}

TEST_F(DiskTest, ASyncedFileInASyncedDirectorySurvives) {
  Put("f", "old content");
  FaultDisk disk(0, Mode::Crash);
  ASSERT_TRUE(disk.WriteFollowing(P("f"), "replaced", 0644, WriteOptions{.sync = true}).has_value());
  ASSERT_TRUE(disk.WriteFollowing(P("g"), "new", 0644, WriteOptions{.sync = true}).has_value());
  // New directories: made synced, they and a synced file in them stay;
  // made without, they go with all they hold.
  ASSERT_TRUE(Root(disk, root).MakeDirsSynced(P("kept/a/b"), 0755).has_value());
  ASSERT_TRUE(disk.WriteFollowing(P("kept/a/b/h"), "deep", 0644, WriteOptions{.sync = true}).has_value());
  ASSERT_TRUE(disk.MakeDirsSyncedFollowing(P("kept2/c"), 0755).has_value());
  ASSERT_TRUE(Root(disk, root).MakeDirs(P("gone/d"), 0755).has_value());
  ASSERT_TRUE(disk.WriteFollowing(P("gone/d/i"), "lost", 0644, WriteOptions{.sync = true}).has_value());
  ASSERT_TRUE(disk.Forget().has_value());
  EXPECT_EQ(Snap(), (Tree{{"f", File("replaced")},
                          {"g", File("new")},
                          {"kept", "dir 755"},
                          {"kept/a", "dir 755"},
                          {"kept/a/b", "dir 755"},
                          {"kept/a/b/h", File("deep")},
                          {"kept2", "dir 755"},
                          {"kept2/c", "dir 755"}}));
}

TEST_F(DiskTest, ACopyOnceMadeSurvivesWithTheParentsItMade) {
  Put("src", "user's bytes", 0640);
  auto op = [&](Disk& d) { (void)Root(d, root).Copy(P("src"), P("backups/1/deep/src")); };
  const uint64_t total = StepsOf(op, Mode::Crash);
  for (uint64_t n = 1; n <= total + 1; ++n) {
    SCOPED_TRACE(base::Sprintf("step %d of %d", n, total));
    Clear();
    Put("src", "user's bytes", 0640);
    FaultDisk disk(n, Mode::Crash);
    auto c = Root(disk, root).Copy(P("src"), P("backups/1/deep/src"));
    EXPECT_EQ(c.has_value(), n > total);
    ASSERT_TRUE(disk.Forget().has_value());
    Tree got = Snap();
    EXPECT_EQ(got["src"], File("user's bytes", 0640));
    if (c) {
      EXPECT_EQ(got["backups/1/deep/src"], File("user's bytes", 0640));
    }
    // Never a torn copy: whole, or not under its name.
    if (got.contains("backups/1/deep/src")) {
      EXPECT_EQ(got["backups/1/deep/src"], File("user's bytes", 0640));
    }
    for (const auto& [path, what] : got) {
      if (path == "src" || what.starts_with("dir ")) continue;
      if (path == "backups/1/deep/src") continue;
      EXPECT_EQ(base::TempFileWriter(base::Base(path), "src"), ::getpid()) << path;
    }
  }
}

TEST_F(DiskTest, ACrashBetweenTheStepsOfAWriteLeavesOldOrNewNeverATornFile) {
  const std::string big(100000, 'n');  // written by more than one write(2) where the kernel cuts
  struct Way {
    const char* name;
    WriteOptions how;
  };
  const Way ways[] = {
      {"not synced", WriteOptions{}},
      {"synced", WriteOptions{.sync = true}},
      {"data synced, name not", WriteOptions{.sync = true, .syncName = false}},
      // Told that nothing is there: where something is after all, the
      // usual way, as safe as without the hint.
      {"fresh", WriteOptions{.fresh = true}},
      {"fresh and synced", WriteOptions{.sync = true, .fresh = true}},
  };
  for (const Way& way : ways) {
    const bool sync = way.how.sync;
    const bool durable = sync && way.how.syncName;
    for (bool existing : {false, true}) {
      auto setup = [&] {
        Clear();
        Put("keep", "other");
        if (existing) Put("f", "old content");
      };
      auto op = [&](Disk& d) { return d.WriteFollowing(P("f"), big, 0644, way.how); };
      setup();
      const uint64_t total = StepsOf([&](Disk& d) { (void)op(d); }, Mode::Crash);
      for (uint64_t n = 1; n <= total + 1; ++n) {
        SCOPED_TRACE(base::Sprintf("%s, existing %t, step %d of %d", way.name, existing, n, total));
        setup();
        FaultDisk disk(n, Mode::Crash);
        auto w = op(disk);
        ASSERT_TRUE(disk.Forget().has_value());
        Tree got = Snap();
        EXPECT_EQ(got["keep"], File("other"));
        const std::string f = got.contains("f") ? got["f"] : "missing";
        if (w && durable) {
          EXPECT_EQ(f, File(big)) << "a synced write that returned is kept";
        }
        if (sync || existing) {
          // A replaced file's new bytes were flushed before the rename
          // could be kept (sync), or the name comes back to the old file.
          EXPECT_TRUE(f == File(big) || f == (existing ? File("old content") : "missing")) << f.substr(0, 40);
        } else {
          // New and never synced: gone, as its directory was never synced.
          EXPECT_EQ(f, "missing");
        }
        if (sync && !durable && existing) {
          // The directory was never flushed: the old name comes back.
          EXPECT_EQ(f, File("old content"));
        }
        got.erase("keep");
        got.erase("f");
        EXPECT_EQ(TempsOf(got, "f").size(), got.size());
        EXPECT_LE(got.size(), 1u);
      }
    }
  }
}

// The steps a real disk takes, by kind, in order.
class StepLog : public diskstep::Observer {
 public:
  int Before(const diskstep::Step&) override { return 0; }
  void After(const diskstep::Step& step, bool ok) override {
    if (ok) kinds.push_back(step.kind);
  }
  std::string TempName(std::string_view target) override { return base::TempFileName(target); }
  std::vector<diskstep::Kind> kinds;
};

// Files written together: a new one, one replaced, one reached through the
// user's link, and one that cannot be written.
TEST_F(DiskTest, FilesWrittenTogetherAreAllFlushedBeforeAnyIsInPlaceAndOneFailureStopsNoOther) {
  using diskstep::Kind;
  for (bool sync : {true, false}) {
    SCOPED_TRACE(sync ? "synced" : "not synced");
    Clear();
    Put("old.json", "old", 0640);
    Put("dots/linked.json", "dotfile", 0600);
    ASSERT_EQ(::symlink(P("dots/linked.json").c_str(), P("linked.json").c_str()), 0);
    Put("plain", "a file where a directory would be");
    const std::vector<Disk::FileWrite> writes = {
        {P("new.json"), "new one", 0600},
        {P("plain/x.json"), "nowhere to go", 0600},
        {P("old.json"), "new two", 0600},
        {P("linked.json"), "new three", 0600},
    };
    StepLog log;
    auto disk = diskstep::NewObservedDisk(&log);
    auto done = disk->WriteFollowingTogether(writes, WriteOptions{.sync = sync, .syncName = false});
    ASSERT_EQ(done.size(), writes.size());
    EXPECT_TRUE(done[0].has_value());
    ASSERT_FALSE(done[1].has_value());
    EXPECT_TRUE(base::Contains(done[1].error().Message(), P("plain/x.json"))) << done[1].error().Message();
    EXPECT_TRUE(done[2].has_value());
    EXPECT_TRUE(done[3].has_value());
    Tree got = Snap();
    EXPECT_EQ(got, (Tree{{"new.json", File("new one", 0600)},
                         {"old.json", File("new two", 0640)},
                         {"dots", "dir 755"},
                         {"dots/linked.json", File("new three", 0600)},
                         {"linked.json", "link:" + P("dots/linked.json")},
                         {"plain", File("a file where a directory would be")}}));
    const auto& k = log.kinds;
    const auto firstPut = std::find_if(k.begin(), k.end(), [](Kind x) { return x == Kind::Rename || x == Kind::Link; });
    EXPECT_EQ(std::count(k.begin(), firstPut, Kind::SyncFile), sync ? 3 : 0) << "every flush before the first put";
    EXPECT_EQ(std::count(k.begin(), k.end(), Kind::SyncFile), sync ? 3 : 0);
    EXPECT_EQ(std::count(k.begin(), k.end(), Kind::SyncDir), 0);
  }
}

// A crash anywhere in files written together leaves each file old or new,
// whole, and no temporary file; a kill leaves at most one temporary file
// for each, named for the sweep.
TEST_F(DiskTest, ACrashAmongFilesWrittenTogetherLeavesEachOldOrNew) {
  const std::string big(100000, 'n');
  const std::vector<Disk::FileWrite> writes = {{P("a"), big, 0644}, {P("b"), "new b", 0644}, {P("c"), big, 0644}};
  auto setup = [&] {
    Clear();
    Put("a", "old a");
    Put("c", "old c");
  };
  auto op = [&](Disk& d) { (void)d.WriteFollowingTogether(writes, WriteOptions{.sync = true, .syncName = false}); };
  setup();
  const uint64_t total = StepsOf(op, Mode::Crash);
  for (Mode mode : {Mode::Crash, Mode::Kill}) {
    for (uint64_t n = 1; n <= total + 1; ++n) {
      SCOPED_TRACE(base::Sprintf("%s at step %d of %d", mode == Mode::Crash ? "crash" : "kill", n, total));
      setup();
      FaultDisk disk(n, mode, FaultDisk::Options{.steps = true});
      op(disk);
      if (mode == Mode::Crash) {
        ASSERT_TRUE(disk.Forget().has_value());
      }
      Tree got = Snap();
      const std::string a = got["a"], b = got.contains("b") ? got["b"] : "missing", c = got["c"];
      EXPECT_TRUE(a == File(big) || a == File("old a")) << a.substr(0, 20);
      EXPECT_TRUE(b == File("new b") || b == "missing") << b;
      EXPECT_TRUE(c == File(big) || c == File("old c")) << c.substr(0, 20);
      if (n > total && mode == Mode::Kill) {
        EXPECT_TRUE(a == File(big) && b == File("new b") && c == File(big)) << "a run not stopped writes all";
      }
      got.erase("a");
      got.erase("b");
      got.erase("c");
      if (mode == Mode::Crash) {
        EXPECT_EQ(got, Tree{});
      }
      EXPECT_LE(TempsOf(got, "a").size(), 1u);
      EXPECT_LE(TempsOf(got, "c").size(), 1u);
      EXPECT_EQ(TempsOf(got, "a").size() + TempsOf(got, "c").size(), got.size()) << "nothing but temporary files";
    }
  }
}

TEST_F(DiskTest, AFreshWriteOverWhatAppearedDoesWhatTheUsualWayDoes) {
  // What may appear at a path between the look that found nothing and the
  // write: the hint changes nothing of what the write then does.
  struct Case {
    const char* name;
    std::function<void()> put;
  };
  const Case cases[] = {
      {"nothing", [] {}},
      {"a file of mode 0600", [&] { Put("d/f", "appeared", 0600); }},
      {"a link to a missing file",
       [&] {
         ASSERT_TRUE(base::MkdirAll(P("d"), 0755).has_value());
         ASSERT_EQ(::symlink("../target", P("d/f").c_str()), 0);
       }},
      {"a link to a file",
       [&] {
         Put("target", "theirs", 0640);
         ASSERT_EQ(::symlink("../target", P("d/f").c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<bool, Tree> after;
    for (bool fresh : {false, true}) {
      Clear();
      ASSERT_TRUE(base::MkdirAll(P("d"), 0755).has_value());
      c.put();
      auto disk = NewRealDisk();
      ASSERT_TRUE(disk->WriteFollowing(P("d/f"), "ours", 0644, WriteOptions{.fresh = fresh}).has_value());
      after[fresh] = Snap();
    }
    EXPECT_EQ(after[true], after[false]);
    EXPECT_TRUE(after[true].contains("d/f"));
  }
}

TEST_F(DiskTest, ListReadsEveryNameOfALargeDirectory) {
  // More entries than one read of the directory returns.
  std::vector<std::string> want;
  for (int i = 0; i < 3000; ++i) want.push_back(base::Sprintf("entry-with-a-long-name-%05d.md", 2999 - i));
  for (const auto& n : want) Put("big/" + n, "");
  std::sort(want.begin(), want.end());
  auto disk = NewRealDisk();
  auto got = disk->ListFollowing(P("big"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, want);
  auto below = Root(*disk, root).List(P("big"));
  ASSERT_TRUE(below.has_value());
  EXPECT_EQ(*below, want);
  // Nothing in it, and nothing there.
  ASSERT_TRUE(base::MkdirAll(P("empty"), 0755).has_value());
  EXPECT_EQ(disk->ListFollowing(P("empty")).value_or(std::vector<std::string>{"?"}), std::vector<std::string>{});
  auto missing = disk->ListFollowing(P("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Errno(), ENOENT);
}

TEST_F(DiskTest, ARemovalNotSyncedComesBack) {
  Put("f", "a file", 0600);
  Put("d/inner", "inner");
  ASSERT_EQ(::symlink("f", P("lnk").c_str()), 0);
  ASSERT_TRUE(base::MkdirAll(P("empty"), 0700).has_value());
  FaultDisk disk(0, Mode::Crash);
  ASSERT_TRUE(Root(disk, root).Remove(P("f")).has_value());
  ASSERT_TRUE(disk.RemoveFollowing(P("lnk")).has_value());
  ASSERT_TRUE(Root(disk, root).Remove(P("d/inner")).has_value());
  ASSERT_TRUE(Root(disk, root).RemoveDir(P("d")).has_value());
  ASSERT_TRUE(Root(disk, root).RemoveDir(P("empty")).has_value());
  EXPECT_EQ(Snap(), Tree{});
  const Tree before = {{"d", "dir 755"}, {"d/inner", File("inner")}, {"empty", "dir 700"},
                       {"f", File("a file", 0600)}, {"lnk", "link:f"}};
  ASSERT_TRUE(disk.Forget().has_value());
  EXPECT_EQ(Snap(), before);
  // Synced, a removal stays.
  FaultDisk again(0, Mode::Crash);
  ASSERT_TRUE(Root(again, root).Remove(P("f")).has_value());
  ASSERT_TRUE(Root(again, root).SyncDir(root).has_value());
  ASSERT_TRUE(Root(again, root).Remove(P("d/inner")).has_value());  // d itself is not synced
  ASSERT_TRUE(again.Forget().has_value());
  Tree want = before;
  want.erase("f");
  EXPECT_EQ(Snap(), want);
}

// A step that fails changes nothing, so a crash puts back nothing of the
// directory it was about to change: what others make there meanwhile (the
// directories of other processes beside the one a run works in) stays.
// Each kind of step that fails where it would have changed a directory.
TEST_F(DiskTest, ACrashPutsBackNoDirectoryOnlyAFailedStepLookedAt) {
  struct Case {
    const char* name;
    std::function<bool(FaultDisk&)> fails;  // the call that fails; false when it did
  };
  const std::vector<Case> cases = {
      {"mkdir of a directory that is there", [&](FaultDisk& d) { return d.MakeDirsFollowing(P("work"), 0755).value_or(false); }},
      {"removing a file that is not there", [&](FaultDisk& d) { return !Root(d, root).Remove(P("gone")).has_value(); }},
      {"removing a directory that is not empty", [&](FaultDisk& d) { return !Root(d, root).RemoveDir(P("work")).has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::RemoveAll(root).has_value());
    Put("work/mine", "mine");
    FaultDisk disk(0, Mode::Crash);
    ASSERT_TRUE(c.fails(disk));
    Put("beside/theirs", "another process's");
    ASSERT_TRUE(disk.Forget().has_value());
    EXPECT_EQ(Snap(), (Tree{{"beside", "dir 755"}, {"beside/theirs", File("another process's")}, {"work", "dir 755"},
                            {"work/mine", File("mine")}}));
  }
}

TEST_F(DiskTest, AChangeThroughALinkedDirectoryIsUndoneWhereItLanded) {
  Put("real/mine", "mine");
  ASSERT_EQ(::symlink(P("real").c_str(), P("lnk").c_str()), 0);
  FaultDisk disk(0, Mode::Crash);
  ASSERT_TRUE(disk.WriteFollowing(P("lnk/new"), "through the link", 0644, WriteOptions{}).has_value());
  ASSERT_TRUE(disk.WriteFollowing(P("lnk/mine"), "replaced", 0644, WriteOptions{}).has_value());
  // The same directory by its real name: one record of it.
  ASSERT_TRUE(disk.WriteFollowing(P("real/other"), "other", 0644, WriteOptions{}).has_value());
  ASSERT_TRUE(disk.Forget().has_value());
  EXPECT_EQ(Snap(), (Tree{{"lnk", "link:" + P("real")}, {"real", "dir 755"}, {"real/mine", File("mine")}}));
}

TEST_F(DiskTest, ALockFileInADirectoryNeverSyncedGoesWithIt) {
  FaultDisk disk(0, Mode::Crash);
  ASSERT_TRUE(Root(disk, root).MakeDirs(P("tarnwick"), 0755).has_value());
  {
    auto lock = disk.Lock(P("tarnwick/install.lock"), std::chrono::milliseconds(0));
    ASSERT_TRUE(lock.has_value()) << lock.error().Message();
    ASSERT_TRUE(base::Exists(P("tarnwick/install.lock")));
  }
  // Its holder removed it on letting go; the directory made for it stays
  // until the crash forgets it.
  ASSERT_FALSE(base::Exists(P("tarnwick/install.lock")));
  ASSERT_TRUE(disk.Forget().has_value());
  EXPECT_EQ(Snap(), Tree{});
}

TEST_F(DiskTest, AfterACrashEveryCallFailsAsAfterAKill) {
  FaultDisk disk(2, Mode::Crash);
  ASSERT_TRUE(disk.LookFollowing(P("x")).has_value());
  auto failed = disk.WriteFollowing(P("x"), "x", 0644, WriteOptions{});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(disk.Fired());
  EXPECT_FALSE(disk.LookFollowing(P("x")).has_value());
  EXPECT_FALSE(disk.RemoveFollowing(P("x")).has_value());
  ASSERT_TRUE(disk.Forget().has_value());
  EXPECT_EQ(Snap(), Tree{});
}

// The root's directory is kept open between calls: once its path leads to
// another directory, the calls act on that one, as opening it by its path
// each time would.
TEST_F(DiskTest, ARootWhosePathLeadsElsewhereNowIsOpenedAgain) {
  Put("r/d/f", "first");
  auto disk = NewRealDisk();
  const Root r(*disk, P("r"));
  auto before = r.Look(P("r/d/f"));
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->kind, Node::File);
  ASSERT_EQ(::rename(P("r").c_str(), P("moved").c_str()), 0);
  Put("r/d/g", "second");
  auto gone = r.Look(P("r/d/f"));
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->kind, Node::Missing);
  auto read = r.Read(P("r/d/g"), 100);
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  EXPECT_EQ(*read, "second");
  ASSERT_TRUE(r.Remove(P("r/d/g")).has_value());
  EXPECT_EQ(Snap(), (Tree{{"moved", "dir 755"}, {"moved/d", "dir 755"}, {"moved/d/f", File("first")},
                          {"r", "dir 755"}, {"r/d", "dir 755"}}));
}

// ---- a write that judges again what it replaces, a removal that judges
// again what it takes

// Refuses the exchange and the rename that never replaces, as a file system
// without them answers.
class RefuseExchange : public diskstep::Observer {
 public:
  int Before(const diskstep::Step& s) override {
    if (s.kind != diskstep::Kind::Exchange && s.kind != diskstep::Kind::RenameNoReplace) return 0;
    ++refused;
    return EINVAL;
  }
  void After(const diskstep::Step&, bool) override {}
  std::string TempName(std::string_view target) override { return base::TempFileName(target); }
  int refused = 0;
};

// The names of tree kept beside a place (a user's file that came out).
std::vector<std::string> SavedBeside(const Tree& tree) {
  std::vector<std::string> out;
  for (const auto& [path, what] : tree)
    if (path.find(".saved-") != std::string::npos) out.push_back(path);
  return out;
}

TEST_F(DiskTest, APutKeepsWhatCameOutUnlessItIsWhatWasJudged) {
  const std::string tools = "the tool's", users = "the user's save";
  const std::string toolsSha = base::Sha256Hex(tools);
  struct Case {
    const char* name;
    const char* there;  // nullptr: nothing at the place
    bool judgedMissing;
    const char* kept;  // what must come out kept beside (nullptr: nothing)
  };
  const Case cases[] = {
      {"the judged bytes come out and go", "the tool's", false, nullptr},
      {"a save since the judgement is kept", "the user's save", false, "the user's save"},
      {"judged missing, a file made since is kept", "the user's save", true, "the user's save"},
      {"judged missing and still missing", nullptr, true, nullptr},
      {"judged there, gone since", nullptr, false, nullptr},
  };
  for (const Case& c : cases) {
    for (bool offered : {true, false}) {
      SCOPED_TRACE(base::Sprintf("%s, exchange offered %t", c.name, offered));
      Clear();
      Put("keep", "other");
      if (c.there) Put("d/f", c.there, 0600);
      else ASSERT_TRUE(base::MkdirAll(P("d"), 0755).has_value());
      RefuseExchange refuse;
      auto disk = offered ? NewRealDisk() : diskstep::NewObservedDisk(&refuse);
      const Judged judged = c.judgedMissing ? Judged::Nothing() : Judged::Holding(toolsSha);
      auto put = disk->PutFollowing(P("d/f"), "new", 0644, WriteOptions{.fresh = c.judgedMissing}, judged);
      ASSERT_TRUE(put.has_value()) << put.error().Message();
      Tree got = Snap();
      // The existing file keeps its mode, as any write keeps it.
      EXPECT_EQ(got["d/f"], File("new", c.there ? 0600 : 0644));
      EXPECT_EQ(got["keep"], File("other"));
      EXPECT_TRUE(TempsOf(Snap("d"), "f").empty());
      const auto saved = SavedBeside(got);
      if (c.kept && offered) {
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_EQ(*put, P(saved[0]));
        EXPECT_EQ(got[saved[0]], File(c.kept, 0600));
        EXPECT_EQ(got.size(), 4u);  // keep, d, d/f and the one kept
      } else {
        // Without the exchange: the order of a plain write, which replaces.
        EXPECT_TRUE(saved.empty());
        EXPECT_EQ(*put, "");
        EXPECT_EQ(got.size(), 3u);
      }
      if (!offered && c.there) {
        EXPECT_GT(refuse.refused, 0);
      }
    }
  }
}

TEST_F(DiskTest, AFreshPlaceIsNotReadBack) {
  // A place judged missing that still is: no look at what came out, since
  // nothing did (the cost of a first install stays a write a file).
  ASSERT_TRUE(base::MkdirAll(P("d"), 0755).has_value());
  FaultDisk disk(0, Mode::Kill, FaultDisk::Options{.steps = true});
  std::vector<diskstep::Kind> kinds;
  disk.Before([&](uint64_t, const diskstep::Step* s) {
    if (s) kinds.push_back(s->kind);
  });
  auto put = disk.PutFollowing(P("d/f"), "new", 0644, WriteOptions{.fresh = true}, Judged::Nothing());
  ASSERT_TRUE(put.has_value());
  EXPECT_EQ(*put, "");
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), diskstep::Kind::Exchange), 0);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), diskstep::Kind::Unlink), 0);
}

TEST_F(DiskTest, ASaveJustBeforeTheExchangeIsKept) {
  // The user's save lands between the write's staging and its exchange.
  const std::string judged = "judged";
  for (bool judgedMissing : {false, true}) {
    SCOPED_TRACE(base::Sprintf("judged missing %t", judgedMissing));
    Clear();
    if (judgedMissing) ASSERT_TRUE(base::MkdirAll(P("d"), 0755).has_value());
    else Put("d/f", judged);
    FaultDisk disk(0, Mode::Kill, FaultDisk::Options{.steps = true});
    bool saved = false;
    disk.Before([&](uint64_t, const diskstep::Step* s) {
      using diskstep::Kind;
      if (saved || !s || (s->kind != Kind::Exchange && s->kind != Kind::RenameNoReplace && s->kind != Kind::Link &&
                          s->kind != Kind::Rename)) {
        return;
      }
      saved = true;
      ASSERT_TRUE(base::WriteFile(P("d/f"), "saved meanwhile", 0644).has_value());
    });
    auto put = disk.PutFollowing(P("d/f"), "new", 0644, WriteOptions{.fresh = judgedMissing},
                                 judgedMissing ? Judged::Nothing() : Judged::Holding(base::Sha256Hex(judged)));
    ASSERT_TRUE(put.has_value()) << put.error().Message();
    ASSERT_TRUE(saved);
    Tree got = Snap();
    EXPECT_EQ(got["d/f"], File("new"));
    ASSERT_EQ(SavedBeside(got).size(), 1u);
    EXPECT_EQ(*put, P(SavedBeside(got)[0]));
    EXPECT_EQ(got[SavedBeside(got)[0]], File("saved meanwhile"));
  }
}

TEST_F(DiskTest, ARemovalTakesOnlyTheBytesJudgedAndPutsBackTheRest) {
  const std::string tools = "the tool's";
  const std::string sha = base::Sha256Hex(tools);
  struct Case {
    const char* name;
    const char* there;
    std::string_view digest;
    int err;                // 0: removed
    const char* appears;    // made at the place while it is aside
    bool keptBeside;
    std::string_view bytes = {};  // the caller's copy of the judged bytes
  };
  const Case cases[] = {
      {"the tool's bytes go", "the tool's", sha, 0, nullptr, false},
      {"the tool's bytes, compared with the caller's", "the tool's", sha, 0, nullptr, false, tools},
      {"no digest: whatever is there goes", "anything", "", 0, nullptr, false},
      {"nothing there", nullptr, sha, ENOENT, nullptr, false},
      {"the user's save goes back", "the user's save", sha, ECANCELED, nullptr, false},
      {"a save of the same size goes back", "the tool'S", sha, ECANCELED, nullptr, false, tools},
      {"a new file took the place: both kept", "the user's save", sha, ECANCELED, "made meanwhile", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    ASSERT_TRUE(base::MkdirAll(P("d"), 0755).has_value());
    if (c.there) Put("d/f", c.there);
    FaultDisk disk(0, Mode::Kill, FaultDisk::Options{.steps = true});
    disk.Before([&](uint64_t, const diskstep::Step* s) {
      // The put back: the second rename that never replaces.
      if (c.appears && s && s->kind == diskstep::Kind::RenameNoReplace && s->name2 == "f") {
        ASSERT_TRUE(base::WriteFile(P("d/f"), c.appears, 0644).has_value());
      }
    });
    auto gone = Root(disk, root).RemoveIfHolds(P("d/f"), c.digest, c.bytes);
    EXPECT_EQ(gone.has_value(), c.err == 0);
    if (!gone) {
      EXPECT_EQ(gone.error().Errno(), c.err) << gone.error().Message();
    }
    Tree got = Snap("d");
    EXPECT_TRUE(TempsOf(got, "f").empty());
    if (c.err == 0 || c.err == ENOENT) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    EXPECT_EQ(got["d/f"], File(c.appears ? c.appears : c.there));
    const auto saved = SavedBeside(got);
    ASSERT_EQ(saved.size(), c.keptBeside ? 1u : 0u);
    if (c.keptBeside) {
      EXPECT_EQ(got[saved[0]], File(c.there));
      EXPECT_NE(gone.error().Message().find(P(saved[0])), std::string::npos) << gone.error().Message();
    }
  }
}

TEST_F(DiskTest, ASaveJustBeforeTheRemovalIsPutBack) {
  // The user saves between uninstall's judgement and its removal.
  Put("d/f", "the tool's");
  FaultDisk disk(0, Mode::Kill, FaultDisk::Options{.steps = true});
  disk.Before([&](uint64_t, const diskstep::Step* s) {
    if (s && s->kind == diskstep::Kind::RenameNoReplace && s->name == "f") {
      ASSERT_TRUE(base::WriteFile(P("d/f"), "saved meanwhile", 0644).has_value());
    }
  });
  auto gone = Root(disk, root).RemoveIfHolds(P("d/f"), base::Sha256Hex("the tool's"));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Errno(), ECANCELED);
  EXPECT_EQ(Snap(), (Tree{{"d", "dir 755"}, {"d/f", File("saved meanwhile")}}));
}

TEST_F(DiskTest, ARemovalWithoutTheRenameThatNeverReplacesUnlinks) {
  Put("d/f", "anything");
  RefuseExchange refuse;
  auto disk = diskstep::NewObservedDisk(&refuse);
  ASSERT_TRUE(Root(*disk, root).RemoveIfHolds(P("d/f"), base::Sha256Hex("the tool's")).has_value());
  EXPECT_EQ(refuse.refused, 1);
  EXPECT_EQ(Snap(), (Tree{{"d", "dir 755"}}));
}

TEST_F(DiskTest, AnExchangeNotFollowedByADirectorySyncReverts) {
  for (bool sync : {false, true}) {
    SCOPED_TRACE(base::Sprintf("synced %t", sync));
    Clear();
    Put("f", "old content", 0600);
    FaultDisk disk(0, Mode::Crash);
    auto put = disk.PutFollowing(P("f"), "new content", 0644, WriteOptions{.sync = sync},
                                 Judged::Holding(base::Sha256Hex("old content")));
    ASSERT_TRUE(put.has_value()) << put.error().Message();
    EXPECT_EQ(Snap(), (Tree{{"f", File("new content", 0600)}}));
    ASSERT_TRUE(disk.Forget().has_value());
    EXPECT_EQ(Snap(), (Tree{{"f", File(sync ? "new content" : "old content", 0600)}}));
  }
}

TEST_F(DiskTest, ACrashAtEachStepOfAPutLeavesOldOrNewAndTheSaveSomewhere) {
  // The user's save came before the run's exchange; a crash at any step
  // leaves the place whole (old, saved or new) and the save at the place or
  // kept beside it.
  auto setup = [&] {
    Clear();
    Put("f", "saved meanwhile");
  };
  auto op = [&](Disk& d) {
    (void)d.PutFollowing(P("f"), "new content", 0644, WriteOptions{.sync = true},
                         Judged::Holding(base::Sha256Hex("judged")));
  };
  setup();
  const uint64_t total = StepsOf(op, Mode::Crash);
  for (uint64_t n = 1; n <= total + 1; ++n) {
    SCOPED_TRACE(base::Sprintf("step %d of %d", n, total));
    setup();
    FaultDisk disk(n, Mode::Crash);
    op(disk);
    ASSERT_TRUE(disk.Forget().has_value());
    Tree got = Snap();
    EXPECT_TRUE(got["f"] == File("saved meanwhile") || got["f"] == File("new content")) << got["f"];
    bool kept = got["f"] == File("saved meanwhile");
    for (const auto& s : SavedBeside(got)) kept = kept || got[s] == File("saved meanwhile");
    EXPECT_TRUE(kept);
  }
}

// Refuses every step, as a disk mounted read-only would: a call whose work
// took any way around the primitives would change the tree.
class RefuseEveryStep : public diskstep::Observer {
 public:
  int Before(const diskstep::Step&) override {
    ++refused;
    return EROFS;
  }
  void After(const diskstep::Step&, bool) override {}
  std::string TempName(std::string_view target) override { return base::TempFileName(target); }
  int refused = 0;
};

// Each call that changes the file system, of both link policies, in the
// forms install and uninstall use: every one of its changes is a step.
TEST_F(DiskTest, EveryChangeACallMakesIsAStepTheDiskBelowSees) {
  auto fixture = [&] {
    Clear();
    Put("old.json", "old", 0640);
    Put("d/f", "in d");
    Put("source", "to copy", 0600);
    ASSERT_TRUE(base::MkdirAll(P("empty"), 0755).has_value());
  };
  using Call = std::function<base::Status(Disk&)>;
  auto status = [](auto result) -> base::Status {
    if (!result) return base::Fail(result.error());
    return {};
  };
  const std::vector<std::pair<std::string, Call>> calls = {
      {"write a new file", [&](Disk& d) { return d.WriteFollowing(P("new.json"), "x", 0644, {.sync = true}); }},
      {"write a new file, fresh",
       [&](Disk& d) { return d.WriteFollowing(P("new.json"), "x", 0644, {.sync = true, .fresh = true}); }},
      {"replace a file", [&](Disk& d) { return d.WriteFollowing(P("old.json"), "new", 0644, {.sync = true}); }},
      {"write together",
       [&](Disk& d) {
         const std::vector<Disk::FileWrite> w = {{P("old.json"), "new", 0644}, {P("new.json"), "x", 0644}};
         auto done = d.WriteFollowingTogether(w, {.sync = true});
         for (auto& st : done)
           if (!st) return st;
         return base::Status{};
       }},
      {"copy", [&](Disk& d) { return Root(d, root).Copy(P("source"), P("backups/a/source")); }},
      {"make dirs", [&](Disk& d) { return status(d.MakeDirsFollowing(P("a/b"), 0755)); }},
      {"make dirs synced", [&](Disk& d) { return status(d.MakeDirsSyncedFollowing(P("a/b"), 0755)); }},
      {"make dirs below a root", [&](Disk& d) { return status(Root(d, root).MakeDirs(P("a/b"), 0755)); }},
      {"remove", [&](Disk& d) { return d.RemoveFollowing(P("d/f")); }},
      {"remove below a root", [&](Disk& d) { return Root(d, root).Remove(P("d/f")); }},
      {"remove if it holds", [&](Disk& d) { return Root(d, root).RemoveIfHolds(P("d/f"), base::Sha256Hex("in d")); }},
      {"put over a judged file",
       [&](Disk& d) {
         return status(d.PutFollowing(P("old.json"), "new", 0644, {.sync = true}, Judged::Holding(base::Sha256Hex("old"))));
       }},
      {"put at a judged missing place",
       [&](Disk& d) { return status(d.PutFollowing(P("new.json"), "x", 0644, {.fresh = true}, Judged::Nothing())); }},
      {"remove a directory", [&](Disk& d) { return Root(d, root).RemoveDir(P("empty")); }},
      {"lock", [&](Disk& d) { return status(d.Lock(P("run.lock"), std::chrono::milliseconds(0))); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    fixture();
    const Tree before = Snap();
    RefuseEveryStep refuse;
    auto disk = diskstep::NewObservedDisk(&refuse);
    auto st = call(*disk);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Errno(), EROFS) << st.error().Message();
    EXPECT_GT(refuse.refused, 0);
    EXPECT_EQ(Snap(), before);
  }
}

}  // namespace
}  // namespace tarnwick::installer
