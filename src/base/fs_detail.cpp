#include "base/fs_detail.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <stdexcept>

namespace tarnwick::base::fsdetail {

FileType typeOf(mode_t mode) {
  if (S_ISREG(mode)) return FileType::Regular;
  if (S_ISDIR(mode)) return FileType::Directory;
  if (S_ISLNK(mode)) return FileType::Symlink;
  return FileType::Other;
}

FileInfo infoOf(const struct stat& st) {
  FileInfo fi;
  fi.type = typeOf(st.st_mode);
  fi.perm = st.st_mode & 07777;
  fi.size = static_cast<uint64_t>(st.st_size);
  fi.mtimeSec = st.st_mtim.tv_sec;
  fi.mtimeNsec = st.st_mtim.tv_nsec;
  fi.dev = st.st_dev;
  fi.ino = st.st_ino;
  return fi;
}

int openRetry(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Result<std::string> readFd(int fd, const std::string& path, size_t limit, const struct stat* known) {
  try {
    // Read straight into the string. A regular file's size, one byte more,
    // lets its end show in the second read; the room doubles when a file
    // grows or the descriptor is a pipe.
    size_t room = 64 * 1024;
    struct stat own;
    const struct stat* st = known;
    if (st == nullptr && ::fstat(fd, &own) == 0) st = &own;
    // A regular file that has given exactly the size fstat told, in a read
    // that asked for more, is at its end: one more read would only say so.
    size_t ends = SIZE_MAX;
    if (st != nullptr && S_ISREG(st->st_mode) && st->st_size > 0) {
      const uint64_t size = static_cast<uint64_t>(st->st_size);
      room = size >= SIZE_MAX - 1 ? SIZE_MAX : static_cast<size_t>(size) + 1;
      if (size < SIZE_MAX - 1) ends = static_cast<size_t>(size);
    }
    // The room is written by read before it is looked at: never zeroed.
    std::string out;
    auto grow = [&out](size_t size) { out.resize_and_overwrite(size, [](char*, size_t n) { return n; }); };
    grow(std::min(room, limit));
    size_t got = 0;
    while (got < limit) {
      if (got == out.size()) grow(std::min(limit, out.size() <= limit / 2 ? out.size() * 2 : limit));
      ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(PathError("read", path, errno));
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
      if (got == ends && got < out.size()) break;
    }
    out.resize(got);
    return out;
  } catch (const std::bad_alloc&) {
    return Fail(PathError("read", path, ENOMEM));
  } catch (const std::length_error&) {
    return Fail(PathError("read", path, ENOMEM));
  }
}

std::string rawDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string rawBase(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool lowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

Error notRegular(std::string_view op, const std::string& path) {
  return Error(std::string(op) + " " + path + ": not a regular file").WithErrno(EINVAL);
}

Error fileTooLarge(const std::string& path, size_t limit) {
  return Error("read " + path + ": file too large (limit " + std::to_string(limit) + " bytes)").WithErrno(EFBIG);
}

void syncDir(const std::string& dir) {
  int fd = openRetry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // Best effort: the rename is already visible; this only makes it durable.
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace tarnwick::base::fsdetail
