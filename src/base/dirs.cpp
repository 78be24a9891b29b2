#include "base/dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "base/fs_detail.h"
#include "base/paths.h"

namespace tarnwick::base {

using fsdetail::openRetry;
using fsdetail::typeOf;

namespace {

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

std::string HomeDir() {
  const char* h = std::getenv("HOME");
  return h != nullptr ? std::string(h) : std::string();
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
