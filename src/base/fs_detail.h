// Helpers shared by the file units of base (file_info, file_read,
// file_write, dirs, tempname, tempdir): descriptor handling, raw path parts
// and the names of temporary files beside a target. Not for use outside
// src/base/.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/file_info.h"

namespace tarnwick::base::fsdetail {

FileType typeOf(mode_t mode);
FileInfo infoOf(const struct stat& st);

// Closes fd on scope exit unless released.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Hands the descriptor over; the guard no longer closes it.
  int release() { return std::exchange(fd_, -1); }
  // Closes now and reports close's errno (0 on success).
  int close() {
    int fd = std::exchange(fd_, -1);
    if (fd < 0) return 0;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};


// Writes all of data; returns 0 or the errno of the failing write.
int writeAll(int fd, std::string_view data);

// open(2), retried on EINTR.
int openRetry(const char* path, int flags, mode_t mode = 0);

// Reads from fd until EOF or until limit bytes are held. Running out of
// memory (an endless device behind the path) is an error like any other.
Result<std::string> readFd(int fd, const std::string& path, size_t limit);

// The directory part of a path exactly as written (no cleaning, so symbolic
// links met along it are resolved by the kernel, not lexically), and its
// last element.
std::string rawDir(const std::string& path);
std::string rawBase(const std::string& path);

bool lowerAlnum(char c);

// "<op> <path>: not a regular file" (EINVAL).
Error notRegular(std::string_view op, const std::string& path);

// A document over its kind's limit:
// "read <path>: file too large (limit <limit> bytes)" (EFBIG).
Error fileTooLarge(const std::string& path, size_t limit);

// Flushes a directory (a rename in it) to stable storage; best effort.
void syncDir(const std::string& dir);

// A fresh name "<target>.tmp-<pid>-<random>" beside target, the scheme that
// TempFileWriter reads back (defined in tempname.cpp with it).
std::string tempNameBeside(const std::string& target);

}  // namespace tarnwick::base::fsdetail
