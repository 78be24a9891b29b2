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

// What a run judged at a place before it puts a file there: nothing, or a
// file holding the bytes whose SHA-256 (hex) is sha256 (the tool's, or the
// user's it copied aside).
struct Judged {
  bool missing = true;
  std::string_view sha256;
  static Judged Nothing() { return {}; }
  static Judged Holding(std::string_view sha256) { return {false, sha256}; }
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
  // Removes the file at path only while it holds the bytes whose digest is
  // sha256, as the caller judged a moment ago: it is renamed aside in its
  // directory first (so no save can reach it any more) and judged again
  // there. The tool's goes; anything else goes back to path, or, when
  // something new took path meanwhile, stays beside it under a name of its
  // own, and the error (ECANCELED) says which and names where. Nothing at
  // path is ENOENT. An empty sha256 removes what is there, as Remove does;
  // so does a file system that cannot rename without replacing. bytes, when
  // the caller has them, are the very bytes whose digest sha256 is: what is
  // read is compared with them instead of hashed.
  base::Status RemoveIfHolds(const std::string& path, std::string_view sha256, std::string_view bytes = {}) const;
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
  // As WriteFollowing, at a place the caller judged (judged) and for which
  // it keeps a user's file it did not judge: the new file is exchanged with
  // what is there (renameat2's RENAME_EXCHANGE), or, judged missing, put in
  // only while nothing is there, and what came out is judged again. When it
  // holds what was judged it goes; else it is the user's (saved or made
  // since the judgement) and stays beside the place, under a name no sweep
  // of temporary files takes, which is returned (empty: nothing of the
  // user's came out). Only a replaced file is read back. Where the file
  // system offers no exchange, the file is renamed over the place, as
  // WriteFollowing does.
  virtual base::Result<std::string> PutFollowing(const std::string& path, std::string_view data, mode_t mode,
                                                 WriteOptions how, Judged judged) = 0;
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
  virtual base::Status doRemoveIfHolds(const std::string& path, std::string_view sha256, std::string_view bytes,
                                       const std::string& root) = 0;
  virtual base::Status doRemoveDir(const std::string& path, const std::string& root) = 0;
  virtual base::Status doSyncDir(const std::string& dir, const std::string& root) = 0;
  virtual base::Result<std::vector<std::string>> doList(const std::string& dir, const std::string& root) = 0;
};

// The real file system.
std::unique_ptr<Disk> NewRealDisk();

}  // namespace tarnwick::installer
