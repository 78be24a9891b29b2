#include "base/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <functional>

#include "base/file_read.h"
#include "base/fs_detail.h"
#include "base/paths.h"
#include "base/tempname.h"
#include "base/unique_fd.h"

namespace tarnwick::base {

using fsdetail::notRegular;
using fsdetail::openRetry;
using fsdetail::rawDir;
using fsdetail::syncDir;

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

namespace {

// Creates a fresh file beside target, retrying on name collisions.
int createTempBeside(const std::string& target, mode_t mode, std::string* tmpPath, int* err) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = TempPathBeside(target);
    int fd = openRetry(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
    if (fd >= 0) {
      *tmpPath = std::move(candidate);
      return fd;
    }
    if (errno != EEXIST) {
      *err = errno;
      return -1;
    }
  }
  *err = EEXIST;
  return -1;
}

// Writes data into a fresh temporary file beside target (created with mode,
// less the umask), synced and closed, and returns its path; prepare, when
// given, runs on the open descriptor before the data is written. On any
// failure the temporary file is gone again and the error names shown.
Result<std::string> writeTempBeside(const std::string& target, const std::string& shown, mode_t mode,
                                    std::string_view data, const std::function<Status(int fd)>& prepare,
                                    Durability durability = Durability::Synced) {
  std::string tmp;
  int err = 0;
  int fd = createTempBeside(target, mode, &tmp, &err);
  if (fd < 0) return Fail(PathError("open", shown, err));
  UniqueFd guard(fd);
  auto failWith = [&](Error e) -> Result<std::string> {
    guard.close();
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (prepare) {
    if (auto st = prepare(fd); !st) return failWith(st.error());
  }
  if (int e = WriteAll(fd, data)) return failWith(PathError("write", shown, e));
  if (durability == Durability::Synced && ::fsync(fd) != 0) return failWith(PathError("sync", shown, errno));
  if (int e = guard.close()) {
    ::unlink(tmp.c_str());
    return Fail(PathError("close", shown, e));
  }
  return tmp;
}

// Follows a chain of symbolic links at path to the file it finally names
// (which need not exist). Relative link texts are taken against the link's
// own directory without lexical cleaning.
Result<std::string> followLinks(const std::string& path) {
  std::string cur = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(cur.c_str(), &st) != 0) {
      if (errno == ENOENT) return cur;
      return Fail(PathError("lstat", cur, errno));
    }
    if (!S_ISLNK(st.st_mode)) return cur;
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(cur.c_str(), target.data(), target.size());
    if (n < 0) return Fail(PathError("readlink", cur, errno));
    target.resize(static_cast<size_t>(n));
    if (IsAbs(target)) {
      cur = std::move(target);
    } else {
      std::string dir = rawDir(cur);
      cur = (dir == "/" ? std::string("/") : dir + "/") + target;
    }
  }
  return Fail(PathError("open", path, ELOOP));
}

// Whether a replaced file takes over the permission bits and owner of the
// regular file it replaces (a user's own file), or is always a new file of
// the writer's with the mode asked for (a file in a tree someone else can
// plant files in).
enum class OldFile { Keep, Ignore };

// Replaces the directory entry target (never what a link there names) by a
// new file holding data, through a temporary file beside it and a rename.
// With OldFile::Keep an existing regular file keeps its permission bits (and,
// with privilege, its owner); anything else, and everything with
// OldFile::Ignore, counts as new and gets mode less the umask. Errors name
// shown.
Status replaceEntry(const std::string& target, const std::string& shown, std::string_view data, mode_t mode,
                    OldFile oldFile, Durability durability = Durability::Synced) {
  struct stat old;
  const bool keep = oldFile == OldFile::Keep && ::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  auto keepOwnerAndMode = [&](int fd) -> Status {
    if (!keep) return {};
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
      // Only possible with privilege; without it the new file stays ours.
      (void)::fchown(fd, old.st_uid, old.st_gid);
    }
    if (::fchmod(fd, old.st_mode & 07777) != 0) return Fail(PathError("chmod", shown, errno));
    return {};
  };
  // A new file is created with mode so that the umask applies as for any
  // new file; an existing file's bits are copied exactly.
  TW_ASSIGN(std::string tmp, writeTempBeside(target, shown, keep ? 0600 : mode, data, keepOwnerAndMode, durability));
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(PathError("rename", shown, e));
  }
  if (durability == Durability::Synced) syncDir(rawDir(target));
  return {};
}

}  // namespace

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = openRetry(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) return Fail(PathError("open", path, errno));
  UniqueFd guard(fd);
  if (int e = WriteAll(fd, data)) return Fail(PathError("write", path, e));
  if (int e = guard.close()) return Fail(PathError("close", path, e));
  return {};
}

Status WriteNewFile(const std::string& path, std::string_view data, mode_t mode) {
  // O_EXCL with O_CREAT fails on anything at path, a link or a FIFO included.
  int fd = openRetry(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) return Fail(PathError("open", path, errno));
  UniqueFd guard(fd);
  int e = WriteAll(fd, data);
  if (e == 0) e = guard.close();
  if (e != 0) {
    guard.close();
    ::unlink(path.c_str());
    return Fail(PathError("write", path, e));
  }
  return {};
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, Durability durability) {
  TW_ASSIGN(std::string target, followLinks(path));
  return replaceEntry(target, path, data, mode, OldFile::Keep, durability);
}

Status CreateExclusive(const std::string& path, std::string_view data, mode_t mode, Durability durability) {
  TW_ASSIGN(std::string tmp, writeTempBeside(path, path, mode, data, nullptr, durability));

  // link(2) never replaces anything at path, a dangling link included.
  if (::link(tmp.c_str(), path.c_str()) == 0) {
    ::unlink(tmp.c_str());
    return {};
  }
  int linkErr = errno;
  ::unlink(tmp.c_str());
  if (linkErr != EPERM && linkErr != EOPNOTSUPP && linkErr != ENOSYS) {
    return Fail(PathError("open", path, linkErr));
  }

  // The file system has no hard links: fall back to an exclusive open.
  int fd2 = openRetry(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
  if (fd2 < 0) return Fail(PathError("open", path, errno));
  UniqueFd guard2(fd2);
  int e = WriteAll(fd2, data);
  if (e == 0 && durability == Durability::Synced && ::fsync(fd2) != 0) e = errno;
  if (e == 0) e = guard2.close();
  if (e != 0) {
    guard2.close();
    ::unlink(path.c_str());
    return Fail(PathError("write", path, e));
  }
  return {};
}

Status WriteFileAtomicNoFollow(const std::string& path, std::string_view data, mode_t mode,
                               Durability durability) {
  // Whatever was planted at the name gives the new file neither its mode
  // nor its owner: the rename puts a file of ours in its place.
  return replaceEntry(path, path, data, mode, OldFile::Ignore, durability);
}

namespace {

// Replaces the file at path, which fstat described as seen, by a copy of its
// content made with mode. Does nothing when path no longer names that file
// (it was replaced or removed in the meantime). Content over limit bytes is
// never read whole: the file is left as it is and the error says so.
Status replaceByCopy(const std::string& path, const struct stat& seen, mode_t mode, size_t limit) {
  int fd = openRetry(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP) return {};
    return Fail(PathError("open", path, errno));
  }
  UniqueFd guard(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", path, errno));
  if (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) return {};
  TW_ASSIGN(std::string content, ReadFdLimited(fd, limit, path));
  guard.close();
  return replaceEntry(path, path, content, mode, OldFile::Ignore);
}

}  // namespace

Status AppendWhole(int fd, std::string_view data, const std::string& path) {
  off_t start = -1;  // where the first byte of data landed
  size_t done = 0;
  int err = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) {
      err = EIO;
      break;
    }
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (end < 0) {
      err = errno;
      break;
    }
    if (start < 0) start = end - n;
    done += static_cast<size_t>(n);
    if (end != start + static_cast<off_t>(done)) {
      // Another appender wrote between the parts: the line is torn, and what
      // follows it is not ours to cut.
      return Fail(PathError("write", path, EIO));
    }
  }
  if (err == 0) return {};
  if (done > 0) {
    // Cut back only when the file still ends with what this call wrote.
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size == start + static_cast<off_t>(done)) {
      while (::ftruncate(fd, start) != 0 && errno == EINTR) {
      }
    }
  }
  return Fail(PathError("write", path, err));
}

Result<AppendFile> AppendFile::Open(const std::string& path, mode_t mode, size_t copyLimit) {
  // Each round either opens the file or changes what is at path (a link
  // removed, a missing file made); a path that keeps changing under us ends
  // the loop.
  for (int attempt = 0; attempt < 8; ++attempt) {
    bool created = false;
    // O_NONBLOCK: opening a FIFO for writing would otherwise wait for a reader.
    int fd = openRetry(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      const int e = errno;
      if (e == ENOENT) {
        fd = openRetry(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                       mode);
        if (fd < 0) {
          if (errno == EEXIST) continue;
          return Fail(PathError("open", path, errno));
        }
        created = true;
      } else if (e == ELOOP) {
        // A symbolic link: removed, never followed; a file of ours takes its place.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", path, errno));
        continue;
      } else if (e == ENXIO) {
        return Fail(notRegular("open", path));  // a FIFO nobody reads, or a device
      } else {
        return Fail(PathError("open", path, e));
      }
    }
    UniqueFd guard(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return Fail(PathError("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return Fail(notRegular("open", path));
    if (st.st_nlink > 1) {
      // More than one name (a `cp -al` snapshot, or a link planted at the
      // name): appending would write through to the other names. A copy of
      // the content takes this name's place, so the log keeps its history
      // and the other names keep their file as it was. The copy never
      // grants a permission bit the copied file lacked: no content becomes
      // readable to more people by being copied.
      guard.close();
      TW_TRY(replaceByCopy(path, st, mode & st.st_mode & 07777, copyLimit));
      continue;  // the copy, or whatever replaced the file meanwhile, is opened anew
    }
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return AppendFile(path, guard.release(), created);
  }
  return Fail(PathError("open", path, ELOOP));
}

AppendFile::AppendFile(AppendFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), created_(other.created_) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    created_ = other.created_;
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status AppendFile::Write(std::string_view data) {
  if (fd_ < 0) return Fail(PathError("write", path_, EBADF));
  return AppendWhole(fd_, data, path_);
}

Status AppendFile::Close() {
  if (fd_ < 0) return {};
  if (::close(std::exchange(fd_, -1)) != 0) return Fail(PathError("close", path_, errno));
  return {};
}

namespace {

// Opens src for copying: a regular file (links followed), never blocking on
// a FIFO. Returns the descriptor and its stat.
Result<int> openCopySource(const std::string& src, struct stat* st) {
  // O_NONBLOCK keeps a FIFO from blocking the open; it is refused below.
  int in = openRetry(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (in < 0) return Fail(PathError("open", src, errno));
  UniqueFd guard(in);
  if (::fstat(in, st) != 0) return Fail(PathError("stat", src, errno));
  if (S_ISDIR(st->st_mode)) return Fail(PathError("read", src, EISDIR));
  if (!S_ISREG(st->st_mode)) return Fail(PathError("read", src, EINVAL));
  int fl = ::fcntl(in, F_GETFL);
  if (fl >= 0) ::fcntl(in, F_SETFL, fl & ~O_NONBLOCK);
  guard.release();
  return in;
}

// Copies everything from in to out.
Status copyContent(int in, int out, const std::string& src, const std::string& dst) {
  bool useRange = true;
  for (;;) {
    if (useRange) {
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EPERM) {
        return Fail(PathError("write", dst, errno));
      }
      useRange = false;  // nothing was copied by the failing call; go on by hand
      continue;
    }
    char buf[64 * 1024];
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", src, errno));
    }
    if (n == 0) break;
    if (int e = WriteAll(out, std::string_view(buf, static_cast<size_t>(n)))) {
      return Fail(PathError("write", dst, e));
    }
  }
  return {};
}

}  // namespace

Status CopyFile(const std::string& src, const std::string& dst) {
  struct stat st;
  TW_ASSIGN(int in, openCopySource(src, &st));
  UniqueFd inGuard(in);

  struct stat dstSt;
  if (::stat(dst.c_str(), &dstSt) == 0 && dstSt.st_dev == st.st_dev && dstSt.st_ino == st.st_ino) {
    // Truncating dst would destroy src.
    return Fail(Error("copy " + src + " " + dst + ": same file"));
  }
  const mode_t perm = st.st_mode & 07777;
  int out = openRetry(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, perm);
  if (out < 0) return Fail(PathError("open", dst, errno));
  UniqueFd outGuard(out);
  if (::fchmod(out, perm) != 0) return Fail(PathError("chmod", dst, errno));
  TW_TRY(copyContent(in, out, src, dst));
  if (int e = outGuard.close()) return Fail(PathError("close", dst, e));
  return {};
}

}  // namespace tarnwick::base
