#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <cstdlib>
#include <utility>

#include "base/paths.h"
#include "base/proc.h"

namespace tarnwick::base {

namespace {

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
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int openRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Reads from fd until EOF or until limit bytes are held. Running out of
// memory (an endless device behind the path) is an error like any other.
Result<std::string> readFd(int fd, const std::string& path, size_t limit) {
  try {
    std::string out;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      out.reserve(std::min(limit, static_cast<size_t>(st.st_size)));
    }
    char buf[64 * 1024];
    while (out.size() < limit) {
      size_t want = std::min(sizeof buf, limit - out.size());
      ssize_t n = ::read(fd, buf, want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(PathError("read", path, errno));
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  } catch (const std::bad_alloc&) {
    return Fail(PathError("read", path, ENOMEM));
  } catch (const std::length_error&) {
    return Fail(PathError("read", path, ENOMEM));
  }
}

Result<std::string> readFileLimit(const std::string& path, size_t limit) {
  int fd = openRetry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Fail(PathError("open", path, errno));
  FdGuard guard(fd);
  return readFd(fd, path, limit);
}

// Twelve characters from [a-z0-9] for temporary names.
std::string randomSuffix() {
  static std::atomic<uint64_t> counter{0};
  uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    bits = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           (static_cast<uint64_t>(::getpid()) << 32);
  }
  bits ^= counter.fetch_add(0x9e3779b97f4a7c15ULL);
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int i = 0; i < 12; ++i) {
    s.push_back(kAlphabet[bits % 36]);
    bits /= 36;
    if (bits == 0) bits = 0x2545F4914F6CDD1DULL * static_cast<uint64_t>(i + 7);
  }
  return s;
}

// The directory part of a path exactly as written (no cleaning, so symbolic
// links met along it are resolved by the kernel, not lexically).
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

// Temporary names keep at most this much of the target's name, so that the
// whole name stays within NAME_MAX.
constexpr size_t kTempBaseMax = 200;
constexpr std::string_view kTempInfix = ".tmp-";
constexpr size_t kTempRandomLen = 12;

std::string tempBaseOf(std::string_view target) {
  return std::string(target.substr(0, std::min(target.size(), kTempBaseMax)));
}

// "<target>.tmp-<pid>-<random>" beside target: the pid tells the temporary
// file of a killed writer from one being written (RemoveStaleTempFiles).
std::string tempNameBeside(const std::string& target) {
  std::string dir = rawDir(target);
  if (dir != "/") dir.push_back('/');
  return dir + tempBaseOf(rawBase(target)) + std::string(kTempInfix) + std::to_string(::getpid()) + "-" +
         randomSuffix();
}

bool lowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

Error notRegular(std::string_view op, const std::string& path) {
  return Error(std::string(op) + " " + path + ": not a regular file").WithErrno(EINVAL);
}

// Creates a fresh file beside target, retrying on name collisions.
int createTempBeside(const std::string& target, mode_t mode, std::string* tmpPath, int* err) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = tempNameBeside(target);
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
  FdGuard guard(fd);
  auto failWith = [&](Error e) -> Result<std::string> {
    guard.close();
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (prepare) {
    if (auto st = prepare(fd); !st) return failWith(st.error());
  }
  if (int e = writeAll(fd, data)) return failWith(PathError("write", shown, e));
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

void syncDir(const std::string& dir) {
  int fd = openRetry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // Best effort: the rename is already visible; this only makes it durable.
  (void)::fsync(fd);
  ::close(fd);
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

struct DirEntry {
  std::string name;
  FileType type;
};

Result<std::vector<DirEntry>> readEntries(const std::string& path, bool wantTypes) {
  int fd = openRetry(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return Fail(PathError("open", path, e));
  }
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      if (errno != 0) {
        int e = errno;
        ::closedir(d);
        return Fail(PathError("readdirent", path, e));
      }
      break;
    }
    std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    FileType type = FileType::Other;
    if (wantTypes) {
      switch (ent->d_type) {
        case DT_REG: type = FileType::Regular; break;
        case DT_DIR: type = FileType::Directory; break;
        case DT_LNK: type = FileType::Symlink; break;
        case DT_UNKNOWN: {
          struct stat st;
          if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) type = typeOf(st.st_mode);
          break;
        }
        default: break;
      }
    }
    out.push_back({std::string(name), type});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

enum class WalkEnd { Done, SkipRest, Stop };

Result<WalkEnd> walkChildren(const std::string& dir, const WalkFunc& fn) {
  TW_ASSIGN(std::vector<DirEntry> entries, readEntries(dir, true));
  for (const DirEntry& e : entries) {
    std::string child = Join(dir, e.name);
    TW_ASSIGN(WalkAction act, fn(child, e.type));
    if (act == WalkAction::Stop) return WalkEnd::Stop;
    if (act == WalkAction::SkipDir) {
      if (e.type == FileType::Directory) continue;
      return WalkEnd::SkipRest;
    }
    if (e.type == FileType::Directory) {
      TW_ASSIGN(WalkEnd end, walkChildren(child, fn));
      if (end == WalkEnd::Stop) return WalkEnd::Stop;
    }
  }
  return WalkEnd::Done;
}

// Lists a directory stream from its start; "." and ".." left out.
Result<std::vector<std::string>> listStream(DIR* d, const std::string& shown) {
  ::rewinddir(d);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      if (errno != 0) return Fail(PathError("readdirent", shown, errno));
      return names;
    }
    std::string_view n(ent->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
}

// How often a directory that filled up while it was being emptied (a process
// still writing into it) is listed and emptied again.
constexpr int kRemoveAttempts = 5;

// Removes name (relative to parentFd) and everything below it without
// following symbolic links. Keeps going after a failure; returns the first.
Status removeAt(int parentFd, const std::string& name, const std::string& shown) {
  if (::unlinkat(parentFd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  // Linux says EISDIR for a directory; POSIX also allows EPERM, which is
  // what an immutable file or a sticky directory give as well.
  const int unlinkErr = errno;
  if (unlinkErr != EISDIR && unlinkErr != EPERM) return Fail(PathError("unlinkat", shown, unlinkErr));
  int fd;
  do {
    fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    // Not a directory after all: the unlink's own refusal is the answer.
    if (errno == ENOTDIR || errno == ELOOP) return Fail(PathError("unlinkat", shown, unlinkErr));
    return Fail(PathError("open", shown, errno));
  }
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return Fail(PathError("open", shown, e));
  }
  Status first;
  for (int attempt = 1;; ++attempt) {
    auto names = listStream(d, shown);
    if (!names) {
      if (first) first = Fail(names.error());
      break;
    }
    for (const std::string& n : *names) {
      Status st = removeAt(::dirfd(d), n, shown + "/" + n);
      if (!st && first) first = st;
    }
    if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) break;
    const int e = errno;
    if ((e == ENOTEMPTY || e == EEXIST) && first && attempt < kRemoveAttempts) continue;
    if (first) first = Fail(PathError("unlinkat", shown, e));
    break;
  }
  ::closedir(d);
  return first;
}

}  // namespace

Result<FileInfo> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  return infoOf(st);
}

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(PathError("lstat", path, errno));
  return infoOf(st);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegular(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsSymlink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

Result<std::string> ReadFile(const std::string& path) { return readFileLimit(path, SIZE_MAX); }

Result<std::string> ReadFileLimit(const std::string& path, size_t maxBytes) {
  return readFileLimit(path, maxBytes);
}

Result<std::string> ReadRegularFile(const std::string& path, size_t maxBytes, FinalLink link) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (link == FinalLink::Refuse) flags |= O_NOFOLLOW;
  int fd = openRetry(path.c_str(), flags);
  if (fd < 0) return Fail(PathError("open", path, errno));
  FdGuard guard(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(PathError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return Fail(Error("read " + path + ": not a regular file").WithErrno(EINVAL));
  auto tooLarge = [&] {
    return Error("read " + path + ": file too large (limit " + std::to_string(maxBytes) + " bytes)").WithErrno(EFBIG);
  };
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return Fail(tooLarge());
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  // One byte more than allowed tells a file that grew since the stat.
  const size_t want = maxBytes == SIZE_MAX ? SIZE_MAX : maxBytes + 1;
  TW_ASSIGN(std::string data, readFd(fd, path, want));
  if (data.size() > maxBytes) return Fail(tooLarge());
  return data;
}

Result<FilePrefix> ReadFilePrefix(const std::string& path, size_t limit, FinalLink link) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (link == FinalLink::Refuse) flags |= O_NOFOLLOW;
  int fd = openRetry(path.c_str(), flags);
  if (fd < 0) return Fail(PathError("open", path, errno));
  FdGuard guard(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(notRegular("read", path));
  // One byte more than wanted tells a cut file from one of exactly limit bytes.
  const size_t want = limit == SIZE_MAX ? SIZE_MAX : limit + 1;
  TW_ASSIGN(std::string data, readFd(fd, path, want));
  FilePrefix out;
  out.Truncated = data.size() > limit;
  if (out.Truncated) data.resize(limit);
  out.Data = std::move(data);
  return out;
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = openRetry(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) return Fail(PathError("open", path, errno));
  FdGuard guard(fd);
  if (int e = writeAll(fd, data)) return Fail(PathError("write", path, e));
  if (int e = guard.close()) return Fail(PathError("close", path, e));
  return {};
}

Status WriteNewFile(const std::string& path, std::string_view data, mode_t mode) {
  // O_EXCL with O_CREAT fails on anything at path, a link or a FIFO included.
  int fd = openRetry(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) return Fail(PathError("open", path, errno));
  FdGuard guard(fd);
  int e = writeAll(fd, data);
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
  FdGuard guard2(fd2);
  int e = writeAll(fd2, data);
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
// (it was replaced or removed in the meantime).
Status replaceByCopy(const std::string& path, const struct stat& seen, mode_t mode) {
  int fd = openRetry(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP) return {};
    return Fail(PathError("open", path, errno));
  }
  FdGuard guard(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", path, errno));
  if (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) return {};
  TW_ASSIGN(std::string content, readFd(fd, path, SIZE_MAX));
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

Result<AppendFile> AppendFile::Open(const std::string& path, mode_t mode) {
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
    FdGuard guard(fd);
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
      TW_TRY(replaceByCopy(path, st, mode & st.st_mode & 07777));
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

Status MkdirAllNoFollow(const std::string& root, std::string_view rel, mode_t mode) {
  TW_TRY(MkdirAll(root, mode));
  std::string cur = root;
  while (!rel.empty()) {
    const size_t slash = rel.find('/');
    const std::string_view part = rel.substr(0, slash);
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (!cur.empty() && cur.back() != '/') cur.push_back('/');
    cur.append(part);
    if (part == "..") return Fail(PathError("mkdir", cur, EINVAL));
    // mkdir(2) never follows a link at the name: it says EEXIST, and the
    // lstat below tells what stands there.
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return Fail(PathError("mkdir", cur, errno));
    struct stat st;
    if (::lstat(cur.c_str(), &st) != 0) return Fail(PathError("lstat", cur, errno));
    if (S_ISLNK(st.st_mode)) return Fail(Error("mkdir " + cur + ": is a symbolic link").WithErrno(ELOOP));
    if (!S_ISDIR(st.st_mode)) return Fail(PathError("mkdir", cur, ENOTDIR));
  }
  return {};
}

std::optional<int64_t> TempFileWriter(std::string_view name, std::string_view target) {
  const std::string prefix = tempBaseOf(target) + std::string(kTempInfix);
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  const size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 10) return std::nullopt;
  const std::string_view pid = rest.substr(0, dash), random = rest.substr(dash + 1);
  if (random.size() != kTempRandomLen || !std::all_of(random.begin(), random.end(), lowerAlnum)) return std::nullopt;
  int64_t value = 0;
  for (char c : pid) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool IsFormerTempFile(std::string_view name, std::string_view target) {
  std::string prefix = ".";  // appended: "." + std::string trips GCC 12's -Wrestrict at -O3
  prefix += target;
  prefix += kTempInfix;
  if (!name.starts_with(prefix)) return false;
  const std::string_view random = name.substr(prefix.size());
  return random.size() == kTempRandomLen && std::all_of(random.begin(), random.end(), lowerAlnum);
}

void RemoveStaleTempFiles(const std::string& dir, const std::vector<std::string>& targets) {
  auto names = ReadDirNames(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    for (const std::string& target : targets) {
      auto writer = TempFileWriter(name, target);
      if (!writer) continue;
      if (!IsProcessAlive(*writer)) {
        const std::string path = Join(dir, name);
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::unlink(path.c_str());
      }
      break;
    }
  }
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  // Create the parent first; trailing slashes do not count as an element.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    size_t pend = slash;
    while (pend > 1 && path[pend - 1] == '/') --pend;
    TW_TRY(MkdirAll(path.substr(0, pend), mode));
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Another process may have made it in the meantime.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, e));
  }
  return {};
}

Result<std::vector<std::string>> ReadDirNames(const std::string& path) {
  TW_ASSIGN(std::vector<DirEntry> entries, readEntries(path, false));
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (DirEntry& e : entries) names.push_back(std::move(e.name));
  return names;
}

Status Walk(const std::string& root, const WalkFunc& fn) {
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) return Fail(PathError("lstat", root, errno));
  FileType type = typeOf(st.st_mode);
  TW_ASSIGN(WalkAction act, fn(root, type));
  if (act != WalkAction::Continue || type != FileType::Directory) return {};
  TW_ASSIGN(WalkEnd end, walkChildren(root, fn));
  (void)end;
  return {};
}

Status RemoveAll(const std::string& path) {
  if (path.empty()) return {};
  // A last element "." or ".." cannot itself be removed, so a walk would
  // empty that directory (for ".", the current one) and only then fail.
  // Refused up front, as rm(1) refuses them.
  std::string_view last(path);
  while (last.size() > 1 && last.back() == '/') last.remove_suffix(1);
  if (size_t slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
  if (last == "." || last == "..") return Fail(PathError("remove", path, EINVAL));
  return removeAt(AT_FDCWD, path, path);
}

Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int e = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  // rmdir of a non-directory says ENOTDIR, so then unlink's error is the real one.
  if (errno != ENOTDIR) e = errno;
  return Fail(PathError("remove", path, e));
}

Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int e = errno;
    return Fail(Error("rename " + from + " " + to + ": " + ErrnoText(e)).WithErrno(e));
  }
  return {};
}

namespace {

// Opens src for copying: a regular file (links followed), never blocking on
// a FIFO. Returns the descriptor and its stat.
Result<int> openCopySource(const std::string& src, struct stat* st) {
  // O_NONBLOCK keeps a FIFO from blocking the open; it is refused below.
  int in = openRetry(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (in < 0) return Fail(PathError("open", src, errno));
  FdGuard guard(in);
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
    if (int e = writeAll(out, std::string_view(buf, static_cast<size_t>(n)))) {
      return Fail(PathError("write", dst, e));
    }
  }
  return {};
}

}  // namespace

Status CopyFile(const std::string& src, const std::string& dst) {
  struct stat st;
  TW_ASSIGN(int in, openCopySource(src, &st));
  FdGuard inGuard(in);

  struct stat dstSt;
  if (::stat(dst.c_str(), &dstSt) == 0 && dstSt.st_dev == st.st_dev && dstSt.st_ino == st.st_ino) {
    // Truncating dst would destroy src.
    return Fail(Error("copy " + src + " " + dst + ": same file"));
  }
  const mode_t perm = st.st_mode & 07777;
  int out = openRetry(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, perm);
  if (out < 0) return Fail(PathError("open", dst, errno));
  FdGuard outGuard(out);
  if (::fchmod(out, perm) != 0) return Fail(PathError("chmod", dst, errno));
  TW_TRY(copyContent(in, out, src, dst));
  if (int e = outGuard.close()) return Fail(PathError("close", dst, e));
  return {};
}

Status CopyNewFile(const std::string& src, const std::string& dst) {
  struct stat st;
  TW_ASSIGN(int in, openCopySource(src, &st));
  FdGuard inGuard(in);
  // O_EXCL with O_CREAT fails on anything at dst, a link or a FIFO included.
  int out = openRetry(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (out < 0) return Fail(PathError("open", dst, errno));
  FdGuard outGuard(out);
  auto failWith = [&](Error e) -> Status {
    outGuard.close();
    ::unlink(dst.c_str());
    return Fail(std::move(e));
  };
  if (auto s = copyContent(in, out, src, dst); !s) return failWith(s.error());
  if (::fchmod(out, st.st_mode & 07777) != 0) return failWith(PathError("chmod", dst, errno));
  if (int e = outGuard.close()) {
    ::unlink(dst.c_str());
    return Fail(PathError("close", dst, e));
  }
  return {};
}

std::string SystemTempDir() {
  const char* t = std::getenv("TMPDIR");
  if (t != nullptr && *t != '\0') return t;
  return "/tmp";
}

std::string PidTempPrefix(std::string_view prefix) {
  return std::string(prefix) + std::to_string(::getpid()) + "-";
}

std::optional<int64_t> PidTempMaker(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = name.substr(prefix.size());
  const size_t dash = rest.find('-');
  // A decimal pid as to_string writes it: no sign, no leading zero.
  if (dash == 0 || dash == std::string_view::npos || dash > 10 || rest[0] == '0') return std::nullopt;
  int64_t pid = 0;
  for (char c : rest.substr(0, dash)) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  const std::string stamped = std::string(name.substr(0, prefix.size() + dash + 1));
  if (!TempFile::IsNamed(name, stamped, suffix)) return std::nullopt;
  return pid;
}

void RemoveStalePidTemps(std::string_view prefix, std::string_view suffix, FileType type, const std::string& dir) {
  const std::string parent = dir.empty() ? SystemTempDir() : dir;
  auto names = ReadDirNames(parent);
  if (!names) return;
  for (const std::string& name : *names) {
    auto maker = PidTempMaker(name, prefix, suffix);
    if (!maker || IsProcessAlive(*maker)) continue;
    const std::string path = Join(parent, name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (type == FileType::Regular && S_ISREG(st.st_mode)) {
      (void)::unlink(path.c_str());
    } else if (type == FileType::Directory && S_ISDIR(st.st_mode)) {
      // RemoveAll never follows a link, also one put here after the lstat.
      (void)RemoveAll(path);
    }
  }
}

// TempDir

Result<TempDir> TempDir::Create(std::string_view prefix, const std::string& parent) {
  std::string dir = parent.empty() ? SystemTempDir() : parent;
  std::string tmpl = (dir == "/" ? std::string("/") : dir + "/") + std::string(prefix) + "XXXXXX";
  uint64_t token = 0;
  auto made = CreateRemovedOnInterrupt(
      [&]() -> Result<std::string> {
        if (::mkdtemp(tmpl.data()) == nullptr) return Fail(PathError("mkdirtemp", tmpl, errno));
        return tmpl;
      },
      &token);
  if (!made) return Fail(made.error());
  return TempDir(std::move(*made), token);
}

TempDir::TempDir(TempDir&& other) noexcept
    : path_(std::exchange(other.path_, std::string())), interruptToken_(std::exchange(other.interruptToken_, 0)) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    (void)Remove();
    path_ = std::exchange(other.path_, std::string());
    interruptToken_ = std::exchange(other.interruptToken_, 0);
  }
  return *this;
}

TempDir::~TempDir() { (void)Remove(); }

std::string TempDir::Release() {
  forgetOnInterrupt();
  return std::exchange(path_, std::string());
}

std::string TempDir::Keep() {
  // The registration outlives this object on purpose: it ends with the tool.
  interruptToken_ = 0;
  return std::exchange(path_, std::string());
}

Status TempDir::Remove() {
  if (path_.empty()) return {};
  std::string p = std::exchange(path_, std::string());
  // Removed first, forgotten after: an interrupt in between removes it again,
  // which finds nothing.
  Status st = RemoveAll(p);
  forgetOnInterrupt();
  return st;
}

void TempDir::forgetOnInterrupt() { ForgetOnInterrupt(std::exchange(interruptToken_, 0)); }

// DirClaim

namespace {

// The interrupt registrations of the claims not yet filled, by directory.
std::mutex& claimsMutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, uint64_t>& unfilledClaims() {
  static std::map<std::string, uint64_t> claims;
  return claims;
}

// Ends the interrupt registration of the claim at dir, if it has one.
void forgetClaim(const std::string& dir) {
  uint64_t token = 0;
  {
    std::lock_guard<std::mutex> lock(claimsMutex());
    auto it = unfilledClaims().find(dir);
    if (it == unfilledClaims().end()) return;
    token = it->second;
    unfilledClaims().erase(it);
  }
  ForgetOnInterrupt(token);
}

}  // namespace

Result<DirClaim> DirClaim::Make(const std::string& dir, mode_t mode) {
  uint64_t token = 0;
  auto made = CreateRemovedOnInterrupt(
      [&]() -> Result<std::string> {
        if (::mkdir(dir.c_str(), mode) != 0) return Fail(PathError("mkdir", dir, errno));
        return dir;
      },
      &token);
  if (!made) return Fail(made.error());
  std::lock_guard<std::mutex> lock(claimsMutex());
  unfilledClaims()[dir] = token;
  return DirClaim(dir);
}

void DirClaim::Filled(const std::string& dir) { forgetClaim(dir); }

DirClaim::DirClaim(DirClaim&& other) noexcept : dir_(std::exchange(other.dir_, std::string())) {}

DirClaim& DirClaim::operator=(DirClaim&& other) noexcept {
  if (this != &other) {
    release();
    dir_ = std::exchange(other.dir_, std::string());
  }
  return *this;
}

DirClaim::~DirClaim() { release(); }

// rmdir(2) removes only an empty directory: once it has been filled, the
// claim simply stays the caller's directory. The registration ends after the
// rmdir, so an interrupt in between finds nothing left to remove.
void DirClaim::release() {
  if (dir_.empty()) return;
  const std::string dir = std::exchange(dir_, std::string());
  (void)::rmdir(dir.c_str());
  forgetClaim(dir);
}

// TempFile

bool TempFile::IsNamed(std::string_view name, std::string_view prefix, std::string_view suffix) {
  // mkstemps fills its six X with [A-Za-z0-9].
  constexpr size_t kRandomLen = 6;
  if (name.size() != prefix.size() + kRandomLen + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  const std::string_view random = name.substr(prefix.size(), kRandomLen);
  return std::all_of(random.begin(), random.end(), [](char c) { return lowerAlnum(c) || (c >= 'A' && c <= 'Z'); });
}

Result<TempFile> TempFile::Create(std::string_view prefix, std::string_view suffix, const std::string& parent) {
  std::string dir = parent.empty() ? SystemTempDir() : parent;
  std::string tmpl =
      (dir == "/" ? std::string("/") : dir + "/") + std::string(prefix) + "XXXXXX" + std::string(suffix);
  int fd = -1;
  uint64_t token = 0;
  auto made = CreateRemovedOnInterrupt(
      [&]() -> Result<std::string> {
        fd = ::mkostemps(tmpl.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
        if (fd < 0) return Fail(PathError("open", tmpl, errno));
        return tmpl;
      },
      &token);
  if (!made) return Fail(made.error());
  return TempFile(std::move(*made), fd, token);
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::exchange(other.path_, std::string())),
      fd_(std::exchange(other.fd_, -1)),
      interruptToken_(std::exchange(other.interruptToken_, 0)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    reset();
    path_ = std::exchange(other.path_, std::string());
    fd_ = std::exchange(other.fd_, -1);
    interruptToken_ = std::exchange(other.interruptToken_, 0);
  }
  return *this;
}

TempFile::~TempFile() { reset(); }

void TempFile::reset() { (void)Remove(); }

Status TempFile::Remove() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (path_.empty()) return {};
  std::string p = std::exchange(path_, std::string());
  // Removed first, forgotten after, as for TempDir.
  Status st;
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) st = Fail(PathError("remove", p, errno));
  ForgetOnInterrupt(std::exchange(interruptToken_, 0));
  return st;
}

Status TempFile::Write(std::string_view data) {
  if (fd_ < 0) return Fail(PathError("write", path_, EBADF));
  if (int e = writeAll(fd_, data)) return Fail(PathError("write", path_, e));
  return {};
}

Status TempFile::Close() {
  if (fd_ < 0) return {};
  if (::close(std::exchange(fd_, -1)) != 0) return Fail(PathError("close", path_, errno));
  return {};
}

std::string TempFile::Release() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  ForgetOnInterrupt(std::exchange(interruptToken_, 0));
  return std::exchange(path_, std::string());
}

std::string HomeDir() {
  const char* h = std::getenv("HOME");
  return h != nullptr ? std::string(h) : std::string();
}

bool ClaudeConfigDirSet() {
  const char* v = std::getenv(kClaudeConfigDirVar);
  return v != nullptr && *v != '\0';
}

std::string ClaudeDir(std::string_view given) {
  if (!given.empty()) return std::string(given);
  if (ClaudeConfigDirSet()) {
    // A relative value names a place under the current directory; the
    // tool's children run in other directories, so it is made absolute here.
    const std::string v = std::getenv(kClaudeConfigDirVar);
    auto abs = Abs(v);
    return abs ? *abs : Clean(v);
  }
  std::string home = HomeDir();
  if (home.empty()) return "";
  return Join(home, ".claude");
}

Result<std::string> Getwd() {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) return Fail(PathError("getwd", ".", errno));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace tarnwick::base
