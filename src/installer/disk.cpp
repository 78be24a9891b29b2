// The real Disk: the kernel's primitives, and the calls install and
// uninstall make, written once above the primitives (its walk below a root
// that never follows a link, its atomic writes, copies and parents made).

#include "installer/disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "base/file_read.h"
#include "base/file_write.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/sha256.h"
#include "base/tempname.h"
#include "base/unique_fd.h"
#include "installer/disk_steps.h"
#include "installer/internal.h"

namespace tarnwick::installer {

namespace {

using base::UniqueFd;
using diskstep::Primitives;

base::Error pathErr(std::string_view op, const std::string& path, int err) {
  return base::PathError(op, path, err).WithErrno(err);
}

Node::Kind kindOf(mode_t m) {
  if (S_ISREG(m)) return Node::File;
  if (S_ISDIR(m)) return Node::Dir;
  if (S_ISLNK(m)) return Node::Link;
  return Node::Other;
}

// renameat2's answer where the file system does not offer the flag asked.
bool notOffered(int r) { return r == -EINVAL || r == -ENOSYS || r == -EOPNOTSUPP; }

mode_t currentUmask() {
  static const mode_t mask = [] {
    mode_t m = ::umask(022);
    ::umask(m);
    return m;
  }();
  return mask;
}

// A system call's answer as the primitives give it: the result, or the
// error as a negative errno; EINTR is asked again.
template <typename Call>
auto answer(Call call) {
  decltype(call()) r;
  do {
    r = call();
  } while (r < 0 && errno == EINTR);
  return r < 0 ? -static_cast<decltype(r)>(errno) : r;
}

class KernelPrimitives final : public Primitives {
 public:
  int OpenDir(int dirfd, const char* name, int flags) override {
    return answer([&] { return ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags); });
  }
  // A kernel or sandbox without openat2 is asked once.
  int OpenDirBeneath(int dirfd, const char* rel) override {
    static std::atomic<bool> unavailable{false};
    if (unavailable.load(std::memory_order_relaxed)) return -ENOSYS;
    struct open_how how = {};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = answer([&] { return ::syscall(SYS_openat2, dirfd, rel, &how, sizeof how); });
    if (fd == -ENOSYS || fd == -EPERM || fd == -E2BIG) unavailable.store(true, std::memory_order_relaxed);
    return static_cast<int>(fd);
  }
  int OpenRead(int dirfd, const char* name, int flags) override {
    return answer([&] { return ::openat(dirfd, name, flags); });
  }
  int OpenReadBeneath(int dirfd, const char* rel) override {
    static std::atomic<bool> unavailable{false};
    if (unavailable.load(std::memory_order_relaxed)) return -ENOSYS;
    struct open_how how = {};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = answer([&] { return ::syscall(SYS_openat2, dirfd, rel, &how, sizeof how); });
    if (fd == -ENOSYS || fd == -EPERM || fd == -E2BIG) unavailable.store(true, std::memory_order_relaxed);
    return static_cast<int>(fd);
  }
  int Stat(int dirfd, const char* name, struct stat* st, int flags) override {
    return answer([&] { return ::fstatat(dirfd, name, st, flags); });
  }
  ssize_t ReadLink(int dirfd, const char* name, char* buf, size_t size) override {
    return answer([&] { return ::readlinkat(dirfd, name, buf, size); });
  }
  ssize_t ListSome(int fd, void* buf, size_t size) override {
    return answer([&] { return ::getdents64(fd, buf, size); });
  }

  int Create(int dirfd, const char* name, mode_t mode) override {
    return answer([&] {
      return ::openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
    });
  }
  int CreateUnnamed(int dirfd, const char* dir, mode_t mode) override {
    return answer([&] { return ::openat(dirfd, dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, mode); });
  }
  int Write(int fd, std::string_view data) override { return -base::WriteAll(fd, data); }
  int Chmod(int fd, mode_t mode) override {
    return answer([&] { return ::fchmod(fd, mode); });
  }
  int SyncFile(int fd) override {
    return answer([&] { return ::fsync(fd); });
  }
  void StartFlush(int fd) override { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }
  int Rename(int dirfd, const char* name, int dirfd2, const char* name2) override {
    return answer([&] { return ::renameat(dirfd, name, dirfd2, name2); });
  }
  int Exchange(int dirfd, const char* name, int dirfd2, const char* name2) override {
    return answer([&] { return ::renameat2(dirfd, name, dirfd2, name2, RENAME_EXCHANGE); });
  }
  int RenameNoReplace(int dirfd, const char* name, int dirfd2, const char* name2) override {
    return answer([&] { return ::renameat2(dirfd, name, dirfd2, name2, RENAME_NOREPLACE); });
  }
  int Link(int dirfd, const char* name, int dirfd2, const char* name2) override {
    return answer([&] { return ::linkat(dirfd, name, dirfd2, name2, 0); });
  }
  int LinkUnnamed(int fd, int dirfd2, const char* name2) override {
    // The descriptor itself, where the kernel lets its opener link it
    // (Linux 6.10 on, or with CAP_DAC_READ_SEARCH): no path through /proc
    // to resolve. Where it does not (ENOENT), never again in this process.
    static std::atomic<bool> byDescriptor{true};
    int r = -ENOENT;
    if (byDescriptor.load(std::memory_order_relaxed)) {
      r = answer([&] { return ::linkat(fd, "", dirfd2, name2, AT_EMPTY_PATH); });
      if (r == -ENOENT) byDescriptor.store(false, std::memory_order_relaxed);
    }
    if (r != -ENOENT) return r;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return answer([&] { return ::linkat(AT_FDCWD, self.c_str(), dirfd2, name2, AT_SYMLINK_FOLLOW); });
  }
  int Unlink(int dirfd, const char* name) override {
    return answer([&] { return ::unlinkat(dirfd, name, 0); });
  }
  int RemoveDir(int dirfd, const char* name) override {
    return answer([&] { return ::unlinkat(dirfd, name, AT_REMOVEDIR); });
  }
  int MakeDir(int dirfd, const char* name, mode_t mode) override {
    return answer([&] { return ::mkdirat(dirfd, name, mode); });
  }
  int SyncDir(int dirfd) override {
    return answer([&] { return ::fsync(dirfd); });
  }
  base::Result<base::FileLock> Lock(const std::string& path, std::chrono::milliseconds wait) override {
    return base::FileLock::Acquire(path, wait);
  }
  std::string TempName(std::string_view target) override { return base::TempFileName(target); }
};

// A directory where a new file goes: a descriptor open on it (below a root)
// or its path (dirfd AT_FDCWD). shown names it in messages.
struct DirAt {
  int dirfd = AT_FDCWD;
  std::string shown;
  // name as an *at() call takes it: relative to dirfd, or a path of its own.
  std::string at(std::string_view name) const {
    if (dirfd != AT_FDCWD) return std::string(name);
    return base::SpelledJoin(shown, name);
  }
};

// The calls of Disk over primitives: the only place where a write, a copy,
// a walk below a root or the making of parents is put together.
class ComposedDisk : public Disk {
 public:
  explicit ComposedDisk(std::unique_ptr<Primitives> prims) : owned_(std::move(prims)), p_(*owned_) {}

  base::Result<Node> doLook(const std::string& path, const std::string& root) override {
    Node n;
    struct stat st;
    if (!root.empty()) {
      auto parent = parentBelow(path, root, false, false);
      if (!parent) {
        if (parent.error().Errno() == ENOENT) return n;
        return base::Fail(parent.error());
      }
      if (int r = p_.Stat(parent->first.get(), parent->second.c_str(), &st, AT_SYMLINK_NOFOLLOW); r < 0) {
        if (r == -ENOENT) return n;
        return base::Fail(pathErr("lstat", path, -r));
      }
      n.kind = n.leadsTo = kindOf(st.st_mode);
      n.size = static_cast<uint64_t>(st.st_size);
      n.perm = st.st_mode & 07777;
      return n;
    }
    if (int r = p_.Stat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW); r < 0) {
      if (r == -ENOENT || r == -ENOTDIR) return n;
      return base::Fail(pathErr("lstat", path, -r));
    }
    n.kind = n.leadsTo = kindOf(st.st_mode);
    n.size = static_cast<uint64_t>(st.st_size);
    n.perm = st.st_mode & 07777;
    if (n.kind != Node::Link) return n;
    TW_ASSIGN(n.target, followLinks(path));
    n.size = 0;
    n.perm = 0;
    if (int r = p_.Stat(AT_FDCWD, path.c_str(), &st, 0); r < 0) {
      if (r == -ENOENT || r == -ENOTDIR) {
        n.leadsTo = Node::Missing;
        return n;
      }
      return base::Fail(pathErr("stat", path, -r));
    }
    n.leadsTo = kindOf(st.st_mode);
    n.size = static_cast<uint64_t>(st.st_size);
    n.perm = st.st_mode & 07777;
    return n;
  }

  base::Result<std::string> doRead(const std::string& path, size_t maxBytes, const std::string& root) override {
    struct stat st;
    TW_ASSIGN(UniqueFd fd, openRegular(path, root, &st));
    return base::ReadFdLimited(fd.get(), maxBytes, path, st);
  }

  base::Result<bool> doMakeDirs(const std::string& path, mode_t mode, const std::string& root) override {
    return makeDirs(path, mode, root, false);
  }
  base::Result<bool> doMakeDirsSynced(const std::string& path, mode_t mode, const std::string& root) override {
    return makeDirs(path, mode, root, true);
  }
  base::Status WriteFollowing(const std::string& path, std::string_view data, mode_t mode, WriteOptions how) override {
    if (how.fresh && !how.replaceLink) {
      const DirAt dir{AT_FDCWD, base::SpelledDir(path)};
      const mode_t perm = how.exactMode ? mode : (mode & ~currentUmask());
      if (auto done = writeUnnamed(dir, base::Base(path), path, data, perm, how.sync, how.sync && how.syncName)) {
        return *done;
      }
    }
    TW_ASSIGN(Target t, targetOf(path, mode, how));
    TW_ASSIGN(Staged staged, stageAt(t, path, data));
    if (how.sync) TW_TRY(syncOrDiscard(staged));
    return putAt(staged, t, data, how.sync, how.sync && how.syncName);
  }

  base::Result<std::string> PutFollowing(const std::string& path, std::string_view data, mode_t mode, WriteOptions how,
                                         Judged judged) override {
    if (how.fresh && judged.missing && !how.replaceLink) {
      // Linked in whole, never over what appeared meanwhile; then nothing
      // came out.
      const DirAt dir{AT_FDCWD, base::SpelledDir(path)};
      const mode_t perm = how.exactMode ? mode : (mode & ~currentUmask());
      if (auto done = writeUnnamed(dir, base::Base(path), path, data, perm, how.sync, how.sync && how.syncName)) {
        if (!*done) return base::Fail(done->error());
        return std::string();
      }
    }
    TW_ASSIGN(Target t, targetOf(path, mode, how));
    TW_ASSIGN(Staged staged, stageBeside(t.dir, t.name, path, data, t.perm, false));
    if (how.sync) TW_TRY(syncOrDiscard(staged));
    return exchangeIn(staged, judged, how.sync && how.syncName);
  }

  std::vector<base::Status> WriteFollowingTogether(std::span<const FileWrite> writes, WriteOptions how) override {
    std::vector<base::Status> done(writes.size());
    std::vector<std::optional<Target>> targets(writes.size());
    std::vector<std::optional<Staged>> staged(writes.size());
    // Every file written first, its flush started at once, so that the
    // flushes below find the data on its way and wait together.
    for (size_t i = 0; i < writes.size(); ++i) {
      auto t = targetOf(writes[i].Path, writes[i].Mode, how);
      auto s = t ? stageAt(*t, writes[i].Path, writes[i].Data) : base::Result<Staged>(base::Fail(t.error()));
      if (!s) {
        done[i] = base::Fail(s.error());
        continue;
      }
      targets[i] = std::move(*t);
      staged[i] = std::move(*s);
      if (how.sync) p_.StartFlush(staged[i]->fd.get());
    }
    if (how.sync) {
      for (size_t i = 0; i < writes.size(); ++i) {
        if (!staged[i]) continue;
        if (auto st = syncOrDiscard(*staged[i]); !st) {
          done[i] = st;
          staged[i].reset();
        }
      }
    }
    for (size_t i = 0; i < writes.size(); ++i) {
      if (staged[i]) done[i] = putAt(*staged[i], *targets[i], writes[i].Data, how.sync, how.sync && how.syncName);
    }
    return done;
  }

  base::Status doCopy(const std::string& from, const std::string& to, const std::string& root) override {
    struct stat st;
    TW_ASSIGN(UniqueFd in, openRegular(from, {}, &st));
    TW_ASSIGN(std::string data, base::ReadFdLimited(in.get(), kMaxCopyBytes, from, st));
    in.reset();
    // The parents made for the copy are synced into theirs as they are made.
    TW_ASSIGN(auto parent, parentBelow(to, root, true, true));
    const DirAt dir{parent.first.get(), base::SpelledDir(to)};
    // Linked in, not renamed: the copy appears complete under its name, or
    // not, and never replaces what is there.
    return writeBeside(dir, parent.second, to, data, st.st_mode & 07777, true, true, true);
  }

  base::Status doRemove(const std::string& path, const std::string& root) override { return unlinkOne(path, root, false); }
  base::Status doRemoveIfHolds(const std::string& path, std::string_view sha256, std::string_view bytes,
                               const std::string& root) override {
    if (sha256.empty()) return unlinkOne(path, root, false);
    TW_ASSIGN(auto parent, parentBelow(path, root, false, false));
    const DirAt dir{parent.first.get(), base::SpelledDir(path)};
    const std::string& name = parent.second;
    std::string aside;
    int r = -EEXIST;
    for (int attempt = 0; attempt < 100 && r == -EEXIST; ++attempt) {
      aside = p_.TempName(name);
      r = p_.RenameNoReplace(dir.dirfd, name.c_str(), dir.dirfd, aside.c_str());
    }
    if (notOffered(r)) return unlinkOne(path, root, false);
    if (r < 0) return base::Fail(pathErr("remove", path, -r));
    // Aside, no save reaches it: what it holds now is what it held when it
    // went. (A kill from here on leaves it under a temporary name of this
    // run's, which the next run sweeps: it held the tool's bytes a moment
    // ago.)
    if (holds(dir, aside, sha256, bytes)) {
      if (int u = p_.Unlink(dir.dirfd, aside.c_str()); u < 0) return base::Fail(pathErr("remove", path, -u));
      return {};
    }
    r = p_.RenameNoReplace(dir.dirfd, aside.c_str(), dir.dirfd, name.c_str());
    if (notOffered(r)) r = p_.Link(dir.dirfd, aside.c_str(), dir.dirfd, name.c_str());
    if (r == 0) {
      (void)p_.Unlink(dir.dirfd, aside.c_str());  // gone already after a rename
      return base::Fail(base::Errorf("%s changed while it was being removed: it is the user's now, put back", path)
                            .WithErrno(ECANCELED));
    }
    const std::string kept = keepAside(dir, aside, name);
    if (r == -EEXIST) {
      return base::Fail(base::Errorf("%s changed while it was being removed, and a new file took its place: both "
                                     "kept, the changed one at %s",
                                     path, kept)
                            .WithErrno(ECANCELED));
    }
    return base::Fail(base::Errorf("%s changed while it was being removed and cannot go back (%s): it is at %s", path,
                                   base::ErrnoText(-r), kept)
                          .WithErrno(ECANCELED));
  }
  base::Status doRemoveDir(const std::string& path, const std::string& root) override {
    return unlinkOne(path, root, true);
  }

  // The directory dir: below root without following a link, else by its
  // path as the kernel resolves it.
  base::Result<UniqueFd> openDirIn(const std::string& dir, const std::string& root) {
    if (!root.empty()) return dirBelow(dir, root, false, 0, false);
    const int fd = p_.OpenDir(AT_FDCWD, dir.c_str(), 0);
    if (fd < 0) return base::Fail(pathErr("open", dir, -fd));
    return UniqueFd(fd);
  }

  base::Status doSyncDir(const std::string& dir, const std::string& root) override {
    TW_ASSIGN(UniqueFd fd, openDirIn(dir, root));
    return syncDir(DirAt{fd.get(), dir});
  }

  base::Result<std::vector<std::string>> doList(const std::string& dir, const std::string& root) override {
    TW_ASSIGN(UniqueFd fd, openDirIn(dir, root));
    // The entries straight from the kernel: readdir's stream would first
    // ask again what the descriptor is, and set flags it already has.
    std::vector<std::string> names;
    alignas(struct dirent64) char buf[32 * 1024];
    for (;;) {
      const ssize_t n = p_.ListSome(fd.get(), buf, sizeof buf);
      if (n < 0) return base::Fail(pathErr("read", dir, static_cast<int>(-n)));
      if (n == 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const struct dirent64*>(buf + at);
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
        at += e->d_reclen;
      }
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  base::Result<base::FileLock> Lock(const std::string& path, std::chrono::milliseconds wait) override {
    return p_.Lock(path, wait);
  }

 private:
  static constexpr size_t kMaxCopyBytes = 256u << 20;

  // Follows a chain of links at path to the path it finally names; found,
  // when given, gets what is there (st_mode 0 for nothing).
  base::Result<std::string> followLinks(const std::string& path, struct stat* found = nullptr) {
    std::string cur = path;
    for (int hops = 0; hops < 40; ++hops) {
      struct stat st;
      if (int r = p_.Stat(AT_FDCWD, cur.c_str(), &st, AT_SYMLINK_NOFOLLOW); r < 0) {
        if (r == -ENOENT || r == -ENOTDIR) {
          if (found) found->st_mode = 0;
          return cur;
        }
        return base::Fail(pathErr("lstat", cur, -r));
      }
      if (!S_ISLNK(st.st_mode)) {
        if (found) *found = st;
        return cur;
      }
      std::string text(PATH_MAX, '\0');
      const ssize_t n = p_.ReadLink(AT_FDCWD, cur.c_str(), text.data(), text.size());
      if (n < 0) return base::Fail(pathErr("readlink", cur, static_cast<int>(-n)));
      text.resize(static_cast<size_t>(n));
      cur = !text.empty() && text[0] == '/' ? std::move(text) : base::SpelledJoin(base::SpelledDir(cur), text);
    }
    return base::Fail(pathErr("open", path, ELOOP));
  }

  // Opens the regular file at path for reading (below root without
  // following a link; else a final link followed), never blocking on a FIFO;
  // st gets what fstat says of it.
  base::Result<UniqueFd> openRegular(const std::string& path, const std::string& root, struct stat* st) {
    int dirfd = AT_FDCWD;
    std::string name = path;
    UniqueFd parentFd;
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (!root.empty()) {
      // The usual case, a file with no link on the way, in one call; any
      // other takes the long way, which says what is wrong.
      TW_TRY(elementsBelow(path, root));
      TW_ASSIGN(const int rootFd, heldRoot(root));
      if (const int fd = p_.OpenReadBeneath(rootFd, path.c_str() + root.size() + 1); fd >= 0) {
        UniqueFd guard(fd);
        if (p_.Stat(fd, "", st, AT_EMPTY_PATH) == 0 && S_ISREG(st->st_mode)) return guard;
      }
      TW_ASSIGN(auto parent, parentBelow(path, root, false, false));
      parentFd = std::move(parent.first);
      dirfd = parentFd.get();
      name = parent.second;
      flags |= O_NOFOLLOW;
    }
    const int fd = p_.OpenRead(dirfd, name.c_str(), flags);
    if (fd < 0) return base::Fail(pathErr("open", path, -fd));
    UniqueFd guard(fd);
    if (int r = p_.Stat(fd, "", st, AT_EMPTY_PATH); r < 0) return base::Fail(pathErr("stat", path, -r));
    if (!S_ISREG(st->st_mode)) return base::Fail(base::Error("read " + path + ": not a regular file").WithErrno(EINVAL));
    return guard;
  }

  base::Status syncDir(const DirAt& dir) {
    if (int r = p_.SyncDir(dir.dirfd); r < 0) return base::Fail(pathErr("sync", dir.shown, -r));
    return {};
  }

  // The directory path as a descriptor, for a sync (a DirAt by path has
  // none).
  base::Status syncDirAt(const DirAt& dir) {
    if (dir.dirfd != AT_FDCWD) return syncDir(dir);
    const int fd = p_.OpenDir(AT_FDCWD, dir.shown.c_str(), 0);
    if (fd < 0) return base::Fail(pathErr("open", dir.shown, -fd));
    UniqueFd guard(fd);
    return syncDir(DirAt{fd, dir.shown});
  }

  // Where a write through the kernel's resolution lands: the directory and
  // name of the file path finally names (path itself with replaceLink), and
  // the permission bits the file gets.
  struct Target {
    DirAt dir;
    std::string name;
    mode_t perm = 0;
    bool missing = false;  // nothing is at the name yet
  };

  base::Result<Target> targetOf(const std::string& path, mode_t mode, const WriteOptions& how) {
    std::string target = path;
    struct stat st{};
    if (!how.replaceLink) {
      TW_ASSIGN(target, followLinks(path, &st));
    } else if (p_.Stat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      st.st_mode = 0;
    }
    mode_t perm = how.exactMode ? mode : (mode & ~currentUmask());
    if (!how.exactMode && S_ISREG(st.st_mode)) perm = st.st_mode & 07777;
    return Target{.dir = DirAt{AT_FDCWD, base::SpelledDir(target)}, .name = base::Base(target), .perm = perm,
                  .missing = st.st_mode == 0};
  }

  // A new file whose data is written and which is not in place yet: unnamed
  // (tmp empty) or under its temporary name tmp in dir.
  struct Staged {
    DirAt dir;
    std::string name;   // its name in dir once in place
    std::string shown;  // the path errors name
    std::string tmp;    // its temporary name; empty for an unnamed file
    UniqueFd fd;
  };

  // The new file for a write to t, its data written: unnamed where nothing
  // is there yet (and the file system has unnamed files), else beside.
  base::Result<Staged> stageAt(const Target& t, const std::string& shown, std::string_view data) {
    if (t.missing) {
      if (auto s = stageUnnamed(t.dir, t.name, shown, data, t.perm)) return std::move(*s);
    }
    return stageBeside(t.dir, t.name, shown, data, t.perm, false);
  }

  // Flushes a staged file; one that cannot be flushed is let go of.
  base::Status syncOrDiscard(Staged& staged) {
    auto st = syncStaged(staged);
    if (!st) discard(staged);
    return st;
  }

  // Puts a file of stageAt in place: an unnamed file whose name was taken
  // meanwhile (or that cannot be linked without /proc) is written beside
  // and renamed over it instead.
  base::Status putAt(Staged& staged, const Target& t, std::string_view data, bool sync, bool syncDir) {
    if (!staged.tmp.empty()) return putBeside(staged, syncDir, false);
    if (auto put = putUnnamed(staged, syncDir)) return *put;
    return writeBeside(t.dir, t.name, staged.shown, data, t.perm, sync, syncDir, false);
  }

  // Writes data as a new file named name in dir through an unnamed file
  // (O_TMPFILE), linked in only once it is whole. nullopt: this way is not
  // open here (no unnamed files on this file system, or the name was taken
  // meanwhile) and nothing was written; the caller writes beside. With
  // sync the data is flushed before the link, with syncDir the directory
  // after it. Errors name shown.
  std::optional<base::Status> writeUnnamed(const DirAt& dir, const std::string& name, const std::string& shown,
                                           std::string_view data, mode_t perm, bool sync, bool syncDir) {
    auto staged = stageUnnamed(dir, name, shown, data, perm);
    if (!staged) return std::nullopt;
    if (!*staged) return base::Fail(staged->error());
    if (sync) TW_TRY(syncStaged(**staged));
    return putUnnamed(**staged, syncDir);
  }

  // The unnamed file of writeUnnamed, its data written and not synced.
  std::optional<base::Result<Staged>> stageUnnamed(const DirAt& dir, const std::string& name,
                                                   const std::string& shown, std::string_view data, mode_t perm) {
    const bool modeAtOpen = (perm & currentUmask()) == 0;
    const std::string at = dir.at(".");
    const int fd = p_.CreateUnnamed(dir.dirfd, at.c_str(), modeAtOpen ? perm : 0600);
    if (fd < 0) {
      if (fd == -EOPNOTSUPP || fd == -EISDIR || fd == -EINVAL) return std::nullopt;
      return base::Fail(pathErr("open", shown, -fd));
    }
    Staged staged{.dir = dir, .name = name, .shown = shown, .tmp = {}, .fd = UniqueFd(fd)};
    TW_TRY(fill(fd, data, perm, modeAtOpen, shown));
    return staged;
  }

  // Links the unnamed file in under its name, then, with syncDir, flushes
  // the directory. nullopt: the name was taken meanwhile, or there is no
  // /proc to link through, and nothing changed; the caller writes beside.
  std::optional<base::Status> putUnnamed(Staged& staged, bool syncDir) {
    const DirAt& dir = staged.dir;
    const std::string to = dir.at(staged.name);
    if (int r = p_.LinkUnnamed(staged.fd.get(), dir.dirfd, to.c_str()); r < 0) {
      // EEXIST: something appeared at the name; ENOENT: no /proc to link
      // through. Either way the caller's other way does the work.
      if (r == -EEXIST || r == -ENOENT) return std::nullopt;
      return base::Fail(pathErr("link", staged.shown, -r));
    }
    if (int e = staged.fd.close()) return base::Fail(pathErr("close", staged.shown, e));
    if (syncDir) TW_TRY(syncDirAt(dir));
    return base::Status{};
  }

  // Gives the new file fd its permission bits perm (unless it was made with
  // them) and writes data to it.
  base::Status fill(int fd, std::string_view data, mode_t perm, bool modeAtOpen, const std::string& shown) {
    if (!modeAtOpen) {
      if (int r = p_.Chmod(fd, perm); r < 0) return base::Fail(pathErr("chmod", shown, -r));
    }
    if (int r = p_.Write(fd, data); r < 0) return base::Fail(pathErr("write", shown, -r));
    return {};
  }

  // Flushes a staged file's data.
  base::Status syncStaged(const Staged& staged) {
    if (int r = p_.SyncFile(staged.fd.get()); r < 0) return base::Fail(pathErr("sync", staged.shown, -r));
    return {};
  }

  // Lets go of a staged file that is not to be put in place: an unnamed one
  // goes with its descriptor, a temporary name is removed.
  void discard(Staged& staged) {
    staged.fd.reset();
    if (staged.tmp.empty()) return;
    const std::string tmpAt = staged.dir.at(staged.tmp);
    (void)p_.Unlink(staged.dir.dirfd, tmpAt.c_str());
    staged.tmp.clear();
  }

  // Writes data beside name in dir ("<name>.tmp-<pid>-<random>") and puts it
  // in place: renamed over name, or, with exclusive, linked in (never
  // replacing) and the temporary name removed. With sync, the file is
  // flushed before, with syncDir the directory after. The temporary file
  // goes on every failure. Errors name shown.
  base::Status writeBeside(const DirAt& dir, const std::string& name, const std::string& shown, std::string_view data,
                           mode_t perm, bool sync, bool syncDir, bool exclusive) {
    TW_ASSIGN(Staged staged, stageBeside(dir, name, shown, data, perm, exclusive));
    if (sync) TW_TRY(syncOrDiscard(staged));
    return putBeside(staged, syncDir, exclusive);
  }

  // The temporary file of writeBeside, its data written and not synced; on
  // a failure it is gone.
  base::Result<Staged> stageBeside(const DirAt& dir, const std::string& name, const std::string& shown,
                                   std::string_view data, mode_t perm, bool exclusive) {
    // Created with its final mode where the umask leaves that alone, which
    // spares a chmod a file.
    const bool modeAtOpen = !exclusive && (perm & currentUmask()) == 0;
    std::string tmp;
    int fd = -EEXIST;
    for (int attempt = 0; attempt < 100 && fd == -EEXIST; ++attempt) {
      tmp = p_.TempName(name);
      const std::string at = dir.at(tmp);
      fd = p_.Create(dir.dirfd, at.c_str(), modeAtOpen ? perm : 0600);
    }
    if (fd < 0) return base::Fail(pathErr("open", shown, -fd));
    Staged staged{.dir = dir, .name = name, .shown = shown, .tmp = std::move(tmp), .fd = UniqueFd(fd)};
    if (auto st = fill(fd, data, perm, modeAtOpen, shown); !st) {
      discard(staged);
      return base::Fail(st.error());
    }
    return staged;
  }

  // Puts the temporary file of stageBeside in place (see writeBeside); on a
  // failure its temporary name is removed.
  base::Status putBeside(Staged& staged, bool syncDir, bool exclusive) {
    const DirAt& dir = staged.dir;
    const std::string& shown = staged.shown;
    auto fail = [&](base::Error e) -> base::Status {
      discard(staged);
      return base::Fail(std::move(e));
    };
    if (int e = staged.fd.close()) return fail(pathErr("close", shown, e));
    const std::string tmpAt = dir.at(staged.tmp);
    const std::string to = dir.at(staged.name);
    if (exclusive) {
      if (int r = p_.Link(dir.dirfd, tmpAt.c_str(), dir.dirfd, to.c_str()); r < 0) {
        return fail(pathErr("link", shown, -r));
      }
      // The copy is in place; a temporary name left by a failure here is
      // swept as any other.
      (void)p_.Unlink(dir.dirfd, tmpAt.c_str());
    } else if (int r = p_.Rename(dir.dirfd, tmpAt.c_str(), dir.dirfd, to.c_str()); r < 0) {
      return fail(pathErr("rename", shown, -r));
    }
    staged.tmp.clear();
    if (syncDir) return syncDirAt(dir);
    return {};
  }

  // Puts a file of stageBeside in place by exchange (see PutFollowing): a
  // place judged missing takes it only while nothing is there, else it is
  // exchanged with what is, and what came out is judged again.
  base::Result<std::string> exchangeIn(Staged& staged, Judged judged, bool syncDir) {
    const DirAt& dir = staged.dir;
    if (int e = staged.fd.close()) {
      discard(staged);
      return base::Fail(pathErr("close", staged.shown, e));
    }
    const std::string tmpAt = dir.at(staged.tmp);
    const std::string to = dir.at(staged.name);
    bool swapped = false;
    int r = 0;
    if (judged.missing) {
      r = p_.RenameNoReplace(dir.dirfd, tmpAt.c_str(), dir.dirfd, to.c_str());
      if (r == -EEXIST) swapped = (r = p_.Exchange(dir.dirfd, tmpAt.c_str(), dir.dirfd, to.c_str())) == 0;
    } else {
      swapped = (r = p_.Exchange(dir.dirfd, tmpAt.c_str(), dir.dirfd, to.c_str())) == 0;
      // The file went meanwhile: put in where nothing is.
      if (r == -ENOENT) r = p_.RenameNoReplace(dir.dirfd, tmpAt.c_str(), dir.dirfd, to.c_str());
    }
    // Where the file system offers neither, the order of a plain write.
    if (notOffered(r)) r = p_.Rename(dir.dirfd, tmpAt.c_str(), dir.dirfd, to.c_str());
    if (r < 0) {
      discard(staged);
      return base::Fail(pathErr("rename", staged.shown, -r));
    }
    staged.tmp.clear();
    std::string kept;
    if (swapped) {
      // What came out is under the temporary name now.
      if (!judged.missing && holds(dir, tmpAt, judged.sha256)) (void)p_.Unlink(dir.dirfd, tmpAt.c_str());
      else kept = keepAside(dir, tmpAt, staged.name);
    }
    if (syncDir) TW_TRY(syncDirAt(dir));
    return kept;
  }

  // Whether the regular file at (dir, at) holds the bytes whose digest is
  // sha256; one that cannot be read does not.
  // With bytes (those whose digest sha256 is), a comparison in place of the
  // hash.
  bool holds(const DirAt& dir, const std::string& at, std::string_view sha256, std::string_view bytes = {}) {
    const int fd = p_.OpenRead(dir.dirfd, at.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return false;
    UniqueFd guard(fd);
    struct stat st;
    if (p_.Stat(fd, "", &st, AT_EMPTY_PATH) < 0 || !S_ISREG(st.st_mode)) return false;
    if (!bytes.empty() && static_cast<uint64_t>(st.st_size) != bytes.size()) return false;
    auto data = base::ReadFdLimited(fd, kMaxCopyBytes, at, st);
    if (!data) return false;
    return bytes.empty() ? base::Sha256Hex(*data) == sha256 : *data == bytes;
  }

  // A user's file that came out under the temporary name (dir, at) gets a
  // name of its own beside name ("<name>.saved-<pid>-<random>"), which no
  // sweep of a killed writer's files takes; the path it is at.
  std::string keepAside(const DirAt& dir, const std::string& at, const std::string& name) {
    int r = -EEXIST;
    std::string saved;
    for (int attempt = 0; attempt < 100 && r == -EEXIST; ++attempt) {
      saved = dir.at(savedNameOf(p_.TempName(name)));
      r = p_.RenameNoReplace(dir.dirfd, at.c_str(), dir.dirfd, saved.c_str());
      if (notOffered(r)) r = p_.Rename(dir.dirfd, at.c_str(), dir.dirfd, saved.c_str());
    }
    const std::string& stays = r == 0 ? saved : at;
    return dir.dirfd == AT_FDCWD ? stays : base::SpelledJoin(dir.shown, stays);
  }

  // Makes the directory name in dir (mode less the umask), then, with sync,
  // flushes dir so that the new entry survives a crash. EEXIST is the
  // caller's to judge.
  base::Status makeDir(const DirAt& dir, const std::string& name, const std::string& shown, mode_t mode, bool sync) {
    const std::string at = dir.at(name);
    if (int r = p_.MakeDir(dir.dirfd, at.c_str(), mode); r < 0) return base::Fail(pathErr("mkdir", shown, -r));
    if (sync) TW_TRY(syncDirAt(dir));
    return {};
  }

  base::Result<bool> makeDirs(const std::string& path, mode_t mode, const std::string& root, bool sync) {
    if (!root.empty()) {
      if (path == root) return true;
      bool made = false;
      TW_ASSIGN(UniqueFd fd, dirBelow(path, root, true, mode, sync, &made));
      return !made;
    }
    // A new directory costs one mkdir.
    const DirAt parent{AT_FDCWD, base::SpelledDir(path)};
    const std::string name = base::Base(path);
    auto st = makeDir(parent, name, path, mode, sync);
    if (st) return false;
    int err = st.error().Errno();
    struct stat info;
    if (err == EEXIST) {
      if (p_.Stat(AT_FDCWD, path.c_str(), &info, 0) == 0 && S_ISDIR(info.st_mode)) return true;
      return base::Fail(pathErr("mkdir", path, ENOTDIR));
    }
    if (err != ENOENT || parent.shown == path) return base::Fail(st.error());
    TW_TRY(makeDirs(parent.shown, mode, {}, sync));
    st = makeDir(parent, name, path, mode, sync);
    if (st) return false;
    err = st.error().Errno();
    if (err == EEXIST && p_.Stat(AT_FDCWD, path.c_str(), &info, 0) == 0 && S_ISDIR(info.st_mode)) return true;
    return base::Fail(st.error());
  }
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
  // link; with create, missing elements are made (synced into their parents
  // with sync), and made tells whether the last one was.
  base::Result<UniqueFd> dirBelow(const std::string& dir, const std::string& root, bool create, mode_t mode, bool sync,
                                  bool* made = nullptr) {
    if (dir == root) {
      const int rootFd = p_.OpenDir(AT_FDCWD, root.c_str(), 0);
      if (rootFd < 0) return base::Fail(pathErr("open", root, -rootFd));
      return UniqueFd(rootFd);
    }
    TW_ASSIGN(const int rootFd, heldRoot(root));
    TW_ASSIGN(auto parts, elementsBelow(dir, root));
    // The usual case, a directory that is there with no link on the way, in
    // one call; anything else goes the long way, which also makes what is
    // missing and says which element was a link.
    if (int fd = p_.OpenDirBeneath(rootFd, dir.c_str() + root.size() + 1); fd >= 0) {
      if (made) *made = false;
      return UniqueFd(fd);
    }
    UniqueFd cur(p_.OpenDir(rootFd, ".", 0));
    if (!cur) return base::Fail(pathErr("open", root, EBADF));
    std::string shown = root;
    for (const auto& part : parts) {
      const std::string parentShown = shown;
      shown += "/" + part;
      if (made) *made = false;
      int next = p_.OpenDir(cur.get(), part.c_str(), O_NOFOLLOW);
      if (next == -ENOENT && create) {
        auto st = makeDir(DirAt{cur.get(), parentShown}, part, shown, mode, sync);
        if (!st && st.error().Errno() != EEXIST) return base::Fail(st.error());
        if (st && made) *made = true;
        next = p_.OpenDir(cur.get(), part.c_str(), O_NOFOLLOW);
      }
      if (next < 0) {
        const int err = -next;
        struct stat st;
        if ((err == ELOOP || err == ENOTDIR) && p_.Stat(cur.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode)) {
          return base::Fail(base::Error("open " + shown + ": is a symbolic link").WithErrno(ELOOP));
        }
        return base::Fail(pathErr("open", shown, err));
      }
      cur.reset(next);
    }
    return cur;
  }

  // The root directory of the calls below root, kept open from one call to
  // the next (a descriptor borrowed from held_): opened again only when its
  // path leads to another directory now, so that a call acts where opening
  // it by its path would, for a stat in place of an open and a close.
  base::Result<int> heldRoot(const std::string& root) {
    struct stat st;
    if (held_.fd && held_.path == root && p_.Stat(AT_FDCWD, root.c_str(), &st, 0) == 0 && st.st_dev == held_.dev &&
        st.st_ino == held_.ino) {
      return held_.fd.get();
    }
    const int fd = p_.OpenDir(AT_FDCWD, root.c_str(), 0);
    if (fd < 0) return base::Fail(pathErr("open", root, -fd));
    held_.fd.reset(fd);
    held_.path = root;
    // Unknown (0, 0) matches no directory: the next call opens it again.
    held_.dev = held_.ino = 0;
    if (p_.Stat(fd, "", &st, AT_EMPTY_PATH) == 0) {
      held_.dev = st.st_dev;
      held_.ino = st.st_ino;
    }
    return fd;
  }

  base::Result<std::pair<UniqueFd, std::string>> parentBelow(const std::string& path, const std::string& root,
                                                             bool create, bool sync) {
    TW_ASSIGN(auto parts, elementsBelow(path, root));
    TW_ASSIGN(UniqueFd fd, dirBelow(base::SpelledDir(path), root, create, 0755, sync));
    return std::pair<UniqueFd, std::string>(std::move(fd), parts.back());
  }

  base::Status unlinkOne(const std::string& path, const std::string& root, bool dir) {
    const char* op = dir ? "rmdir" : "remove";
    UniqueFd parentFd;
    DirAt at{AT_FDCWD, base::SpelledDir(path)};
    std::string name = base::Base(path);
    if (!root.empty()) {
      TW_ASSIGN(auto parent, parentBelow(path, root, false, false));
      parentFd = std::move(parent.first);
      at.dirfd = parentFd.get();
      name = std::move(parent.second);
    }
    const std::string where = at.dirfd == AT_FDCWD ? path : name;
    const int r = dir ? p_.RemoveDir(at.dirfd, where.c_str()) : p_.Unlink(at.dirfd, where.c_str());
    if (r < 0) return base::Fail(pathErr(op, path, -r));
    return {};
  }

  std::unique_ptr<Primitives> owned_;
  Primitives& p_;
  struct {
    std::string path;
    UniqueFd fd;
    dev_t dev = 0;
    ino_t ino = 0;
  } held_;
};

}  // namespace

base::Status Root::usable(const std::string& path) const {
  if (dir_.empty()) {
    return base::Fail(base::Errorf("%s: no root directory to open it below", path).WithErrno(EINVAL));
  }
  return {};
}
base::Result<Node> Root::Look(const std::string& path) const {
  TW_TRY(usable(path));
  return disk_->doLook(path, dir_);
}
base::Result<std::string> Root::Read(const std::string& path, size_t maxBytes) const {
  TW_TRY(usable(path));
  return disk_->doRead(path, maxBytes, dir_);
}
base::Result<bool> Root::MakeDirs(const std::string& path, mode_t mode) const {
  TW_TRY(usable(path));
  return disk_->doMakeDirs(path, mode, dir_);
}
base::Result<bool> Root::MakeDirsSynced(const std::string& path, mode_t mode) const {
  TW_TRY(usable(path));
  return disk_->doMakeDirsSynced(path, mode, dir_);
}
base::Status Root::Copy(const std::string& from, const std::string& to) const {
  TW_TRY(usable(to));
  return disk_->doCopy(from, to, dir_);
}
base::Status Root::Remove(const std::string& path) const {
  TW_TRY(usable(path));
  return disk_->doRemove(path, dir_);
}
base::Status Root::RemoveIfHolds(const std::string& path, std::string_view sha256, std::string_view bytes) const {
  TW_TRY(usable(path));
  return disk_->doRemoveIfHolds(path, sha256, bytes, dir_);
}
base::Status Root::RemoveDir(const std::string& path) const {
  TW_TRY(usable(path));
  return disk_->doRemoveDir(path, dir_);
}
base::Status Root::SyncDir(const std::string& dir) const {
  TW_TRY(usable(dir));
  return disk_->doSyncDir(dir, dir_);
}
base::Result<std::vector<std::string>> Root::List(const std::string& dir) const {
  TW_TRY(usable(dir));
  return disk_->doList(dir, dir_);
}

std::unique_ptr<Disk> NewRealDisk() { return diskstep::NewDiskOver(diskstep::NewKernelPrimitives()); }

namespace diskstep {
std::unique_ptr<Primitives> NewKernelPrimitives() { return std::make_unique<KernelPrimitives>(); }
std::unique_ptr<Disk> NewDiskOver(std::unique_ptr<Primitives> prims) {
  return std::make_unique<ComposedDisk>(std::move(prims));
}
}  // namespace diskstep

}  // namespace tarnwick::installer
