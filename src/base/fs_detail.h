// Helpers shared by the file units of base (file_info, file_read,
// file_write, dirs, tempname, tempdir): opening, reading a prefix, raw path
// parts and common error texts. Not for use outside src/base/ (the public
// forms are UniqueFd, WriteAll, ReadFdLimited and tempname.h).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file_info.h"

namespace tarnwick::base::fsdetail {

FileType typeOf(mode_t mode);
FileInfo infoOf(const struct stat& st);

// open(2), retried on EINTR.
int openRetry(const char* path, int flags, mode_t mode = 0);

// Reads from fd until EOF or until limit bytes are held (ReadFdLimited asks
// for one byte more than it allows); a regular file ends once it has given
// the size fstat told, in a read asked for more. Running out of memory (an
// endless device behind the path) is an error like any other.
// st: what fstat said of fd, when the caller asked already (nullptr: this
// asks).
Result<std::string> readFd(int fd, const std::string& path, size_t limit, const struct stat* st = nullptr);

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

}  // namespace tarnwick::base::fsdetail
