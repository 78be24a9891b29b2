#include "claudehome/run_lock.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/cleanup.h"
#include "base/dirs.h"
#include "base/file_info.h"
#include "base/paths.h"
#include "base/tempdir.h"
#include "base/text.h"
#include "claudehome/claudehome.h"

namespace tarnwick::claudehome {
namespace {

using std::chrono::milliseconds;

// The test binary re-runs itself as a helper that takes the run lock of the
// Claude directory named here, as the provider repair takes it (the real
// steps), then writes one byte to the pipe whose descriptor kReadyVar names
// (the handshake) and waits to be interrupted.
constexpr const char* kHelperVar = "TW_RUN_LOCK_TEST_INTERRUPT_DIR";
constexpr const char* kReadyVar = "TW_RUN_LOCK_TEST_READY_FD";

[[maybe_unused]] const bool helperMode = [] {
  const char* dir = std::getenv(kHelperVar);
  const char* ready = std::getenv(kReadyVar);
  if (dir == nullptr || ready == nullptr) return false;
  base::InstallInterruptForwarding();
  static std::optional<RunLock> lock;
  auto held = RunLock::Take(RealRunLockSteps(), dir, milliseconds(0));
  if (!held) ::_exit(3);
  lock.emplace(std::move(*held));
  const int fd = std::atoi(ready);
  if (::write(fd, "h", 1) != 1) ::_exit(4);
  ::close(fd);
  for (;;) ::pause();
}();

class RunLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = base::TempDir::Create("run-lock-");
    ASSERT_TRUE(t.has_value());
    tmp_.emplace(std::move(*t));
    claude = base::Join(tmp_->Path(), "claude");
  }
  std::string At(const std::string& rel) const { return base::Join(claude, rel); }

  std::string claude;

 private:
  std::optional<base::TempDir> tmp_;
};

// An interrupt while the lock is held leaves what letting go leaves: no lock
// file, and no tarnwick/ (nor an empty tarnwick/backups) that holds nothing
// else. A copy below tarnwick/backups stays.
TEST_F(RunLockTest, AnInterruptRemovesTheLockAndTheToolsEmptyDirectories) {
  struct Case {
    const char* name;
    int sig;
    std::vector<std::string> dirs;  // below the Claude directory, before the lock is taken
    bool stays;                     // tarnwick/ stays (it holds a copy)
  };
  const std::vector<Case> cases = {
      {"SIGINT, nothing of the tool's before", SIGINT, {}, false},
      {"SIGTERM, an empty backups directory", SIGTERM, {"tarnwick/backups"}, false},
      {"SIGHUP, a copy's directory", SIGHUP, {"tarnwick/backups/20261215T193000Z"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::RemoveAll(claude));
    for (const auto& d : c.dirs) ASSERT_TRUE(base::MkdirAll(At(d), 0755));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      ::setenv(kHelperVar, claude.c_str(), 1);
      ::setenv(kReadyVar, std::to_string(ready[1]).c_str(), 1);
      ::execl("/proc/self/exe", "run_lock_helper", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ready[1]);
    // The handshake: a byte once the helper holds the lock; the end of the
    // pipe (nothing read) when it exits before.
    char byte = 0;
    ssize_t got;
    do {
      got = ::read(ready[0], &byte, 1);
    } while (got < 0 && errno == EINTR);
    ::close(ready[0]);
    int status = 0;
    if (got != 1) (void)::waitpid(pid, &status, 0);
    ASSERT_EQ(got, 1) << "the helper did not take the lock (status " << status << ")";
    ASSERT_TRUE(base::Exists(InstallLockPath(claude)));
    ASSERT_EQ(::kill(pid, c.sig), 0);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << "status " << status;
    EXPECT_FALSE(base::Exists(InstallLockPath(claude)));
    EXPECT_EQ(base::Exists(ToolDir(claude)), c.stays);
    if (c.stays) {
      EXPECT_TRUE(base::IsDir(At(c.dirs[0])));
    }
  }
}

// The real steps, with each removal Release asks for recorded (the
// directory's name, and whether the lock file was still there), and the
// removal of the directory named failName failing with failErrno.
class recordingSteps final : public RunLockSteps {
 public:
  std::string failName;
  int failErrno = 0;
  struct Removal {
    std::string name;
    bool lockThere;
    bool operator==(const Removal&) const = default;
    friend void PrintTo(const Removal& r, std::ostream* os) {
      *os << r.name << (r.lockThere ? " (lock file there)" : " (lock file gone)");
    }
  };
  std::vector<Removal> removals;

  base::Status MakeClaudeDir(const std::string& claudeDir) override {
    return RealRunLockSteps().MakeClaudeDir(claudeDir);
  }
  base::Status MakeToolDir(const std::string& claudeDir) override { return RealRunLockSteps().MakeToolDir(claudeDir); }
  base::Result<base::FileLock> Lock(const std::string& path, milliseconds wait) override {
    return RealRunLockSteps().Lock(path, wait);
  }
  base::Status RemoveDir(const std::string& claudeDir, const std::string& dir) override {
    removals.push_back({base::Base(dir), base::Exists(InstallLockPath(claudeDir))});
    if (base::Base(dir) == failName) return base::Fail(base::PathError("rmdir", dir, failErrno));
    return RealRunLockSteps().RemoveDir(claudeDir, dir);
  }
};

// tarnwick/backups goes while the lock is still held (a next holder may
// have made it afresh once this one let go), tarnwick/ after the lock file;
// a removal that fails for any reason but "not empty" or "not there" is
// returned, for the run to fail with.
TEST_F(RunLockTest, ReleaseRemovesBackupsWhileHeldAndReportsAFailedRemoval) {
  struct Case {
    const char* name;
    const char* failName;
    int failErrno;
    const char* error;  // what Release returns, after the Claude directory; "" for success
    bool toolDirStays;  // a failed removal leaves backups/ (or tarnwick/) there
  };
  const std::vector<Case> cases = {
      {"nothing fails", "", 0, "", false},
      {"an I/O error at backups/", "backups", EIO, "rmdir <claude>/tarnwick/backups: input/output error", true},
      {"a read-only file system at tarnwick/", "tarnwick", EROFS,
       "rmdir <claude>/tarnwick: read-only file system", true},
      {"backups/ no longer there", "backups", ENOENT, "", true},
      {"tarnwick/ holding another's file now", "tarnwick", ENOTEMPTY, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::RemoveAll(claude));
    ASSERT_TRUE(base::MkdirAll(At("tarnwick/backups"), 0755));
    recordingSteps steps;
    steps.failName = c.failName;
    steps.failErrno = c.failErrno;
    auto lock = RunLock::Take(steps, claude, milliseconds(0));
    ASSERT_TRUE(lock.has_value()) << lock.error().Message();
    auto released = lock->Release();
    const std::string error = released ? "" : released.error().Message();
    EXPECT_EQ(error, base::ReplaceAll(c.error, "<claude>", claude));
    const std::vector<recordingSteps::Removal> want = {{"backups", true}, {"tarnwick", false}};
    EXPECT_EQ(steps.removals, want);
    EXPECT_FALSE(base::Exists(InstallLockPath(claude)));
    EXPECT_EQ(base::IsDir(ToolDir(claude)), c.toolDirStays);
    // A second call does nothing.
    EXPECT_TRUE(lock->Release().has_value());
    EXPECT_EQ(steps.removals.size(), 2u);
  }
}

// The real steps never remove through a link: tarnwick/ swapped for a link
// to a directory with an empty backups/ while the lock is held leaves that
// directory as it was.
TEST_F(RunLockTest, TheRealStepsRemoveNothingThroughALinkAtTarnwick) {
  const std::string elsewhere = claude + "-elsewhere";
  ASSERT_TRUE(base::MkdirAll(base::Join(elsewhere, "backups"), 0755));
  auto lock = RunLock::Take(RealRunLockSteps(), claude, milliseconds(0));
  ASSERT_TRUE(lock.has_value()) << lock.error().Message();
  ASSERT_EQ(::rename(ToolDir(claude).c_str(), At("moved").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), ToolDir(claude).c_str()), 0);
  auto released = lock->Release();
  EXPECT_TRUE(released.has_value()) << released.error().Message();
  EXPECT_TRUE(base::IsDir(base::Join(elsewhere, "backups")));
  EXPECT_TRUE(base::IsSymlink(ToolDir(claude)));
}

}  // namespace
}  // namespace tarnwick::claudehome
