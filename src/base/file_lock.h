// An exclusive advisory lock (flock) on a lock file, waited for a bounded time.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace tarnwick::base {

// Returned (wrapped) when another holder kept the lock for the whole wait.
extern const Error ErrLockBusy;

class FileLock {
 public:
  // Opens path (created 0644 when missing, never through a final symbolic
  // link) and takes an exclusive flock on it, polling every few
  // milliseconds until wait has passed; then fails with ErrLockBusy. A zero
  // wait tries once. The lock lasts as long as the object.
  static Result<FileLock> Acquire(const std::string& path, std::chrono::milliseconds wait);

  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tarnwick::base
