#include "base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "base/cleanup.h"
#include "base/format.h"
#include "base/paths.h"

namespace tarnwick::base {

const Error ErrLockBusy = Error::Sentinel("lock is held by another process");

namespace {

int openRetry(int at, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(at, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The error of an open at path that said err: a link at the name is named so.
Error openError(const std::string& path, int err) {
  struct stat st;
  if ((err == ELOOP || err == ENOTDIR) && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return Error("open " + path + ": is a symbolic link").WithErrno(ELOOP);
  }
  return PathError("open", path, err);
}

// The lock file's directory, never through a link at its own name; made
// again when a holder removed it. Another holder may make it and remove it
// again between this run's mkdir and its open (it let go meanwhile), so a
// missing directory is made again until the deadline.
Result<int> openLockDir(const std::string& dir, std::chrono::steady_clock::time_point deadline) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  for (;;) {
    const int fd = openRetry(AT_FDCWD, dir.c_str(), kFlags);
    if (fd >= 0) return fd;
    if (errno != ENOENT) return Fail(openError(dir, errno));
    // mkdir(2) never follows a link at the name; the open refuses one.
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Fail(PathError("mkdir", dir, errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      const int again = openRetry(AT_FDCWD, dir.c_str(), kFlags);
      if (again >= 0) return again;
      return Fail(openError(dir, errno));
    }
  }
}

// What the interrupt handler does for a held lock: the holder is this
// process, so the file at the path is its own, and the directory goes only
// when nothing else is in it.
void removeLockFile(const std::string& path) { (void)::unlink(path.c_str()); }
void removeLockFileAndDir(const std::string& path) {
  (void)::unlink(path.c_str());
  (void)::rmdir(Dir(path).c_str());
}

}  // namespace

void FileLock::removeOnInterrupt() {
  ForgetOnInterrupt(interruptToken_);
  interruptToken_ = 0;
  (void)CreateRemovedOnInterrupt([&]() -> Result<std::string> { return path_; },
                                 removeDir_ ? removeLockFileAndDir : removeLockFile, &interruptToken_);
}

void FileLock::RemoveDirOnRelease() {
  removeDir_ = true;
  if (fd_ >= 0) removeOnInterrupt();
}

Result<FileLock> FileLock::Acquire(const std::string& path, std::chrono::milliseconds wait) {
  const std::string dir = Dir(path);
  const std::string name = Base(path);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {  // one round per file found at the path
    TW_ASSIGN(const int dirFd, openLockDir(dir, deadline));
    const int fd = openRetry(dirFd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) {
      const int e = errno;
      ::close(dirFd);
      // The directory went between the two opens (a holder removed it as
      // it let go): the next round makes it again.
      if (e == ENOENT && std::chrono::steady_clock::now() < deadline) continue;
      return Fail(openError(path, e));
    }
    FileLock lock(fd, dirFd, path);
    for (;;) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        const int e = errno;
        lock.abandon();
        return Fail(PathError("lock", path, e));
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        lock.abandon();
        return Fail(Errorf("%s: %w", path, ErrLockBusy));
      }
      // A poll, not a blocking flock: the wait must end at its deadline.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Held. It counts only while the file is still the one at the path: the
    // holder this run waited for removed its file before letting go.
    struct stat mine, there;
    if (::fstat(fd, &mine) == 0 && ::fstatat(dirFd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        sameFile(mine, there)) {
      lock.removeOnInterrupt();
      return lock;
    }
    lock.abandon();
    if (std::chrono::steady_clock::now() >= deadline) return Fail(Errorf("%s: %w", path, ErrLockBusy));
  }
}

void FileLock::abandon() {
  ForgetOnInterrupt(interruptToken_);
  interruptToken_ = 0;
  if (fd_ >= 0) ::close(fd_);
  if (dirFd_ >= 0) ::close(dirFd_);
  fd_ = dirFd_ = -1;
}

void FileLock::Release() {
  if (fd_ < 0) return;
  // No longer the interrupt handler's to remove: from the unlink on, a file
  // at the path may be another holder's.
  ForgetOnInterrupt(interruptToken_);
  interruptToken_ = 0;
  // Only the file this lock holds goes: a name someone else put there stays.
  const std::string name = Base(path_);
  struct stat mine, there;
  if (::fstat(fd_, &mine) == 0 && ::fstatat(dirFd_, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
      sameFile(mine, there)) {
    (void)::unlinkat(dirFd_, name.c_str(), 0);
  }
  if (removeDir_) {
    // The directory as it was opened, still at its name: rmdir leaves it
    // when anything is in it (a waiter's new lock file included), and never
    // follows a link.
    const std::string dir = Dir(path_);
    struct stat opened, named;
    if (::fstat(dirFd_, &opened) == 0 && ::lstat(dir.c_str(), &named) == 0 && sameFile(opened, named)) {
      (void)::rmdir(dir.c_str());
    }
  }
  abandon();
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(other.fd_),
      dirFd_(other.dirFd_),
      path_(std::move(other.path_)),
      removeDir_(other.removeDir_),
      interruptToken_(std::exchange(other.interruptToken_, 0)) {
  other.fd_ = other.dirFd_ = -1;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = other.fd_;
    dirFd_ = other.dirFd_;
    path_ = std::move(other.path_);
    removeDir_ = other.removeDir_;
    interruptToken_ = std::exchange(other.interruptToken_, 0);
    other.fd_ = other.dirFd_ = -1;
  }
  return *this;
}

}  // namespace tarnwick::base
