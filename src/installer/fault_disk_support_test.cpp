// The counting disk that tests make fail, its crash that forgets what was
// not synced, and the primitives under both that show each step first.

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "base/dirs.h"
#include "base/file_read.h"
#include "base/file_write.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/tempname.h"
#include "base/unique_fd.h"
#include "installer/disk_steps.h"
#include "installer/fault_disk.h"
#include "installer/installer.h"

namespace tarnwick::installer {

namespace {

using base::UniqueFd;
using diskstep::Kind;
using diskstep::Step;

// Whether a step takes room on the disk (fails first on a full one). A sync
// can too: data written into the page cache is given its blocks at the
// flush.
bool takesRoom(Kind kind) {
  switch (kind) {
    case Kind::Create:
    case Kind::CreateUnnamed:
    case Kind::WriteData:
    case Kind::SyncFile:
    case Kind::MakeDir:
    case Kind::Lock:
      return true;
    default:
      return false;
  }
}

using Key = std::pair<dev_t, ino_t>;
Key keyOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

}  // namespace

namespace diskstep {
namespace {

// A step's directory and name from a primitive's (dirfd, name): by its path
// for AT_FDCWD (name is then a path of its own), else where the descriptor
// is now.
struct Where {
  Where(int dirfd, std::string_view at) {
    if (dirfd == AT_FDCWD) {
      const std::string whole(at);
      dir = base::SpelledDir(whole);
      name = at.substr(std::min(at.size(), at.rfind('/') + 1));
      return;
    }
    char buf[PATH_MAX];
    const std::string self = "/proc/self/fd/" + std::to_string(dirfd);
    const ssize_t n = ::readlink(self.c_str(), buf, sizeof buf);
    if (n > 0) dir.assign(buf, static_cast<size_t>(n));
    name = at;
  }
  const std::string* Dir() const { return dir.empty() ? nullptr : &dir; }
  std::string dir;
  std::string_view name;
};

// The kernel's primitives, each step shown to an observer before and after
// it runs; the observer may fail it instead.
class ObservedPrimitives final : public Primitives {
 public:
  ObservedPrimitives(std::unique_ptr<Primitives> real, Observer& observer)
      : real_(std::move(real)), obs_(observer) {}

  int OpenDir(int dirfd, const char* name, int flags) override { return real_->OpenDir(dirfd, name, flags); }
  int OpenDirBeneath(int dirfd, const char* rel) override { return real_->OpenDirBeneath(dirfd, rel); }
  int OpenRead(int dirfd, const char* name, int flags) override { return real_->OpenRead(dirfd, name, flags); }
  int OpenReadBeneath(int dirfd, const char* rel) override { return real_->OpenReadBeneath(dirfd, rel); }
  int Stat(int dirfd, const char* name, struct stat* st, int flags) override {
    return real_->Stat(dirfd, name, st, flags);
  }
  ssize_t ReadLink(int dirfd, const char* name, char* buf, size_t size) override {
    return real_->ReadLink(dirfd, name, buf, size);
  }
  ssize_t ListSome(int fd, void* buf, size_t size) override { return real_->ListSome(fd, buf, size); }
  int Chmod(int fd, mode_t mode) override { return real_->Chmod(fd, mode); }
  void StartFlush(int fd) override { real_->StartFlush(fd); }

  int Create(int dirfd, const char* name, mode_t mode) override {
    const Where w(dirfd, name);
    return run({.kind = Kind::Create, .dirfd = dirfd, .dir = w.Dir(), .name = w.name}, true,
               [&] { return real_->Create(dirfd, name, mode); });
  }
  int CreateUnnamed(int dirfd, const char* dir, mode_t mode) override {
    const Where w(dirfd, dir);
    return run({.kind = Kind::CreateUnnamed, .dirfd = dirfd, .dir = w.Dir()}, true,
               [&] { return real_->CreateUnnamed(dirfd, dir, mode); });
  }
  int Write(int fd, std::string_view data) override {
    return run({.kind = Kind::WriteData, .fd = fd, .data = data}, false, [&] { return real_->Write(fd, data); });
  }
  int SyncFile(int fd) override {
    return run({.kind = Kind::SyncFile, .fd = fd}, false, [&] { return real_->SyncFile(fd); });
  }
  int Rename(int dirfd, const char* name, int dirfd2, const char* name2) override {
    const Where w(dirfd, name), w2(dirfd2, name2);
    return run({.kind = Kind::Rename, .dirfd = dirfd, .dir = w.Dir(), .name = w.name, .dirfd2 = dirfd2,
                .dir2 = w2.Dir(), .name2 = w2.name},
               false, [&] { return real_->Rename(dirfd, name, dirfd2, name2); });
  }
  int Exchange(int dirfd, const char* name, int dirfd2, const char* name2) override {
    return twoNames(Kind::Exchange, dirfd, name, dirfd2, name2,
                    [&] { return real_->Exchange(dirfd, name, dirfd2, name2); });
  }
  int RenameNoReplace(int dirfd, const char* name, int dirfd2, const char* name2) override {
    return twoNames(Kind::RenameNoReplace, dirfd, name, dirfd2, name2,
                    [&] { return real_->RenameNoReplace(dirfd, name, dirfd2, name2); });
  }
  int Link(int dirfd, const char* name, int dirfd2, const char* name2) override {
    const Where w(dirfd, name), w2(dirfd2, name2);
    return run({.kind = Kind::Link, .dirfd = dirfd, .dir = w.Dir(), .name = w.name, .dirfd2 = dirfd2,
                .dir2 = w2.Dir(), .name2 = w2.name},
               false, [&] { return real_->Link(dirfd, name, dirfd2, name2); });
  }
  int LinkUnnamed(int fd, int dirfd2, const char* name2) override {
    const Where w2(dirfd2, name2);
    return run({.kind = Kind::Link, .dirfd2 = dirfd2, .dir2 = w2.Dir(), .name2 = w2.name, .fd = fd}, false,
               [&] { return real_->LinkUnnamed(fd, dirfd2, name2); });
  }
  int Unlink(int dirfd, const char* name) override {
    const Where w(dirfd, name);
    return run({.kind = Kind::Unlink, .dirfd = dirfd, .dir = w.Dir(), .name = w.name}, false,
               [&] { return real_->Unlink(dirfd, name); });
  }
  int RemoveDir(int dirfd, const char* name) override {
    const Where w(dirfd, name);
    return run({.kind = Kind::RemoveDir, .dirfd = dirfd, .dir = w.Dir(), .name = w.name}, false,
               [&] { return real_->RemoveDir(dirfd, name); });
  }
  int MakeDir(int dirfd, const char* name, mode_t mode) override {
    const Where w(dirfd, name);
    return run({.kind = Kind::MakeDir, .dirfd = dirfd, .dir = w.Dir(), .name = w.name}, false,
               [&] { return real_->MakeDir(dirfd, name, mode); });
  }
  int SyncDir(int dirfd) override {
    const Where w(dirfd, "");
    return run({.kind = Kind::SyncDir, .dirfd = dirfd, .dir = w.Dir()}, false,
               [&] { return real_->SyncDir(dirfd); });
  }
  base::Result<base::FileLock> Lock(const std::string& path, std::chrono::milliseconds wait) override {
    const Where w(AT_FDCWD, path);
    const Step step{.kind = Kind::Lock, .dir = w.Dir(), .name = w.name};
    if (int e = obs_.Before(step)) return base::Fail(base::PathError("lock", path, e).WithErrno(e));
    auto lock = real_->Lock(path, wait);
    obs_.After(step, lock.has_value());
    return lock;
  }
  std::string TempName(std::string_view target) override { return obs_.TempName(target); }

 private:
  // A step on two names (dir/name, dir2/name2).
  template <typename Call>
  int twoNames(Kind kind, int dirfd, const char* name, int dirfd2, const char* name2, Call call) {
    const Where w(dirfd, name), w2(dirfd2, name2);
    return run({.kind = kind, .dirfd = dirfd, .dir = w.Dir(), .name = w.name, .dirfd2 = dirfd2, .dir2 = w2.Dir(),
                .name2 = w2.name},
               false, call);
  }

  // Runs a step the observer lets through; with makesFd, its answer is the
  // new file's descriptor, which After is shown.
  template <typename Call>
  int run(Step step, bool makesFd, Call call) {
    if (int e = obs_.Before(step)) return -e;
    const int r = call();
    if (makesFd) step.fd = r;
    obs_.After(step, r >= 0);
    return r;
  }

  std::unique_ptr<Primitives> real_;
  Observer& obs_;
};

}  // namespace

std::unique_ptr<Disk> NewObservedDisk(Observer* observer) {
  return NewDiskOver(std::make_unique<ObservedPrimitives>(NewKernelPrimitives(), *observer));
}

}  // namespace diskstep

// What a crash would leave, kept beside the real file system as the run
// changes it: for each file the run touched, the content it held at its
// last fsync (or when the run found it); for each directory the run
// changed, the entries it held at its last fsync (or when the run first
// changed it).
class FaultDisk::Crashed {
 public:
  void Before(const Step& s) {
    fresh_.clear();
    switch (s.kind) {
      case Kind::Create:
      case Kind::MakeDir:
      case Kind::Link:
        dir2_ = dir_ = phys(s.dirfd, s.dir);
        if (s.kind == Kind::Link) dir2_ = phys(s.dirfd2, s.dir2);
        touch(s.kind == Kind::Link ? dir2_ : dir_);
        break;
      case Kind::Rename:
      case Kind::RenameNoReplace:
      case Kind::Exchange:
        // Until both directories are synced, a crash gives each name back
        // what it named before: an exchange forgotten whole or in part
        // leaves each file under its old name (or both under one file's
        // names, where only one directory was synced).
        dir_ = phys(s.dirfd, s.dir);
        dir2_ = phys(s.dirfd2, s.dir2);
        touch(dir_);
        touch(dir2_);
        keep(s.dirfd, dir_, s.name);
        victim_ = keep(s.dirfd2, dir2_, s.name2);
        // Only a rename takes a file's last name: an exchange leaves each
        // file a name, and a rename without replacing finds nothing there.
        if (s.kind != Kind::Rename) victim_ = {};
        break;
      case Kind::Unlink:
        dir_ = phys(s.dirfd, s.dir);
        touch(dir_);
        victim_ = keep(s.dirfd, dir_, s.name);
        break;
      case Kind::RemoveDir:
        dir_ = phys(s.dirfd, s.dir);
        touch(dir_);
        if (!dir_.empty()) touch(base::SpelledJoin(dir_, s.name));
        break;
      case Kind::Lock: {
        dir_ = phys(s.dirfd, s.dir);
        touch(dir_);
        struct stat st;
        lockExisted_ = !dir_.empty() && ::lstat(base::SpelledJoin(dir_, s.name).c_str(), &st) == 0;
        break;
      }
      case Kind::SyncDir:
        dir_ = phys(s.dirfd, s.dir);
        break;
      case Kind::CreateUnnamed:
      case Kind::WriteData:
      case Kind::SyncFile:
        break;
    }
  }

  void After(const Step& s, bool ok) {
    const auto first = std::exchange(fresh_, {});
    if (!ok) {
      // A step that failed changed no directory: one it was the first to
      // look at is not the run's to put back. (A mkdir of a directory that
      // is there fails so, the home of a test among them, whose parent is
      // shared with other processes.)
      for (const auto& d : first) {
        d->captured = false;
        d->durable.clear();
        std::erase(all_, d);
      }
      // A write that failed part way leaves bytes no one can name; what a
      // crash keeps of the file is still what its last sync held.
      if (s.kind == Kind::WriteData) {
        if (auto f = live(s.fd)) f->clean = false;
      }
      return;
    }
    switch (s.kind) {
      case Kind::Create:
      case Kind::CreateUnnamed:
        born(s.fd);
        break;
      case Kind::WriteData:
        if (auto f = live(s.fd)) {
          f->current.assign(s.data);
          f->currentMode = modeOf(s.fd);
          f->clean = f->current == f->durable && f->currentMode == f->durableMode;
        }
        break;
      case Kind::SyncFile:
        if (auto f = live(s.fd)) {
          f->durable = f->current;
          f->durableMode = f->currentMode = modeOf(s.fd);
          f->known = true;
          f->clean = true;
        }
        break;
      case Kind::Rename:
      case Kind::Unlink:
        // The last name of a file gone: its number may come back for
        // another file, which must not be taken for it.
        if (victim_.last) {
          auto it = files_.find(victim_.key);
          if (it != files_.end() && it->second == victim_.file) files_.erase(it);
        }
        break;
      case Kind::RemoveDir:
        if (!dir_.empty()) dirs_.erase(base::SpelledJoin(dir_, s.name));
        break;
      case Kind::MakeDir:
        if (!dir_.empty()) {
          // A new directory holds nothing a crash would keep.
          auto d = std::make_shared<DirState>();
          d->path = base::SpelledJoin(dir_, s.name);
          d->captured = true;
          dirs_[d->path] = d;
          all_.push_back(d);
        }
        break;
      case Kind::Lock:
        if (!lockExisted_ && !dir_.empty()) {
          struct stat st;
          if (::lstat(base::SpelledJoin(dir_, s.name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) bornAs(st);
        }
        break;
      case Kind::SyncDir:
        if (auto it = dirs_.find(dir_); it != dirs_.end() && it->second->captured) {
          it->second->durable = scan(dir_);
        }
        break;
      case Kind::Link:
      case Kind::Exchange:
      case Kind::RenameNoReplace:
        break;
    }
  }

  // Puts the file system back to what a crash now would leave.
  base::Status Forget() {
    std::set<std::string> changed;
    for (const auto& d : all_) changed.insert(d->path);
    std::vector<std::shared_ptr<DirState>> roots;
    for (const auto& d : all_) {
      // A directory whose parent the run never changed is where it was; one
      // below a changed directory is reached from it, or is gone with it.
      if (!changed.contains(base::SpelledDir(d->path))) roots.push_back(d);
    }
    std::sort(roots.begin(), roots.end(), [](const auto& a, const auto& b) { return a->path < b->path; });
    for (const auto& d : roots) {
      struct stat st;
      if (::lstat(d->path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) restoreDir(d->path, *d);
    }
    // Removed last: until then no file's number can pass to a new one.
    for (const auto& t : trash_) (void)base::RemoveAll(t);
    files_.clear();
    dirs_.clear();
    all_.clear();
    trash_.clear();
    restored_.clear();
    if (gaps_.empty()) return {};
    std::string list;
    for (const auto& g : gaps_) list += (list.empty() ? "" : ", ") + g;
    gaps_.clear();
    return base::Fail(base::Error("crash: cannot put back " + list));
  }

 private:
  struct FileState {
    Key key;
    bool ours = false;    // made by the run
    bool known = false;   // durable is known (else: what the file holds now)
    std::string durable;  // what a crash leaves in it
    mode_t durableMode = 0;
    std::string current;  // of a file of ours: what it holds now
    mode_t currentMode = 0;
    bool clean = true;    // current == durable
  };
  struct DirState;
  struct Entry {
    mode_t mode = 0;  // st_mode: the kind and the permission bits
    std::shared_ptr<FileState> file;
    std::shared_ptr<DirState> dir;  // nullptr: never seen changed
    std::string link;
  };
  struct DirState {
    std::string path;       // real path
    bool captured = false;  // durable is known (else: what it holds now)
    std::map<std::string, Entry> durable;
  };
  struct Victim {
    Key key{};
    std::shared_ptr<FileState> file;
    bool last = false;  // its only name
  };

  // The real path of a step's directory; empty when it cannot be told (the
  // step then fails, changing nothing).
  static std::string phys(int dirfd, const std::string* dir) {
    if (dirfd != AT_FDCWD) {
      char buf[PATH_MAX];
      const std::string self = "/proc/self/fd/" + std::to_string(dirfd);
      const ssize_t n = ::readlink(self.c_str(), buf, sizeof buf);
      if (n > 0) return std::string(buf, static_cast<size_t>(n));
    }
    if (dir == nullptr) return {};
    char* real = ::realpath(dir->c_str(), nullptr);
    if (real == nullptr) return {};
    std::string out = real;
    ::free(real);
    return out;
  }

  static mode_t modeOf(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  std::shared_ptr<FileState> live(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return nullptr;
    auto it = files_.find(keyOf(st));
    return it == files_.end() ? nullptr : it->second;
  }

  void born(int fd) {
    struct stat st;
    if (::fstat(fd, &st) == 0) bornAs(st);
  }
  // A new file of the run's: a crash before its first sync leaves it empty.
  void bornAs(const struct stat& st) {
    auto f = std::make_shared<FileState>();
    f->key = keyOf(st);
    f->ours = f->known = true;
    f->durableMode = f->currentMode = st.st_mode & 07777;
    files_[f->key] = f;
  }

  // The state of a file the run found (it holds now what a crash leaves).
  std::shared_ptr<FileState> fileFor(const struct stat& st) {
    auto& f = files_[keyOf(st)];
    if (!f) {
      f = std::make_shared<FileState>();
      f->key = keyOf(st);
      f->durableMode = f->currentMode = st.st_mode & 07777;
      // Empty is known without a read (a lock file).
      f->known = st.st_size == 0;
    }
    return f;
  }

  std::shared_ptr<DirState> dirFor(const std::string& path) {
    auto& d = dirs_[path];
    if (!d) {
      d = std::make_shared<DirState>();
      d->path = path;
    }
    return d;
  }

  // Before the first change in a directory: what it holds now is what a
  // crash leaves until it is synced.
  void touch(const std::string& path) {
    if (path.empty()) return;
    auto d = dirFor(path);
    if (d->captured) return;
    d->durable = scan(path);
    d->captured = true;
    all_.push_back(d);
    fresh_.push_back(d);
  }

  std::map<std::string, Entry> scan(const std::string& path) {
    std::map<std::string, Entry> out;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return out;
    DIR* d = ::fdopendir(fd.get());
    if (d == nullptr) return out;
    const int dfd = fd.release();
    while (struct dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      Entry en;
      en.mode = st.st_mode;
      if (S_ISREG(st.st_mode)) {
        en.file = fileFor(st);
      } else if (S_ISDIR(st.st_mode)) {
        en.dir = dirFor(base::SpelledJoin(path, name));
      } else if (S_ISLNK(st.st_mode)) {
        char buf[PATH_MAX];
        const ssize_t n = ::readlinkat(dfd, name.c_str(), buf, sizeof buf);
        if (n >= 0) en.link.assign(buf, static_cast<size_t>(n));
      }
      out[name] = std::move(en);
    }
    ::closedir(d);
    return out;
  }

  // Before a name of a file goes or moves: its bytes, which a crash may
  // bring back under that name, are read while they can be.
  Victim keep(int dirfd, const std::string& dirPhys, std::string_view name) {
    Victim v;
    if (dirPhys.empty()) return v;
    const std::string at = dirfd == AT_FDCWD ? base::SpelledJoin(dirPhys, name) : std::string(name);
    struct stat st;
    if (::fstatat(dirfd, at.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return v;
    v.key = keyOf(st);
    v.file = fileFor(st);
    v.last = st.st_nlink <= 1;
    if (!v.file->known) {
      UniqueFd fd(::openat(dirfd, at.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (fd) {
        if (auto data = base::ReadFdLimited(fd.get(), SIZE_MAX, base::SpelledJoin(dirPhys, name))) {
          v.file->durable = std::move(*data);
          v.file->durableMode = st.st_mode & 07777;
          v.file->known = true;
        }
      }
    }
    return v;
  }

  // Moves the entry at path aside; it is removed once all is put back.
  void discard(const std::string& path) {
    const std::string aside =
        base::SpelledJoin(base::SpelledDir(path), ".forgotten-" + std::to_string(::getpid()) + "-" + std::to_string(trash_.size()));
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      trash_.push_back(aside);
    } else {
      (void)base::RemoveAll(path);
    }
  }

  void restoreDir(const std::string& path, const DirState& d) {
    if (!d.captured) return;
    auto names = base::ReadDirNames(path);
    if (names) {
      for (const auto& n : *names) {
        if (!d.durable.contains(n)) discard(base::SpelledJoin(path, n));
      }
    }
    for (const auto& [name, e] : d.durable) restoreEntry(base::SpelledJoin(path, name), e);
  }

  void restoreEntry(const std::string& p, const Entry& e) {
    struct stat cur;
    const bool have = ::lstat(p.c_str(), &cur) == 0;
    const mode_t type = e.mode & S_IFMT;
    const mode_t perm = e.mode & 07777;
    if (S_ISREG(e.mode)) {
      const auto& f = e.file;
      auto it = files_.find(f->key);
      if (have && S_ISREG(cur.st_mode) && keyOf(cur) == f->key && it != files_.end() && it->second == f) {
        // Still the file the entry named: only data not synced goes.
        if (f->ours && !f->clean) rewrite(p, *f);
        restored_.emplace(f.get(), p);
        return;
      }
      if (have) discard(p);
      if (auto r = restored_.find(f.get()); r != restored_.end()) {
        if (::link(r->second.c_str(), p.c_str()) != 0) gaps_.push_back(p);
        return;
      }
      if (!f->known) {
        gaps_.push_back(p);
        return;
      }
      UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd || base::WriteAll(fd.get(), f->durable) != 0 || ::fchmod(fd.get(), f->durableMode) != 0) {
        gaps_.push_back(p);
        return;
      }
      restored_.emplace(f.get(), p);
      return;
    }
    if (S_ISDIR(e.mode)) {
      if (!have || !S_ISDIR(cur.st_mode)) {
        if (have) discard(p);
        if (::mkdir(p.c_str(), 0700) != 0 || ::chmod(p.c_str(), perm) != 0) {
          gaps_.push_back(p);
          return;
        }
      }
      if (e.dir) restoreDir(p, *e.dir);
      return;
    }
    if (S_ISLNK(e.mode)) {
      if (have && S_ISLNK(cur.st_mode)) {
        char buf[PATH_MAX];
        const ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
        if (n >= 0 && std::string_view(buf, static_cast<size_t>(n)) == e.link) return;
      }
      if (have) discard(p);
      if (::symlink(e.link.c_str(), p.c_str()) != 0) gaps_.push_back(p);
      return;
    }
    if (have && (cur.st_mode & S_IFMT) == type) return;
    if (have) discard(p);
    if (!S_ISFIFO(e.mode) || ::mkfifo(p.c_str(), perm) != 0) gaps_.push_back(p);
  }

  void rewrite(const std::string& p, const FileState& f) {
    UniqueFd fd(::open(p.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || base::WriteAll(fd.get(), f.durable) != 0 || ::fchmod(fd.get(), f.durableMode) != 0) {
      gaps_.push_back(p);
    }
  }

  std::map<Key, std::shared_ptr<FileState>> files_;          // by the file's number, while it has a name
  std::map<std::string, std::shared_ptr<DirState>> dirs_;    // by real path, while it is there
  std::vector<std::shared_ptr<DirState>> all_;               // every directory the run changed
  std::map<const FileState*, std::string> restored_;         // where Forget put a file back first
  std::vector<std::string> trash_;
  std::vector<std::string> gaps_;
  // Of the step under way.
  std::string dir_, dir2_;
  Victim victim_;
  bool lockExisted_ = false;
  std::vector<std::shared_ptr<DirState>> fresh_;  // the directories the step in progress captured first
};

class FaultDisk::Steps : public diskstep::Observer {
 public:
  explicit Steps(FaultDisk& owner) : owner_(owner) {}
  int Before(const Step& s) override {
    if (owner_.countSteps_) {
      if (int e = owner_.next(takesRoom(s.kind), &s)) return e;
    }
    if (owner_.crash_) owner_.crash_->Before(s);
    return 0;
  }
  void After(const Step& s, bool ok) override {
    if (owner_.crash_) owner_.crash_->After(s, ok);
  }
  std::string TempName(std::string_view target) override {
    std::string name = base::TempFileName(target);
    if (owner_.writerPid_ == 0) return name;
    // "<target>.tmp-<pid>-<random>": the random part holds no dot, so the
    // last ".tmp-" is the scheme's.
    const size_t infix = name.rfind(".tmp-") + 5;
    const size_t dash = name.find('-', infix);
    return name.replace(infix, dash - infix, std::to_string(owner_.writerPid_));
  }

 private:
  FaultDisk& owner_;
};

FaultDisk::FaultDisk(uint64_t failFrom, Mode mode) : FaultDisk(failFrom, mode, Options{}) {}

FaultDisk::FaultDisk(uint64_t failFrom, Mode mode, Options options)
    : failFrom_(failFrom), mode_(mode), countSteps_(options.steps || mode == Mode::Crash),
      writerPid_(options.writerPid) {
  if (mode == Mode::Crash) crash_ = std::make_unique<Crashed>();
  if (countSteps_ || crash_ || writerPid_ != 0) {
    steps_ = std::make_unique<Steps>(*this);
    real_ = diskstep::NewObservedDisk(steps_.get());
  } else {
    real_ = NewRealDisk();
  }
}

FaultDisk::~FaultDisk() = default;

base::Status FaultDisk::Forget() {
  if (!crash_) return {};
  return crash_->Forget();
}

int FaultDisk::next(bool writes, const Step* step) {
  ++calls_;
  if (before_) before_(calls_, step);
  if (failFrom_ == 0 || calls_ < failFrom_) return 0;
  switch (mode_) {
    case Mode::Kill:
    case Mode::Crash:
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
base::Error injected(std::string_view op, const std::string& path, int err) {
  return base::PathError(op, path, err).WithErrno(err);
}
}  // namespace

base::Result<Node> FaultDisk::doLook(const std::string& path, const std::string& root) {
  if (int e = next(false)) return base::Fail(injected("lstat", path, e));
  return real_->doLook(path, root);
}
base::Result<std::string> FaultDisk::doRead(const std::string& path, size_t maxBytes, const std::string& root) {
  if (int e = next(false)) return base::Fail(injected("read", path, e));
  return real_->doRead(path, maxBytes, root);
}
base::Result<bool> FaultDisk::doMakeDirs(const std::string& path, mode_t mode, const std::string& root) {
  if (int e = next(true)) return base::Fail(injected("mkdir", path, e));
  return real_->doMakeDirs(path, mode, root);
}
base::Result<bool> FaultDisk::doMakeDirsSynced(const std::string& path, mode_t mode, const std::string& root) {
  if (int e = next(true)) return base::Fail(injected("mkdir", path, e));
  return real_->doMakeDirsSynced(path, mode, root);
}
base::Status FaultDisk::WriteFollowing(const std::string& path, std::string_view data, mode_t mode, WriteOptions how) {
  const bool manifest = base::Base(path) == kManifestName;
  if (int e = next(true)) return base::Fail(injected("write", path, e));
  if (manifest) landmarks_.push_back(calls_);
  return real_->WriteFollowing(path, data, mode, how);
}
base::Result<std::string> FaultDisk::PutFollowing(const std::string& path, std::string_view data, mode_t mode,
                                                  WriteOptions how, Judged judged) {
  if (int e = next(true)) return base::Fail(injected("write", path, e));
  return real_->PutFollowing(path, data, mode, how, judged);
}
std::vector<base::Status> FaultDisk::WriteFollowingTogether(std::span<const FileWrite> writes, WriteOptions how) {
  if (int e = next(true)) {
    std::vector<base::Status> failed;
    for (const auto& w : writes) failed.emplace_back(base::Fail(injected("write", w.Path, e)));
    return failed;
  }
  for (const auto& w : writes)
    if (base::Base(w.Path) == kManifestName) landmarks_.push_back(calls_);
  return real_->WriteFollowingTogether(writes, how);
}
base::Status FaultDisk::doCopy(const std::string& from, const std::string& to, const std::string& root) {
  if (int e = next(true)) return base::Fail(injected("write", to, e));
  landmarks_.push_back(calls_);
  return real_->doCopy(from, to, root);
}
base::Status FaultDisk::doRemove(const std::string& path, const std::string& root) {
  if (int e = next(false)) return base::Fail(injected("remove", path, e));
  // The record let go of, or a copy given back.
  if (base::Base(path) == kManifestName || path.find("/tarnwick/backups/") != std::string::npos) landmarks_.push_back(calls_);
  return real_->doRemove(path, root);
}
base::Status FaultDisk::doRemoveIfHolds(const std::string& path, std::string_view sha256, std::string_view bytes,
                                        const std::string& root) {
  if (int e = next(false)) return base::Fail(injected("remove", path, e));
  return real_->doRemoveIfHolds(path, sha256, bytes, root);
}
base::Status FaultDisk::doRemoveDir(const std::string& path, const std::string& root) {
  if (int e = next(false)) return base::Fail(injected("rmdir", path, e));
  return real_->doRemoveDir(path, root);
}
base::Status FaultDisk::doSyncDir(const std::string& dir, const std::string& root) {
  if (int e = next(false)) return base::Fail(injected("sync", dir, e));
  return real_->doSyncDir(dir, root);
}
base::Result<std::vector<std::string>> FaultDisk::doList(const std::string& dir, const std::string& root) {
  if (int e = next(false)) return base::Fail(injected("open", dir, e));
  return real_->doList(dir, root);
}
base::Result<base::FileLock> FaultDisk::Lock(const std::string& path, std::chrono::milliseconds wait) {
  if (int e = next(true)) return base::Fail(injected("lock", path, e));
  return real_->Lock(path, wait);
}

}  // namespace tarnwick::installer
