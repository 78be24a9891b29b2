// The real Disk, and the counting one tests make fail.

#include "installer/disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/format.h"
#include "base/paths.h"
#include "installer/installer.h"

namespace tarnwick::installer {

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

base::Error pathErr(std::string_view op, const std::string& path, int err) {
  return base::PathError(op, path, err).WithErrno(err);
}

Node::Kind kindOf(mode_t m) {
  if (S_ISREG(m)) return Node::File;
  if (S_ISDIR(m)) return Node::Dir;
  if (S_ISLNK(m)) return Node::Link;
  return Node::Other;
}

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Twelve of [a-z0-9].
std::string randomPart() {
  uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    static uint64_t counter = 0;
    bits = (static_cast<uint64_t>(::getpid()) << 32) ^ ++counter ^ reinterpret_cast<uintptr_t>(&bits);
  }
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int i = 0; i < 12; ++i) {
    s.push_back(kAlphabet[bits % 36]);
    bits = bits / 36 + 0x9e3779b97f4a7c15ULL * static_cast<uint64_t>(i + 1);
  }
  return s;
}

// The name of a temporary file beside target: the writer's pid tells one of
// a killed run from one being written (base::TempFileWriter reads it).
std::string tempName(const std::string& targetName) {
  return targetName.substr(0, std::min<size_t>(targetName.size(), 200)) + ".tmp-" + std::to_string(::getpid()) + "-" +
         randomPart();
}

int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

base::Result<std::string> readFd(int fd, const std::string& path, size_t maxBytes) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::Fail(pathErr("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Error("read " + path + ": not a regular file").WithErrno(EINVAL));
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return base::Fail(pathErr("read", path, EFBIG));
  std::string data(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  for (;;) {
    if (got == data.size()) data.resize(got + 4096);
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(pathErr("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got > maxBytes) return base::Fail(pathErr("read", path, EFBIG));
  }
  data.resize(got);
  return data;
}

mode_t currentUmask() {
  static const mode_t mask = [] {
    mode_t m = ::umask(022);
    ::umask(m);
    return m;
  }();
  return mask;
}

// Writes data as a new file at target through an unnamed file in dir
// (O_TMPFILE), linked in only once it is whole. nullopt: this way is not
// open here (no unnamed files on this file system, or the name was taken
// meanwhile) and nothing was written; the caller writes beside and renames.
std::optional<base::Status> writeUnnamed(const std::string& dir, const std::string& target, std::string_view data,
                                         mode_t perm, bool modeAtOpen, bool sync) {
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, modeAtOpen ? perm : 0600);
  if (fd < 0) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return std::nullopt;
    return base::Fail(pathErr("open", target, errno));
  }
  Fd guard(fd);
  if (int e = writeAll(fd, data)) return base::Fail(pathErr("write", target, e));
  if (!modeAtOpen && ::fchmod(fd, perm) != 0) return base::Fail(pathErr("chmod", target, errno));
  if (sync && ::fsync(fd) != 0) return base::Fail(pathErr("sync", target, errno));
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    // EEXIST: something appeared at the name; ENOENT: no /proc to link
    // through. Either way the rename below does the work.
    if (errno == EEXIST || errno == ENOENT) return std::nullopt;
    return base::Fail(pathErr("link", target, errno));
  }
  if (::close(guard.release()) != 0) return base::Fail(pathErr("close", target, errno));
  return base::Status{};
}

// Follows a chain of links at path to the path it finally names; found,
// when given, gets what is there (st_mode 0 for nothing).
base::Result<std::string> followLinks(const std::string& path, struct stat* found = nullptr) {
  std::string cur = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(cur.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        if (found) found->st_mode = 0;
        return cur;
      }
      return base::Fail(pathErr("lstat", cur, errno));
    }
    if (!S_ISLNK(st.st_mode)) {
      if (found) *found = st;
      return cur;
    }
    std::string text(PATH_MAX, '\0');
    ssize_t n = ::readlink(cur.c_str(), text.data(), text.size());
    if (n < 0) return base::Fail(pathErr("readlink", cur, errno));
    text.resize(static_cast<size_t>(n));
    if (!text.empty() && text[0] == '/') {
      cur = std::move(text);
    } else {
      std::string dir = dirOf(cur);
      cur = (dir == "/" ? std::string("/") : dir + "/") + text;
    }
  }
  return base::Fail(pathErr("open", path, ELOOP));
}

class RealDisk : public Disk {
 public:
  base::Result<Node> Look(const std::string& path, const std::string& root) override {
    Node n;
    struct stat st;
    if (!root.empty()) {
      auto parent = parentBelow(path, root, false);
      if (!parent) {
        if (parent.error().Errno() == ENOENT) return n;
        return base::Fail(parent.error());
      }
      if (::fstatat(parent->first.get(), parent->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return n;
        return base::Fail(pathErr("lstat", path, errno));
      }
      n.kind = n.leadsTo = kindOf(st.st_mode);
      n.size = static_cast<uint64_t>(st.st_size);
      n.perm = st.st_mode & 07777;
      return n;
    }
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return n;
      return base::Fail(pathErr("lstat", path, errno));
    }
    n.kind = n.leadsTo = kindOf(st.st_mode);
    n.size = static_cast<uint64_t>(st.st_size);
    n.perm = st.st_mode & 07777;
    if (n.kind != Node::Link) return n;
    TW_ASSIGN(n.target, followLinks(path));
    n.size = 0;
    n.perm = 0;
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        n.leadsTo = Node::Missing;
        return n;
      }
      return base::Fail(pathErr("stat", path, errno));
    }
    n.leadsTo = kindOf(st.st_mode);
    n.size = static_cast<uint64_t>(st.st_size);
    n.perm = st.st_mode & 07777;
    return n;
  }

  base::Result<std::string> Read(const std::string& path, size_t maxBytes, const std::string& root) override {
    int dirfd = AT_FDCWD;
    std::string name = path;
    Fd parentFd;
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (!root.empty()) {
      TW_ASSIGN(auto parent, parentBelow(path, root, false));
      parentFd = std::move(parent.first);
      dirfd = parentFd.get();
      name = parent.second;
      flags |= O_NOFOLLOW;
    }
    int fd;
    do {
      fd = ::openat(dirfd, name.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return base::Fail(pathErr("open", path, errno));
    Fd guard(fd);
    return readFd(fd, path, maxBytes);
  }

  base::Result<bool> MakeDirs(const std::string& path, mode_t mode, const std::string& root) override {
    if (!root.empty()) {
      if (path == root) return true;
      TW_ASSIGN(Fd fd, dirBelow(path, root, true, mode));
      return false;
    }
    // A new directory costs one mkdir.
    if (::mkdir(path.c_str(), mode) == 0) return false;
    int err = errno;
    struct stat st;
    if (err == EEXIST) {
      if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
      return base::Fail(pathErr("mkdir", path, ENOTDIR));
    }
    if (err != ENOENT) return base::Fail(pathErr("mkdir", path, err));
    const std::string parent = dirOf(path);
    if (parent == path) return base::Fail(pathErr("mkdir", path, err));
    TW_TRY(MakeDirs(parent, mode, {}));
    if (::mkdir(path.c_str(), mode) == 0) return false;
    err = errno;
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    return base::Fail(pathErr("mkdir", path, err));
  }

  base::Status Write(const std::string& path, std::string_view data, mode_t mode, WriteOptions how) override {
    std::string target = path;
    struct stat st{};
    if (!how.replaceLink) {
      TW_ASSIGN(target, followLinks(path, &st));
    } else if (::lstat(path.c_str(), &st) != 0) {
      st.st_mode = 0;
    }
    mode_t perm = how.exactMode ? mode : (mode & ~currentUmask());
    if (!how.exactMode && S_ISREG(st.st_mode)) perm = st.st_mode & 07777;
    const std::string dir = dirOf(target);
    // Created with its final mode where the umask leaves that alone, which
    // spares a chmod a file.
    const bool modeAtOpen = (perm & currentUmask()) == 0;
    const mode_t openMode = modeAtOpen ? perm : 0600;
    if (st.st_mode == 0) {
      // Nothing at the target yet: the file is written unnamed and linked
      // in whole (link never replaces), so a kill leaves nothing, and no
      // rename is needed. Where the file system has no unnamed files, or
      // something appeared at the name meanwhile, the usual way below.
      if (auto done = writeUnnamed(dir, target, data, perm, modeAtOpen, how.sync)) return *done;
    }
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      tmp = (dir == "/" ? std::string("/") : dir + "/") + tempName(baseOf(target));
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, openMode);
      if (fd < 0 && errno != EEXIST) return base::Fail(pathErr("open", path, errno));
    }
    if (fd < 0) return base::Fail(pathErr("open", path, EEXIST));
    Fd guard(fd);
    auto fail = [&](std::string_view op, int err) {
      guard = Fd();
      ::unlink(tmp.c_str());
      return base::Fail(pathErr(op, path, err));
    };
    if (int e = writeAll(fd, data)) return fail("write", e);
    if (!modeAtOpen && ::fchmod(fd, perm) != 0) return fail("chmod", errno);
    if (how.sync && ::fsync(fd) != 0) return fail("sync", errno);
    if (::close(guard.release()) != 0) return fail("close", errno);
    if (::rename(tmp.c_str(), target.c_str()) != 0) return fail("rename", errno);
    return {};
  }

  base::Status Copy(const std::string& from, const std::string& to, const std::string& root) override {
    TW_ASSIGN(std::string data, Read(from, kMaxCopyBytes, {}));
    struct stat st;
    if (::stat(from.c_str(), &st) != 0) return base::Fail(pathErr("stat", from, errno));
    TW_ASSIGN(auto parent, parentBelow(to, root, true));
    const int dfd = parent.first.get();
    const std::string& name = parent.second;
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      tmp = tempName(name);
      fd = ::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
      if (fd < 0 && errno != EEXIST) return base::Fail(pathErr("open", to, errno));
    }
    if (fd < 0) return base::Fail(pathErr("open", to, EEXIST));
    Fd guard(fd);
    auto fail = [&](std::string_view op, int err) {
      guard = Fd();
      ::unlinkat(dfd, tmp.c_str(), 0);
      return base::Fail(pathErr(op, to, err));
    };
    if (int e = writeAll(fd, data)) return fail("write", e);
    if (::fchmod(fd, st.st_mode & 07777) != 0) return fail("chmod", errno);
    if (::fsync(fd) != 0) return fail("sync", errno);
    if (::close(guard.release()) != 0) return fail("close", errno);
    // link never replaces: the copy appears complete under its name, or not.
    if (::linkat(dfd, tmp.c_str(), dfd, name.c_str(), 0) != 0) return fail("link", errno);
    ::unlinkat(dfd, tmp.c_str(), 0);
    if (::fsync(dfd) != 0) return base::Fail(pathErr("sync", dirOf(to), errno));
    return {};
  }

  base::Status Remove(const std::string& path, const std::string& root) override { return unlinkOne(path, root, 0); }
  base::Status RemoveDir(const std::string& path, const std::string& root) override {
    return unlinkOne(path, root, AT_REMOVEDIR);
  }

  base::Result<std::vector<std::string>> List(const std::string& dir, const std::string& root) override {
    Fd fd;
    if (!root.empty()) {
      TW_ASSIGN(fd, dirBelow(dir, root, false, 0));
    } else {
      fd = Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (fd.get() < 0) return base::Fail(pathErr("open", dir, errno));
    }
    DIR* d = ::fdopendir(fd.get());
    if (d == nullptr) return base::Fail(pathErr("open", dir, errno));
    fd.release();
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }

  base::Result<base::FileLock> Lock(const std::string& path, std::chrono::milliseconds wait) override {
    return base::FileLock::Acquire(path, wait);
  }

 private:
  static constexpr size_t kMaxCopyBytes = 256u << 20;

  // rel of path below root, split into elements; EINVAL when path is not
  // strictly below root or holds "." / "..".
  static base::Result<std::vector<std::string>> elementsBelow(const std::string& path, const std::string& root) {
    if (path.size() <= root.size() + 1 || path.compare(0, root.size(), root) != 0 || path[root.size()] != '/') {
      return base::Fail(base::Errorf("%s is not below %s", path, root).WithErrno(EINVAL));
    }
    std::vector<std::string> parts;
    std::string_view rest = std::string_view(path).substr(root.size() + 1);
    while (!rest.empty()) {
      size_t slash = rest.find('/');
      std::string_view part = rest.substr(0, slash);
      if (part.empty() || part == "." || part == "..") {
        return base::Fail(base::Errorf("%s is not below %s", path, root).WithErrno(EINVAL));
      }
      parts.emplace_back(part);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    return parts;
  }

  // Opens the directory dir below root element by element, never through a
  // link; with create, missing elements are made.
  static base::Result<Fd> dirBelow(const std::string& dir, const std::string& root, bool create, mode_t mode) {
    Fd cur(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (cur.get() < 0) return base::Fail(pathErr("open", root, errno));
    if (dir == root) return cur;
    TW_ASSIGN(auto parts, elementsBelow(dir, root));
    std::string shown = root;
    for (const auto& part : parts) {
      shown += "/" + part;
      int next = ::openat(cur.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0 && errno == ENOENT && create) {
        if (::mkdirat(cur.get(), part.c_str(), mode) != 0 && errno != EEXIST) {
          return base::Fail(pathErr("mkdir", shown, errno));
        }
        next = ::openat(cur.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (next < 0) {
        int err = errno;
        struct stat st;
        if ((err == ELOOP || err == ENOTDIR) && ::fstatat(cur.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode)) {
          return base::Fail(base::Error("open " + shown + ": is a symbolic link").WithErrno(ELOOP));
        }
        return base::Fail(pathErr("open", shown, err));
      }
      cur = Fd(next);
    }
    return cur;
  }

  static base::Result<std::pair<Fd, std::string>> parentBelow(const std::string& path, const std::string& root,
                                                              bool create) {
    TW_ASSIGN(auto parts, elementsBelow(path, root));
    TW_ASSIGN(Fd fd, dirBelow(dirOf(path), root, create, 0755));
    return std::pair<Fd, std::string>(std::move(fd), parts.back());
  }

  base::Status unlinkOne(const std::string& path, const std::string& root, int flags) {
    const char* op = flags == AT_REMOVEDIR ? "rmdir" : "remove";
    if (root.empty()) {
      if (::unlinkat(AT_FDCWD, path.c_str(), flags) != 0) return base::Fail(pathErr(op, path, errno));
      return {};
    }
    TW_ASSIGN(auto parent, parentBelow(path, root, false));
    if (::unlinkat(parent.first.get(), parent.second.c_str(), flags) != 0) return base::Fail(pathErr(op, path, errno));
    return {};
  }
};

}  // namespace

std::unique_ptr<Disk> NewRealDisk() { return std::make_unique<RealDisk>(); }

FaultDisk::FaultDisk(uint64_t failFrom, Mode mode) : real_(NewRealDisk()), failFrom_(failFrom), mode_(mode) {}

int FaultDisk::next(bool writes) {
  ++calls_;
  if (failFrom_ == 0 || calls_ < failFrom_) return 0;
  switch (mode_) {
    case Mode::Kill:
      fired_ = true;
      return EIO;
    case Mode::Full:
      if (!writes) return 0;
      fired_ = true;
      return ENOSPC;
    case Mode::IOError:
      if (calls_ != failFrom_) return 0;
      fired_ = true;
      return EIO;
  }
  return 0;
}

namespace {
base::Error injected(std::string_view op, const std::string& path, int err) { return pathErr(op, path, err); }
}  // namespace

base::Result<Node> FaultDisk::Look(const std::string& path, const std::string& root) {
  if (int e = next(false)) return base::Fail(injected("lstat", path, e));
  return real_->Look(path, root);
}
base::Result<std::string> FaultDisk::Read(const std::string& path, size_t maxBytes, const std::string& root) {
  if (int e = next(false)) return base::Fail(injected("read", path, e));
  return real_->Read(path, maxBytes, root);
}
base::Result<bool> FaultDisk::MakeDirs(const std::string& path, mode_t mode, const std::string& root) {
  if (int e = next(true)) return base::Fail(injected("mkdir", path, e));
  return real_->MakeDirs(path, mode, root);
}
base::Status FaultDisk::Write(const std::string& path, std::string_view data, mode_t mode, WriteOptions how) {
  const bool manifest = baseOf(path) == kManifestName;
  if (int e = next(true)) return base::Fail(injected("write", path, e));
  if (manifest) landmarks_.push_back(calls_);
  return real_->Write(path, data, mode, how);
}
base::Status FaultDisk::Copy(const std::string& from, const std::string& to, const std::string& root) {
  if (int e = next(true)) return base::Fail(injected("write", to, e));
  landmarks_.push_back(calls_);
  return real_->Copy(from, to, root);
}
base::Status FaultDisk::Remove(const std::string& path, const std::string& root) {
  if (int e = next(false)) return base::Fail(injected("remove", path, e));
  // The record let go of, or a copy given back.
  if (baseOf(path) == kManifestName || path.find("/tarnwick/backups/") != std::string::npos) landmarks_.push_back(calls_);
  return real_->Remove(path, root);
}
base::Status FaultDisk::RemoveDir(const std::string& path, const std::string& root) {
  if (int e = next(false)) return base::Fail(injected("rmdir", path, e));
  return real_->RemoveDir(path, root);
}
base::Result<std::vector<std::string>> FaultDisk::List(const std::string& dir, const std::string& root) {
  if (int e = next(false)) return base::Fail(injected("open", dir, e));
  return real_->List(dir, root);
}
base::Result<base::FileLock> FaultDisk::Lock(const std::string& path, std::chrono::milliseconds wait) {
  if (int e = next(true)) return base::Fail(injected("lock", path, e));
  return real_->Lock(path, wait);
}

}  // namespace tarnwick::installer
