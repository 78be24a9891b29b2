/*
 * Opens a file or takes a caller's descriptor, checks with fstat what it is, and leaves the
 * reading to readFd. The path readers own their descriptor through a UniqueFd, so every early
 * return closes it; ReadFdLimited leaves its fd open for the caller. Going over the limit cuts the
 * result silently in ReadFileLimit, sets a flag in ReadFilePrefix and is an error elsewhere.
 */
#include "base/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "base/fs_detail.h"
#include "base/unique_fd.h"

namespace tarnwick::base {

using fsdetail::fileTooLarge;
using fsdetail::notRegular;
using fsdetail::openRetry;
using fsdetail::readFd;

namespace {

Result<std::string> readFileLimit(const std::string& path, size_t limit) {
  int fd = openRetry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Fail(PathError("open", path, errno));
  UniqueFd guard(fd);
  return readFd(fd, path, limit);
}

// ReadFdLimited, with what fstat said of fd when known (nullptr: nothing).
Result<std::string> readLimited(int fd, size_t maxBytes, const std::string& path, const struct stat* st) {
  // Only a regular file's st_size tells its length, so a pipe or device goes on to the counted
  // read below.
  if (st != nullptr && S_ISREG(st->st_mode) && static_cast<uint64_t>(st->st_size) > maxBytes) {
    return Fail(fileTooLarge(path, maxBytes));
  }
  // One byte more than allowed tells a file that grew since the stat.
  const size_t want = maxBytes == SIZE_MAX ? SIZE_MAX : maxBytes + 1;
  // With maxBytes 9 and a pipe holding 10 bytes, want is 10 and the tenth byte trips the check
  // below. At SIZE_MAX adding one would wrap to 0, hence the guard above.
  TW_ASSIGN(std::string data, readFd(fd, path, want, st));
  if (data.size() > maxBytes) return Fail(fileTooLarge(path, maxBytes));
  return data;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) { return readFileLimit(path, SIZE_MAX); }

Result<std::string> ReadFileLimit(const std::string& path, size_t maxBytes) {
  return readFileLimit(path, maxBytes);
}

Result<std::string> ReadRegularFile(const std::string& path, size_t maxBytes, FinalLink link) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // Covers the last name only; links among the parent directories are still followed.
  if (link == FinalLink::Refuse) flags |= O_NOFOLLOW;
  int fd = openRetry(path.c_str(), flags);
  if (fd < 0) return Fail(PathError("open", path, errno));
  UniqueFd guard(fd);
  struct stat st;
  // Asks the descriptor, not the path, so a rename after the open cannot swap the file being
  // checked.
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(PathError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return Fail(Error("read " + path + ": not a regular file").WithErrno(EINVAL));
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return Fail(fileTooLarge(path, maxBytes));
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return readLimited(fd, maxBytes, path, &st);
}

Result<std::string> ReadFdLimited(int fd, size_t maxBytes, const std::string& path) {
  struct stat st;
  // A failed fstat is no error here: the read then reports what is wrong with fd.
  return readLimited(fd, maxBytes, path, ::fstat(fd, &st) == 0 ? &st : nullptr);
}

Result<std::string> ReadFdLimited(int fd, size_t maxBytes, const std::string& path, const struct stat& st) {
  return readLimited(fd, maxBytes, path, &st);
}

Result<FilePrefix> ReadFilePrefix(const std::string& path, size_t limit, FinalLink link) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (link == FinalLink::Refuse) flags |= O_NOFOLLOW;
  int fd = openRetry(path.c_str(), flags);
  if (fd < 0) return Fail(PathError("open", path, errno));
  UniqueFd guard(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(notRegular("read", path));
  // One byte more than wanted tells a cut file from one of exactly limit bytes.
  const size_t want = limit == SIZE_MAX ? SIZE_MAX : limit + 1;
  TW_ASSIGN(std::string data, readFd(fd, path, want, &st));
  FilePrefix out;
  // Limit 4 on a 10-byte file reads 5 bytes, so Truncated is set and one is dropped; limit 10
  // reads just 10 and leaves it false.
  out.Truncated = data.size() > limit;
  if (out.Truncated) data.resize(limit);
  out.Data = std::move(data);
  return out;
}

}  // namespace tarnwick::base
