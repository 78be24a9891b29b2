#include "base/file_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/dirs.h"
#include "base/file_info.h"
#include "base/file_read.h"
#include "base/file_write.h"
#include "base/paths.h"
#include "base/tempdir.h"

// This test binary's mkdir: the kernel's, and then, once armed, a step of
// another holder's run right after it (its Release removing the directory
// it made). No other code of the binary sees any difference.
namespace {
std::function<void(const char*)> afterMkdir;
}  // namespace

extern "C" int mkdir(const char* path, mode_t mode) {
  const int rc = static_cast<int>(::syscall(SYS_mkdirat, AT_FDCWD, path, mode));
  const int saved = errno;
  if (afterMkdir) {
    auto step = std::move(afterMkdir);
    afterMkdir = nullptr;
    step(path);
  }
  errno = saved;
  return rc;
}

namespace tarnwick::base {
namespace {

using std::chrono::milliseconds;

// The descriptors of this process that are open on the file now at path.
int openCount(const std::string& path) {
  struct stat want;
  if (::stat(path.c_str(), &want) != 0) return 0;
  int n = 0;
  for (const auto& name : ReadDirNames("/proc/self/fd").value_or(std::vector<std::string>{})) {
    struct stat st;
    const std::string fd = "/proc/self/fd/" + name;
    if (::stat(fd.c_str(), &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino) ++n;
  }
  return n;
}

// Polls until pred holds. The bound only keeps a broken run from hanging;
// no result depends on how long anything took.
bool eventually(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = TempDir::Create("lock-test-");
    ASSERT_TRUE(t.has_value());
    tmp_.emplace(std::move(*t));
    dir = Join(tmp_->Path(), "own");
    ASSERT_TRUE(MkdirAll(dir, 0755));
    path = Join(dir, "x.lock");
  }

  std::string Root() const { return tmp_->Path(); }
  std::string dir, path;

 private:
  std::optional<TempDir> tmp_;
};

TEST_F(FileLockTest, SecondHolderWaitsThenFailsBusyAndGetsItOnceReleased) {
  {
    auto first = FileLock::Acquire(path, milliseconds(0));
    ASSERT_TRUE(first.has_value()) << first.error().Message();
    EXPECT_TRUE(IsRegular(path));
    // flock conflicts between open file descriptions, in one process too.
    auto second = FileLock::Acquire(path, milliseconds(30));
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(Is(second.error(), ErrLockBusy)) << second.error().Message();
    EXPECT_NE(second.error().Message().find(path), std::string::npos);
    // The one that gave up leaves the holder's file where it is.
    EXPECT_TRUE(IsRegular(path));
  }
  // The last holder gone, no lock file stays.
  EXPECT_FALSE(Exists(path));
  auto again = FileLock::Acquire(path, milliseconds(0));
  ASSERT_TRUE(again.has_value());
  again->Release();
  EXPECT_FALSE(Exists(path));
  EXPECT_TRUE(IsDir(dir));
}

// A waiter holds the file it opened while the holder had it; the holder
// removes that file as it lets go (and, when asked, its directory), so the
// waiter must lock the file that is at the path then, not the gone one.
TEST_F(FileLockTest, AWaiterGetsTheLockOnceTheHolderLetsGoAndHoldsTheFileAtThePath) {
  for (bool removeDir : {false, true}) {
    SCOPED_TRACE(removeDir ? "the holder removes its directory" : "the directory stays");
    auto first = FileLock::Acquire(path, milliseconds(0));
    ASSERT_TRUE(first.has_value()) << first.error().Message();
    if (removeDir) first->RemoveDirOnRelease();

    std::atomic<bool> released{false}, done{false}, gotWhileHeld{false};
    std::optional<Result<FileLock>> second;
    std::thread waiter([&] {
      auto got = FileLock::Acquire(path, std::chrono::seconds(60));
      gotWhileHeld = !released.load();
      second.emplace(std::move(got));
      done = true;
    });
    // The handshake: the waiter has the holder's file open, so it waits on it.
    const bool waiting = eventually([&] { return openCount(path) >= 2; });
    EXPECT_TRUE(waiting);
    EXPECT_FALSE(done.load());
    released = true;
    first->Release();
    waiter.join();
    ASSERT_TRUE(second.has_value());
    ASSERT_TRUE(second->has_value()) << (*second).error().Message();
    EXPECT_FALSE(gotWhileHeld.load());
    // Held on a file at the path (made again, with its directory), not on
    // the one the first holder removed.
    EXPECT_TRUE(IsRegular(path));
    EXPECT_EQ(openCount(path), 1);
    second->value().Release();
    EXPECT_FALSE(Exists(path));
    EXPECT_TRUE(IsDir(dir));
  }
}

// The directory is missing; this run makes it, and before it opens it another
// holder that let go removes it again: the run makes it once more and locks,
// where it used to fail with "no such file or directory".
TEST_F(FileLockTest, ADirectoryRemovedBetweenItsMkdirAndItsOpenIsMadeAgain) {
  ASSERT_EQ(::rmdir(dir.c_str()), 0);
  int removed = 0;
  afterMkdir = [&](const char* made) {
    if (made == dir && ::rmdir(made) == 0) ++removed;
  };
  auto lock = FileLock::Acquire(path, std::chrono::seconds(60));
  afterMkdir = nullptr;
  EXPECT_EQ(removed, 1);
  ASSERT_TRUE(lock.has_value()) << lock.error().Message();
  EXPECT_TRUE(IsRegular(path));
  lock->Release();
  EXPECT_FALSE(Exists(path));
}

// Threads that take the lock over and over, some removing the directory as
// they let go: never two inside at once, and no lock file left at the end.
TEST_F(FileLockTest, TwoHoldersNeverHoldItAtOnce) {
  constexpr int kThreads = 4, kRounds = 40;
  std::atomic<int> inside{0}, overlaps{0}, failures{0}, missing{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        auto lock = FileLock::Acquire(path, std::chrono::seconds(60));
        if (!lock) {
          ++failures;
          continue;
        }
        if ((round + t) % 3 == 0) lock->RemoveDirOnRelease();
        if (inside.fetch_add(1) != 0) ++overlaps;
        if (!IsRegular(path)) ++missing;  // a holder's file is at the path while it holds
        std::this_thread::yield();
        inside.fetch_sub(1);
        lock->Release();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(missing.load(), 0);
  EXPECT_FALSE(Exists(path));
}

struct ReleaseCase {
  const char* name;
  bool removeDir;
  std::function<void(const std::string& dir, const std::string& path)> meanwhile;
  bool dirStays;
  std::vector<std::string> left;  // the names in the directory afterwards
};

TEST_F(FileLockTest, ReleaseRemovesOnlyItsOwnFileAndAnEmptyDirectory) {
  const std::vector<ReleaseCase> cases = {
      {"plain", false, nullptr, true, {}},
      {"its directory when asked", true, nullptr, false, {}},
      {"not a directory that holds more", true,
       [](const std::string& d, const std::string&) { ASSERT_TRUE(WriteFile(Join(d, "other"), "x", 0644)); }, true,
       {"other"}},
      // Someone replaced the lock file: that file is not the holder's to remove.
      {"not a file put at its name", true,
       [](const std::string& d, const std::string& p) {
         ASSERT_TRUE(WriteFile(Join(d, "new"), "theirs", 0644));
         ASSERT_TRUE(Rename(Join(d, "new"), p));
       },
       true, {"x.lock"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(MkdirAll(dir, 0755));
    auto lock = FileLock::Acquire(path, milliseconds(0));
    ASSERT_TRUE(lock.has_value()) << lock.error().Message();
    if (c.removeDir) lock->RemoveDirOnRelease();
    if (c.meanwhile) c.meanwhile(dir, path);
    lock->Release();
    lock->Release();  // a second time: nothing more
    EXPECT_EQ(IsDir(dir), c.dirStays);
    if (c.dirStays) {
      EXPECT_EQ(ReadDirNames(dir).value_or(std::vector<std::string>{"?"}), c.left);
      ASSERT_TRUE(RemoveAll(dir));
    }
  }
}

TEST_F(FileLockTest, ALinkAtTheLockPathOrItsDirectoryIsRefused) {
  const std::string elsewhere = Join(Root(), "elsewhere");
  ASSERT_TRUE(MkdirAll(elsewhere, 0755));
  // At the lock file's name, dangling or not.
  ASSERT_EQ(::symlink(Join(elsewhere, "target").c_str(), path.c_str()), 0);
  auto atFile = FileLock::Acquire(path, milliseconds(0));
  ASSERT_FALSE(atFile.has_value());
  EXPECT_EQ(atFile.error().Message(), "open " + path + ": is a symbolic link");
  // At its directory's name.
  const std::string linkedDir = Join(Root(), "linked");
  ASSERT_EQ(::symlink(elsewhere.c_str(), linkedDir.c_str()), 0);
  auto atDir = FileLock::Acquire(Join(linkedDir, "x.lock"), milliseconds(0));
  ASSERT_FALSE(atDir.has_value());
  EXPECT_EQ(atDir.error().Message(), "open " + linkedDir + ": is a symbolic link");
  EXPECT_EQ(ReadDirNames(elsewhere).value_or(std::vector<std::string>{"?"}), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarnwick::base
