#include "base/file_lock.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/file_info.h"
#include "base/tempdir.h"
#include "base/paths.h"

namespace tarnwick::base {
namespace {

TEST(FileLock, SecondHolderWaitsThenFailsBusyAndGetsItOnceReleased) {
  auto dir = TempDir::Create("lock-test-");
  ASSERT_TRUE(dir.has_value());
  const std::string path = Join(dir->Path(), "x.lock");
  {
    auto first = FileLock::Acquire(path, std::chrono::milliseconds(0));
    ASSERT_TRUE(first.has_value()) << first.error().Message();
    // flock conflicts between open file descriptions, in one process too.
    auto second = FileLock::Acquire(path, std::chrono::milliseconds(30));
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(Is(second.error(), ErrLockBusy)) << second.error().Message();
    EXPECT_NE(second.error().Message().find(path), std::string::npos);
  }
  auto again = FileLock::Acquire(path, std::chrono::milliseconds(0));
  EXPECT_TRUE(again.has_value());
}

TEST(FileLock, ALinkAtTheLockPathIsRefused) {
  auto dir = TempDir::Create("lock-test-");
  ASSERT_TRUE(dir.has_value());
  const std::string target = Join(dir->Path(), "elsewhere");
  const std::string path = Join(dir->Path(), "x.lock");
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  auto lock = FileLock::Acquire(path, std::chrono::milliseconds(0));
  EXPECT_FALSE(lock.has_value());
  EXPECT_FALSE(Exists(target));
}

}  // namespace
}  // namespace tarnwick::base
