// Every file-system call of install and uninstall goes through Disk, so that a
// test can make the Nth call fail (a full disk, an I/O error), stop the run
// there as a kill would, or crash the machine there and see what a crash
// leaves of what was not synced.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/file_lock.h"

namespace tarnwick::installer {

// What is at a path.
struct Node {
  enum Kind { Missing, File, Dir, Link, Other };
  Kind kind = Missing;     // the entry itself, its final link not followed
  Kind leadsTo = Missing;  // what its chain of links ends at (== kind for a non-link)
  uint64_t size = 0;       // of the regular file it leads to
  mode_t perm = 0;         // permission bits of what it leads to
  std::string target;      // for a link: the path its chain ends at
  bool IsFile() const { return leadsTo == File; }
};

struct WriteOptions {
  // Flush the file before it is renamed or linked into place, and then the
  // directory that received its name: once Write returns, a crash leaves the
  // new content at path.
  bool sync = false;
  // With sync: whether the directory is flushed too. Without it a crash
  // leaves the old content or the new, each whole, for a file no later step
  // relies on.
  bool syncName = true;
  bool exactMode = false;  // give the file exactly mode (else: an existing file keeps its bits, a new one mode less umask)
  bool replaceLink = false;  // replace a link at the path instead of writing to what it names
  // The caller found nothing at path: the new file is linked in without a
  // look first. Whatever has appeared there since is still never replaced
  // (the link fails, and the write takes the usual way).
  bool fresh = false;
};

class Disk;

// The link policy is in the type of a call, so that no call follows a link
// by omission:
//  - Root: a handle on a directory whose calls never follow a symbolic link
//    anywhere below it, the last element included (the kernel is asked to
//    resolve no link, or each element is opened with O_NOFOLLOW). The
//    directory itself is opened by its path as given:
//    to open a directory without following a link at its own name, take a
//    Root on its parent.
//  - Disk's *Following calls: the kernel resolves the path as usual (a
//    user's linked directory keeps working) and only the final element is
//    treated as the call says. They are for the places that stay the user's
//    links by design: settings.json and .claude.json, the real paths a
//    Lander computed, the tree written through a user's linked directory.
// Every path is absolute.
class Root {
 public:
  // dir: an absolute directory. An empty one makes every call fail with
  // EINVAL, never fall back to following links.
  Root(Disk& disk, std::string dir) : disk_(&disk), dir_(std::move(dir)) {}
  const std::string& Dir() const { return dir_; }

  // Paths are absolute and strictly below Dir(); MakeDirs, MakeDirsSynced,
  // SyncDir and List also take Dir() itself. A path elsewhere, or one with
  // "." or ".." elements, fails with EINVAL. The calls do what Disk's
  // *Following calls of the same name do, without following any link.
  base::Result<Node> Look(const std::string& path) const;
  base::Result<std::string> Read(const std::string& path, size_t maxBytes) const;
  base::Result<bool> MakeDirs(const std::string& path, mode_t mode) const;
  base::Result<bool> MakeDirsSynced(const std::string& path, mode_t mode) const;
  // Makes to (below this root, never through a link) a copy of the regular
  // file from (any absolute path, its final link followed): created
  // exclusively, complete or not at all, with from's permission bits.
  // Synced: the copy's data, its directory, and each parent directory it had
  // to make (in its own parent), so that once Copy returns a crash leaves
  // the copy where it was made.
  base::Status Copy(const std::string& from, const std::string& to) const;
  base::Status Remove(const std::string& path) const;
  base::Status RemoveDir(const std::string& path) const;
  base::Status SyncDir(const std::string& dir) const;
  base::Result<std::vector<std::string>> List(const std::string& dir) const;

 private:
  base::Status usable(const std::string& path) const;
  Disk* disk_;
  std::string dir_;
};

class Disk {
 public:
  virtual ~Disk() = default;

  // lstat, and for a link also where its chain ends. Nothing there is a Node
  // of kind Missing, not an error.
  base::Result<Node> LookFollowing(const std::string& path) { return doLook(path, {}); }
  // The content of the regular file at path, a final link followed; more
  // than maxBytes is an error.
  base::Result<std::string> ReadFollowing(const std::string& path, size_t maxBytes) {
    return doRead(path, maxBytes, {});
  }
  // Makes path and its missing parents; whether the directory was there
  // already. Nothing is synced: a crash may forget the directories made.
  base::Result<bool> MakeDirsFollowing(const std::string& path, mode_t mode) { return doMakeDirs(path, mode, {}); }
  // As MakeDirs, and each directory made is synced into its parent (the
  // parent of each new directory is flushed right after the mkdir), so that
  // a crash after the call leaves them all.
  base::Result<bool> MakeDirsSyncedFollowing(const std::string& path, mode_t mode) {
    return doMakeDirsSynced(path, mode, {});
  }
  // Replaces path so that readers see the old or the new content: written
  // beside the file it finally names ("<name>.tmp-<pid>-<random>") and
  // renamed into place, or, where nothing is there yet, written unnamed and
  // linked in whole; a link at path stays unless replaceLink. The kernel
  // resolves the way to path.
  virtual base::Status WriteFollowing(const std::string& path, std::string_view data, mode_t mode,
                                      WriteOptions how) = 0;
  // One file of WriteFollowingTogether.
  struct FileWrite {
    std::string Path;
    std::string_view Data;
    mode_t Mode = 0;
  };
  // As WriteFollowing for each file, with the same options, and together:
  // every file is written (and, with sync, flushed) before the first is put
  // in place, so that their flushes share one wait for the disk. One status
  // per file, in order; a file that fails is left as it was and does not
  // stop the others.
  virtual std::vector<base::Status> WriteFollowingTogether(std::span<const FileWrite> writes, WriteOptions how) = 0;
  // unlink / rmdir; a final link is removed, never followed. Not synced: a
  // crash may bring the entry back until its directory is synced (SyncDir).
  base::Status RemoveFollowing(const std::string& path) { return doRemove(path, {}); }
  base::Status RemoveDirFollowing(const std::string& path) { return doRemoveDir(path, {}); }
  // Flushes the directory dir: the entries made and removed in it so far
  // survive a crash.
  base::Status SyncDirFollowing(const std::string& dir) { return doSyncDir(dir, {}); }
  // Names in a directory, sorted.
  base::Result<std::vector<std::string>> ListFollowing(const std::string& dir) { return doList(dir, {}); }
  // An exclusive lock on the file at path, waited for at most wait.
  virtual base::Result<base::FileLock> Lock(const std::string& path, std::chrono::milliseconds wait) = 0;

 private:
  friend class Root;
  friend class FaultDisk;  // passes each call on to the disk it wraps
  // The calls of both policies: below root (never through a link) when root
  // is non-empty, else resolved by the kernel. Only Root and the *Following
  // calls above choose root.
  virtual base::Result<Node> doLook(const std::string& path, const std::string& root) = 0;
  virtual base::Result<std::string> doRead(const std::string& path, size_t maxBytes, const std::string& root) = 0;
  virtual base::Result<bool> doMakeDirs(const std::string& path, mode_t mode, const std::string& root) = 0;
  virtual base::Result<bool> doMakeDirsSynced(const std::string& path, mode_t mode, const std::string& root) = 0;
  virtual base::Status doCopy(const std::string& from, const std::string& to, const std::string& root) = 0;
  virtual base::Status doRemove(const std::string& path, const std::string& root) = 0;
  virtual base::Status doRemoveDir(const std::string& path, const std::string& root) = 0;
  virtual base::Status doSyncDir(const std::string& dir, const std::string& root) = 0;
  virtual base::Result<std::vector<std::string>> doList(const std::string& dir, const std::string& root) = 0;
};

// The real file system.
std::unique_ptr<Disk> NewRealDisk();

// For tests: passes calls to the real disk and counts them. From call number
// FailFrom on (1-based; 0 never), every call of the chosen kinds fails.
//
// With steps (Options::steps, always in Crash mode), a call also counts one
// for each step it takes inside (create a file, write its data, sync it,
// rename, link, unlink, mkdir, rmdir, sync a directory; also the removal of
// a failed call's temporary file), and a fault can land between them: a
// Write can end after its temporary file is written and before the rename.
// A call's first count is its start, as without steps: a fault there leaves
// nothing done. Calls(), FailFrom and Landmarks() then count steps.
class FaultDisk : public Disk {
 public:
  enum class Mode {
    Kill,     // every call (step) from FailFrom on fails: the run is over, nothing it still tries happens
    // Writes from FailFrom on fail with ENOSPC (with steps: creating a file,
    // writing or syncing its data, mkdir); reads, directory syncs, renames
    // and removals still work.
    Full,
    IOError,  // only call (step) FailFrom fails, with EIO
    // As Kill, and the machine crashed there: Forget() then puts the file
    // system back to what the crash may leave of what the run did.
    Crash,
  };
  struct Options {
    bool steps = false;  // count and fail the steps inside calls (forced on in Crash mode)
    // The process id temporary files are named with (0: this process's). A
    // test that stops a run as a kill would gives that of a process that is
    // gone, so that the next run sweeps what the stopped write left, as it
    // would a killed writer's.
    int64_t writerPid = 0;
  };
  FaultDisk(uint64_t failFrom, Mode mode);
  FaultDisk(uint64_t failFrom, Mode mode, Options options);
  ~FaultDisk() override;
  uint64_t Calls() const { return calls_; }
  bool Fired() const { return fired_; }
  // The numbers of the calls that wrote or removed the manifest, or made or
  // removed a copy of a user's file: where a crash test looks most closely.
  const std::vector<uint64_t>& Landmarks() const { return landmarks_; }

  // Crash mode, called once the run has returned: what this disk did that
  // was not synced is forgotten, as a crash of the machine at the fault (or
  // now, when none fired) may forget it, in the manner of LevelDB's fault
  // injection environment:
  //  - a file's data reverts to what it held at its last fsync: a file this
  //    disk made and never synced is empty, one synced holds what it held
  //    then (a file the run never wrote keeps its content);
  //  - each directory the run changed gets back the entries it had at its
  //    last fsync (or at the run's start): names created, renamed or linked
  //    in since go (a new directory with all it holds), names removed,
  //    renamed away or replaced since come back with their content and mode
  //    (a replaced file's bytes are read before the replacement), and
  //    directories removed since come back.
  // What the run did not change stays as it is. Directories are known by
  // their real path, so a change made through a linked directory is undone
  // where it landed. Forget then counts the file system as it is as synced:
  // a second Forget with nothing done between does nothing. An error names
  // what could not be put back (a file whose bytes could not be read before
  // it went). Other modes have nothing to forget.
  base::Status Forget();

  base::Status WriteFollowing(const std::string& path, std::string_view data, mode_t mode,
                              WriteOptions how) override;
  std::vector<base::Status> WriteFollowingTogether(std::span<const FileWrite> writes, WriteOptions how) override;
  base::Result<base::FileLock> Lock(const std::string& path, std::chrono::milliseconds wait) override;

 private:
  base::Result<Node> doLook(const std::string& path, const std::string& root) override;
  base::Result<std::string> doRead(const std::string& path, size_t maxBytes, const std::string& root) override;
  base::Result<bool> doMakeDirs(const std::string& path, mode_t mode, const std::string& root) override;
  base::Result<bool> doMakeDirsSynced(const std::string& path, mode_t mode, const std::string& root) override;
  base::Status doCopy(const std::string& from, const std::string& to, const std::string& root) override;
  base::Status doRemove(const std::string& path, const std::string& root) override;
  base::Status doRemoveDir(const std::string& path, const std::string& root) override;
  base::Status doSyncDir(const std::string& dir, const std::string& root) override;
  base::Result<std::vector<std::string>> doList(const std::string& dir, const std::string& root) override;
  class Steps;
  class Crashed;
  // The errno the next call or step fails with, or 0 to let it through.
  int next(bool writes);
  std::unique_ptr<Crashed> crash_;  // Crash mode: what a crash would forget
  std::unique_ptr<Steps> steps_;    // with steps: the observer of the real disk
  std::unique_ptr<Disk> real_;
  uint64_t failFrom_;
  Mode mode_;
  bool countSteps_ = false;
  int64_t writerPid_ = 0;
  uint64_t calls_ = 0;
  bool fired_ = false;
  std::vector<uint64_t> landmarks_;
};

}  // namespace tarnwick::installer
