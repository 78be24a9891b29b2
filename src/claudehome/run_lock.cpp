#include "claudehome/run_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "base/cleanup.h"
#include "base/dirs.h"
#include "base/duration.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/text.h"
#include "claudehome/claudehome.h"

namespace tarnwick::claudehome {

namespace {

constexpr const char* kBackups = "backups";

// rmdir of dir below root, each element on the way opened without following
// a link (root itself by its path): a link planted at tarnwick/ is never
// removed through.
base::Status rmdirBelow(const std::string& root, const std::string& dir) {
  if (dir.size() <= root.size() + 1 || !base::HasPrefix(dir, root + "/")) {
    return base::Fail(base::PathError("rmdir", dir, EINVAL));
  }
  std::vector<std::string> names = base::Split(std::string_view(dir).substr(root.size() + 1), "/");
  int at = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (size_t i = 0; at >= 0 && i + 1 < names.size(); ++i) {
    const int next = ::openat(at, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(at);
    at = next;
  }
  if (at < 0) return base::Fail(base::PathError("rmdir", dir, errno));
  const int rc = ::unlinkat(at, names.back().c_str(), AT_REMOVEDIR);
  const int err = errno;
  ::close(at);
  if (rc != 0) return base::Fail(base::PathError("rmdir", dir, err));
  return {};
}

class realSteps final : public RunLockSteps {
 public:
  base::Status MakeClaudeDir(const std::string& claudeDir) override { return base::MkdirAll(claudeDir, 0755); }
  base::Status MakeToolDir(const std::string& claudeDir) override {
    return base::MkdirAllNoFollow(claudeDir, base::Base(ToolDir(claudeDir)), 0755);
  }
  base::Result<base::FileLock> Lock(const std::string& path, std::chrono::milliseconds wait) override {
    return base::FileLock::Acquire(path, wait);
  }
  base::Status RemoveDir(const std::string& claudeDir, const std::string& dir) override {
    return rmdirBelow(claudeDir, dir);
  }
};

// What the interrupt handler does for a held run lock, given its path: this
// process holds it, so the file at the path is its own; then what letting go
// removes, each directory only while empty. Errors are ignored.
void removeOnInterrupt(const std::string& lockPath) {
  const std::string own = base::Dir(lockPath);
  (void)rmdirBelow(base::Dir(own), base::Join(own, kBackups));
  (void)::unlink(lockPath.c_str());
  (void)::rmdir(own.c_str());  // never follows a link at its name
}

}  // namespace

std::string BackupsDir(const std::string& claudeDir) { return base::Join(ToolDir(claudeDir), kBackups); }

RunLockSteps& RealRunLockSteps() {
  static realSteps steps;
  return steps;
}

bool RmdirSettled(int err) {
  return err == ENOENT || err == ENOTEMPTY || err == EEXIST || err == ENOTDIR || err == ELOOP;
}

base::Result<RunLock> RunLock::Take(RunLockSteps& steps, const std::string& claudeDir,
                                    std::chrono::milliseconds wait) {
  const std::string own = ToolDir(claudeDir);
  const std::string path = InstallLockPath(claudeDir);
  // A holder that lets go removes the file and, with nothing else in it,
  // tarnwick/ too; a run that made tarnwick/ just before makes it again.
  for (int attempt = 0;; ++attempt) {
    TW_TRY(steps.MakeClaudeDir(claudeDir));
    if (auto made = steps.MakeToolDir(claudeDir); !made) {
      return base::Fail(base::Errorf("create %s: %w", own, made.error()));
    }
    auto lock = steps.Lock(path, wait);
    if (lock) return RunLock(steps, claudeDir, std::move(*lock));
    if (base::Is(lock.error(), base::ErrLockBusy)) {
      return base::Fail(base::Errorf("another install or uninstall is running in %s (%s stayed locked for %s)",
                                     claudeDir, path,
                                     base::FormatDuration(std::chrono::duration_cast<base::Duration>(wait))));
    }
    if (lock.error().Errno() != ENOENT || attempt >= 10) return base::Fail(lock.error());
  }
}

RunLock::RunLock(RunLockSteps& steps, std::string dir, base::FileLock lock)
    : steps_(&steps), dir_(std::move(dir)), lock_(std::move(lock)) {
  const std::string path = InstallLockPath(dir_);
  (void)base::CreateRemovedOnInterrupt([&]() -> base::Result<std::string> { return path; }, removeOnInterrupt,
                                       &interruptToken_);
}

base::Status RunLock::Release() {
  if (!lock_) return {};
  base::Status failed;
  auto remove = [&](const std::string& dir) {
    auto gone = steps_->RemoveDir(dir_, dir);
    if (!gone && !RmdirSettled(gone.error().Errno()) && failed.has_value()) failed = base::Fail(gone.error());
  };
  remove(BackupsDir(dir_));
  // From the lock file's removal on, a file at its path may be another
  // holder's: the interrupt handler must not remove it any more.
  base::ForgetOnInterrupt(interruptToken_);
  interruptToken_ = 0;
  lock_.reset();
  // After letting go: a next holder's lock file keeps tarnwick/, and one
  // that finds it gone makes it again.
  remove(ToolDir(dir_));
  return failed;
}

}  // namespace tarnwick::claudehome
